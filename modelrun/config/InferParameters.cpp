/*
 * Sends validation and command-line merging to one of four application records, picked by the type
 * text. Decoding fills the records from the file; merging may then change the type, and validation
 * goes by the type that results.
 */
#include "config/InferParameters.hpp"

#include "config/Overlay.hpp"
#include "config/YamlRead.hpp"
#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("infer_parameters");
}

void InferParameters::validate() {
  if (type == "sync") return sync.validate();
  if (type == "async") return async.validate();
  if (type == "async_parallel") return async_parallel.validate();
  if (type == "llm") return llm.validate();
  misc_utils::exit_on_failure(
      false, "[infer_parameters] infer type has to be either of \"sync\" or \"async\" or \"async_parallel\"");
}

void InferParameters::apply_cmdline(const InferParameters& cmdline) {
  overlay_text(type, cmdline.type);
  // The command line's own type decides, not the merged one: with "sync" in the file and no type
  // given, nothing in cmdline.sync is merged. With "async" given, the file's async section is the
  // base, so decode() has to read the sections that the file did not choose.
  if (cmdline.type == "sync")
    sync.apply_cmdline(cmdline.sync);
  else if (cmdline.type == "async")
    async.apply_cmdline(cmdline.async);
  else if (cmdline.type == "async_parallel")
    async_parallel.apply_cmdline(cmdline.async_parallel);
  else if (cmdline.type == "llm")
    llm.apply_cmdline(cmdline.llm);
}

}  // namespace tvx::wox::modelrun::config

bool YAML::convert<tvx::wox::modelrun::config::InferParameters>::decode(
    const Node& node, tvx::wox::modelrun::config::InferParameters& record) {
  namespace yaml = tvx::wox::modelrun::config::yaml;
  if (!node.IsMap()) return false;
  record.type = yaml::required<std::string>(node, "type");
  yaml::section(node, "sync", record.sync);
  yaml::section(node, "async", record.async);
  yaml::section(node, "async_parallel", record.async_parallel);
  yaml::section(node, "llm", record.llm);
  return true;
}
