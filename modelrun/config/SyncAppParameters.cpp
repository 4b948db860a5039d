/*
 * Validates the sync section and lays the command line over it.
 */
#include "config/SyncAppParameters.hpp"

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("sync_app_parameters");
}

void SyncAppParameters::validate() {
  validate_models(models, "[sync_app_parameters] undeclared model params for infer sync mode");
}

void SyncAppParameters::apply_cmdline(const SyncAppParameters& cmdline) {
  // The flags are merged first, because both the printed line and the flags copied into the models
  // must show the merged result.
  overlay_flags(cmdline);
  print_dump_with_timestamp(dump_with_timestamp);
  overlay_models(models, cmdline.models, kAppType, model_flags());
}

}  // namespace tvx::wox::modelrun::config
