#pragma once
// The live firmware logger's settings: the map `fw_live_logging`.
#include <memory>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "logger/Logger.hpp"

namespace tvx::wox::conf_mgmnt::proxy {

struct FwLoggerConfigParams {
  FwLoggerConfigParams();

  // Constructed state, kept when the map is absent: both off, no level, no processor.
  bool live_logging = false;
  bool ddr_log_en = false;
  std::string ddr_log_level;
  std::vector<std::string> proc_list;
  std::vector<std::string> valid_procs{"mcp0", "nnp0", "nnp1", "nnp2", "nnp3", "nnp4", "nnp5",
                                       "nnp6", "nnp7", "vpu0", "vpu1", "rwcp", "sbp"};
  std::shared_ptr<logger::LoggerFacade> logger;
};

inline constexpr const char* kDefaultDdrLogLevel = "CRITICAL";
// "mcp" would name no processor; the first management processor is meant.
inline constexpr const char* kDefaultProc = "mcp0";

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::FwLoggerConfigParams> {
  // Unknown processor names are reported and dropped; they fail nothing.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::FwLoggerConfigParams& rhs);
};

}  // namespace YAML
