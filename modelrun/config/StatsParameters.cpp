/*
 * Checks, overlays and converts the statistics settings. Decoding replaces every field, the
 * command line can then only switch flags on or set a non-zero level, and validation checks the
 * level that results.
 */
#include "config/StatsParameters.hpp"

#include "config/Overlay.hpp"
#include "config/YamlRead.hpp"
#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("stats_parameters");
}

void StatsParameters::validate() const {
  // The level is unsigned, so the upper bound is the only check needed.
  misc_utils::exit_on_failure(infer_stats <= 2,
                              "[stats_parameters] infer_stats config should be either of 0 or 1 or 2");
}

void StatsParameters::apply_cmdline(const StatsParameters& cmdline) {
  overlay_flag(host_stats, cmdline.host_stats);
  overlay_flag(device_stats, cmdline.device_stats);
  overlay_flag(device_stats_session_thread, cmdline.device_stats_session_thread);
  // A 0 means not given, so the command line cannot bring a level of 2 from the file back to 0.
  overlay_number(infer_stats, cmdline.infer_stats);
}

}  // namespace tvx::wox::modelrun::config

namespace YAML {

using tvx::wox::modelrun::config::StatsParameters;

Node convert<StatsParameters>::encode(const StatsParameters& record) {
  // Flags are written as words, which yaml-cpp reads back as booleans.
  const auto text = [](bool flag) { return flag ? "True" : "False"; };
  Node node(NodeType::Map);
  node["host_stats"] = text(record.host_stats);
  node["device_stats"] = text(record.device_stats);
  node["device_stats_session_thread"] = text(record.device_stats_session_thread);
  node["infer_stats"] = record.infer_stats;
  return node;
}

bool convert<StatsParameters>::decode(const Node& node, StatsParameters& record) {
  namespace yaml = tvx::wox::modelrun::config::yaml;
  // Returning false makes yaml-cpp's as() throw a bad conversion.
  if (!node.IsMap()) return false;
  yaml::optional(node, "host_stats", record.host_stats, false);
  yaml::optional(node, "device_stats", record.device_stats, false);
  yaml::optional(node, "device_stats_session_thread", record.device_stats_session_thread, false);
  yaml::optional(node, "infer_stats", record.infer_stats, 0);
  return true;
}

}  // namespace YAML
