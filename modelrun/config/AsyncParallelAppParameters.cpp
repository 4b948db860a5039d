/*
 * Validates, merges and decodes an application section whose only flag is dump_with_timestamp, by
 * way of the shared helpers.
 */
#include "config/AsyncParallelAppParameters.hpp"

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("async_parallel_app_parameters");
}

void AsyncParallelAppParameters::validate() {
  validate_models(models, "[async_parallel_app_parameters] undeclared model params for infer async parallel mode");
}

void AsyncParallelAppParameters::apply_cmdline(const AsyncParallelAppParameters& cmdline) {
  // The helper merges the flag before the models, so model_flags() passes on the merged value.
  overlay_timestamp_app(*this, cmdline);
}

}  // namespace tvx::wox::modelrun::config

bool YAML::convert<tvx::wox::modelrun::config::AsyncParallelAppParameters>::decode(
    const Node& node, tvx::wox::modelrun::config::AsyncParallelAppParameters& record) {
  // A node that is not a map gives false, which yaml-cpp's as() turns into an exception.
  return tvx::wox::modelrun::config::decode_timestamp_app<tvx::wox::modelrun::config::AsyncParallelAppModelParameters>(
      node, record);
}
