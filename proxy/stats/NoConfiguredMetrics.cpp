// Programs without the configuration manager have no metrics section: a
// started publisher stops at once.
#include "stats/StatsDPublishService.hpp"

namespace tvx::wox::common::stats {

std::shared_ptr<const conf_mgmnt::MetricsConfiguration> configured_metrics() { return nullptr; }

}  // namespace tvx::wox::common::stats
