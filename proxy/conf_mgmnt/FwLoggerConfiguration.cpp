/*
 * Decodes the firmware logger's settings into the caller's record, using that record's own logger
 * and valid_procs, so rhs must be constructed and keep both.
 */
#include "conf_mgmnt/FwLoggerConfiguration.hpp"

#include <algorithm>

#include "conf_mgmnt/YamlRead.hpp"

namespace tvx::wox::conf_mgmnt::proxy {

FwLoggerConfigParams::FwLoggerConfigParams() : logger(logger::LoggerFactory::make("FwLoggerConfigParams")) {}

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

using namespace tvx::wox::conf_mgmnt::proxy;

bool convert<FwLoggerConfigParams>::decode(const Node& node, FwLoggerConfigParams& rhs) {
  rhs.live_logging = yaml::value_or<bool>(node, "live_logging", false);

  const Node procs = yaml::at(node, "proc_list");
  if (procs.IsDefined()) {
    // A present list replaces the default, even when it (or a scalar) holds no element.
    rhs.proc_list.clear();
    for (std::size_t i = 0; i < procs.size(); ++i) {
      const std::string proc = procs[i].as<std::string>();
      // Names must match exactly. Repeats are not merged: [mcp0, mcp0, foo] logs an error for foo
      // and stores mcp0 twice.
      if (std::find(rhs.valid_procs.begin(), rhs.valid_procs.end(), proc) == rhs.valid_procs.end()) {
        rhs.logger->error("invalid proc", proc, "provided in config file");
        continue;
      }
      rhs.logger->trace("adding", proc, "proc list");
      rhs.proc_list.push_back(proc);
    }
  } else {
    rhs.proc_list = {kDefaultProc};
  }

  // A map without this key yields "CRITICAL", unlike the constructed record, whose level is empty.
  // The text is stored without being compared with known levels.
  rhs.ddr_log_level = yaml::value_or<std::string>(node, "ddr_log_level", kDefaultDdrLogLevel);
  rhs.ddr_log_en = yaml::value_or<bool>(node, "ddr_log_en", false);
  return true;
}

}  // namespace YAML
