/*
 * Builds the libuv server transporter when the configuration asks for UV_TRANSPORTER. A missing
 * configuration gives an empty reference just like another type, so callers must test the result.
 * Nothing is bound here; that waits for the transporter's init.
 */
#include "transporter/TransporterFactory.hpp"

#include "logger/Logger.hpp"
#include "transporter/UVServerTransporter.hpp"

namespace tvx::wox::proxy::transporter {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("TransporterFactory");

}  // namespace

std::shared_ptr<IServerTransporter> TransporterFactory::get_transporter(
    std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration) {
  if (!configuration || configuration->type != conf_mgmnt::proxy::UV_TRANSPORTER) return nullptr;
  auto transporter = std::make_shared<UVServerTransporter>("UVServerTransporter", std::move(configuration));
  L->trace("TransporterFactory::get_transporter UV_TRANSPORTER is created");
  return transporter;
}

}  // namespace tvx::wox::proxy::transporter
