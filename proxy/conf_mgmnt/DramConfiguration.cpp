/*
 * Decodes the DDR settings straight into the caller's record. The decoder reports through the
 * logger that the constructor creates, so rhs must be a normally constructed record whose logger
 * is still set.
 */
#include "conf_mgmnt/DramConfiguration.hpp"

#include "conf_mgmnt/YamlRead.hpp"

namespace tvx::wox::conf_mgmnt::proxy {

DramMemConfigParams::DramMemConfigParams() : logger(logger::LoggerFactory::make("DramMemConfigParams")) {}

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

using namespace tvx::wox::conf_mgmnt::proxy;

bool convert<DramMemConfigParams>::decode(const Node& node, DramMemConfigParams& rhs) {
  // Presence of all four keys is settled before the first write, so a missing key leaves rhs
  // unchanged. A value of the wrong type throws later, when earlier fields are already set.
  for (const char* key : {"cfg_bin", "rank", "lpddr4x", "lpddrpad4x"}) {
    if (!yaml::has(node, key)) {
      rhs.logger->error("field=", key, "is required to specified under the dram section");
      return false;
    }
  }
  yaml::read_if_present(node, "training_enable", rhs.training_enable);
  rhs.lpddr4x = yaml::at(node, "lpddr4x").as<int32_t>();
  rhs.lpddrpad4x = yaml::at(node, "lpddrpad4x").as<int32_t>();
  rhs.rank = yaml::at(node, "rank").as<int32_t>();
  rhs.cfg_bin = yaml::at(node, "cfg_bin").as<std::string>();
  yaml::read_if_present(node, "boardname", rhs.boardname);
  yaml::read_if_present(node, "memory_part", rhs.memory_part);
  return true;
}

}  // namespace YAML
