/*
 * Checks, merges and decodes the factory test's settings by handing each job to helpers that work
 * on the record's model map and timestamp flag.
 */
#include "config/FactoryTestAppParameters.hpp"

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("factory_test_app_parameters");
}

void FactoryTestAppParameters::validate() {
  validate_models(models, "[factory_test_app_parameters] undeclared model params for infer async parallel mode");
}

void FactoryTestAppParameters::apply_cmdline(const FactoryTestAppParameters& cmdline) {
  overlay_timestamp_app(*this, cmdline);
}

}  // namespace tvx::wox::modelrun::config

bool YAML::convert<tvx::wox::modelrun::config::FactoryTestAppParameters>::decode(
    const Node& node, tvx::wox::modelrun::config::FactoryTestAppParameters& record) {
  // The template argument picks the decoder of the model entries. This one reads no thermal keys,
  // so both limits keep their initial 0.
  return tvx::wox::modelrun::config::decode_timestamp_app<tvx::wox::modelrun::config::FactoryTestAppModelParameters>(
      node, record);
}
