/*
 * Decodes, merges and checks the language-model application's record. The application's flags are
 * settled first and then handed down with its models, both when the file is read and when the
 * command line is merged. validate() works on the models alone.
 */
#include "config/LLMAppParameters.hpp"

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("llm_app_parameters");
}

void LLMAppParameters::validate() {
  // The synchronous record's prefix is the message users know.
  validate_models(models, "[sync_app_parameters] undeclared model params for infer llm mode");
}

void LLMAppParameters::apply_cmdline(const LLMAppParameters& cmdline) {
  overlay_flag(run_once_and_for_all, cmdline.run_once_and_for_all);
  overlay_flag(dump_only_errors, cmdline.dump_only_errors);
  overlay_flag(dump_with_timestamp, cmdline.dump_with_timestamp);
  print_dump_with_timestamp(dump_with_timestamp);
  // model_flags() has to be called after the merges above. Otherwise a dump_only_errors set only
  // on the command line would not reach the models.
  overlay_models(models, cmdline.models, kAppType, model_flags());
}

}  // namespace tvx::wox::modelrun::config

namespace YAML {

bool convert<tvx::wox::modelrun::config::LLMAppParameters>::decode(
    const Node& node, tvx::wox::modelrun::config::LLMAppParameters& record) {
  using namespace tvx::wox::modelrun::config;
  if (!node.IsMap()) return false;
  read_flag(node, "run_once_and_for_all", record.run_once_and_for_all);
  read_flag(node, "dump_only_errors", record.dump_only_errors);
  read_flag(node, "dump_with_timestamp", record.dump_with_timestamp);
  decode_models<LLMAppModelParameters>(node, record.models, record.kAppType, record.model_flags());
  return true;
}

}  // namespace YAML
