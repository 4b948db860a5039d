// Process-wide objects of the shared libraries that modelrun carries from
// start-up to exit although none of its code refers to them yet: taking
// their addresses links their units, which build them before main.
#include <memory>
#include <string>

#include "conf_mgmnt/ConfigManager.hpp"
#include "rand/Random.hpp"
#include "stats/StatsDPublishService.hpp"

namespace {

[[gnu::used]] const std::string* const random_seed_path = &tvx::wox::rand::random_seed_file;
[[gnu::used]] std::shared_ptr<tvx::wox::conf_mgmnt::ConfigManager> (*const config_manager)() =
    &tvx::wox::conf_mgmnt::ConfigManager::get_instance;
// The publisher in its empty state, with the self-monitor's empty pointer
// beside it; modelrun never starts either.
[[gnu::used]] tvx::wox::common::stats::StatsDPublishService& (*const statsd_publisher)() =
    &tvx::wox::common::stats::StatsDPublishService::get_instance;

}  // namespace
