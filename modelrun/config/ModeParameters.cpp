/*
 * Picks one application by the type text and passes validation and command-line merging to that
 * application's record. For "infer" the choice repeats one level down, on a second type. Sections
 * that were not picked are decoded but not checked.
 */
#include "config/ModeParameters.hpp"

#include "config/Overlay.hpp"
#include "config/YamlRead.hpp"
#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("mode_parameters");
}

void ModeParameters::validate() {
  if (type == "infer") return infer.validate();
  if (type == "factory_test") return factory_test.validate();
  if (type == "ifc_perf") return ifc_perf.validate();
  // Listing devices has no settings here, so the type alone is enough.
  if (type == "list_devices") return;
  misc_utils::exit_on_failure(false,
                              "[mode_parameters] mode has to be either of \"infer\" or \"ifc_perf\" or "
                              "\"factory_test\" or \"list_devices\"");
}

void ModeParameters::apply_cmdline(const ModeParameters& cmdline) {
  overlay_text(type, cmdline.type);
  // A command line without a type merges nothing below this level, even if its records hold
  // values. One with "list_devices" changes the type only.
  if (cmdline.type == "infer")
    infer.apply_cmdline(cmdline.infer);
  else if (cmdline.type == "factory_test")
    factory_test.apply_cmdline(cmdline.factory_test);
  else if (cmdline.type == "ifc_perf")
    ifc_perf.apply_cmdline(cmdline.ifc_perf);
}

}  // namespace tvx::wox::modelrun::config

bool YAML::convert<tvx::wox::modelrun::config::ModeParameters>::decode(
    const Node& node, tvx::wox::modelrun::config::ModeParameters& record) {
  namespace yaml = tvx::wox::modelrun::config::yaml;
  if (!node.IsMap()) return false;
  record.type = yaml::required<std::string>(node, "type");
  yaml::section(node, "infer", record.infer);
  yaml::section(node, "factory_test", record.factory_test);
  yaml::section(node, "ifc_perf", record.ifc_perf);
  return true;
}
