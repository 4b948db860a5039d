// The daemon's settings source: the configuration manager's metrics section.
#include "conf_mgmnt/ConfigManager.hpp"
#include "stats/StatsDPublishService.hpp"

namespace tvx::wox::common::stats {

std::shared_ptr<const conf_mgmnt::MetricsConfiguration> configured_metrics() {
  const auto configuration = conf_mgmnt::ConfigManager::get_instance()->get_configuration();
  if (!configuration) return nullptr;
  return configuration->metrics;
}

}  // namespace tvx::wox::common::stats
