#pragma once
// The DDR set-up of the devices: the map `dram` of the proxy section.
#include <cstdint>
#include <memory>
#include <string>

#include <yaml-cpp/yaml.h>

#include "logger/Logger.hpp"

namespace tvx::wox::conf_mgmnt::proxy {

struct DramMemConfigParams {
  DramMemConfigParams();

  // Neutral values when the map or an optional key is absent.
  bool training_enable = false;
  std::string boardname;
  std::string cfg_bin;
  int32_t rank = 0;
  int32_t lpddr4x = 0;
  int32_t lpddrpad4x = 0;
  int32_t memory_part = 0;
  std::shared_ptr<logger::LoggerFacade> logger;
};

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::DramMemConfigParams> {
  // Fails, after naming the first missing one, unless `cfg_bin`, `rank`,
  // `lpddr4x` and `lpddrpad4x` are all present.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::DramMemConfigParams& rhs);
};

}  // namespace YAML
