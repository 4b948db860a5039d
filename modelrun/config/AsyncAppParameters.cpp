/*
 * Merges the command line into the asynchronous section and rejects a section without models.
 */
#include "config/AsyncAppParameters.hpp"

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("async_app_parameters");
}

void AsyncAppParameters::validate() {
  validate_models(models, "[async_app_parameters] undeclared model params for infer async mode");
}

void AsyncAppParameters::apply_cmdline(const AsyncAppParameters& cmdline) {
  // Must come first: model_flags() below is taken from this record after its flags are merged.
  overlay_flags(cmdline);
  overlay_models(models, cmdline.models, kAppType, model_flags());
}

}  // namespace tvx::wox::modelrun::config
