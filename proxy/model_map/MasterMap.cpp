/*
 * Answers questions about models by looking through the clients' model maps. find_model goes
 * straight to one client's entry, and logs an error and returns an empty pointer when a lookup
 * fails. The model-wide queries walk the list that values() returns and use holds to pick the
 * clients that have the model.
 */
#include "model_map/MasterMap.hpp"

#include <vector>

#include "concurrent/Monitor.hpp"

namespace tvx::wox::proxy::model_map {

namespace {

const std::shared_ptr<logger::LoggerFacade>& log() {
  static const auto L = logger::LoggerFactory::make("MasterMap");
  return L;
}

// A client may have been entered with a null map; it then counts as holding nothing.
bool holds(const std::shared_ptr<ModelDeviceMap>& client_map, const MasterMap::ModelPtr& model) {
  return client_map && client_map->contains(model);
}

}  // namespace

// The watchdog holds its objects weakly and forgets the map once it is gone.
MasterMap::MasterMap() : map_(std::make_shared<ClientMap>("map_master_map")) {
  concurrent::Monitor::get_instance()->observe(map_);
}

std::shared_ptr<DeviceSet> MasterMap::find_model(const ClientPtr& client, const ModelPtr& model) {
  const auto client_map = map_->at(client);
  if (!client_map || !*client_map) {
    log()->error("client not found in master map");
    return {};
  }
  const auto devices = (*client_map)->at(model);
  if (!devices) {
    log()->error("model not found in model map");
    return {};
  }
  return *devices;
}

bool MasterMap::is_model_loaded_on_device(const ModelPtr& model, const DevicePtr& device) {
  for (const auto& client_map : map_->values()) {
    if (!holds(client_map, model)) continue;
    // Another thread may remove the model after holds has seen it, so the result is tested again
    // before use.
    const auto devices = client_map->at(model);
    if (devices && *devices && (*devices)->contains(device)) return true;
  }
  return false;
}

bool MasterMap::is_model_in_use(const ModelPtr& model) {
  for (const auto& client_map : map_->values())
    if (holds(client_map, model)) return true;
  return false;
}

// An entry counts even when its device set is empty.
uint32_t MasterMap::count_model_users(const ModelPtr& model) {
  uint32_t users = 0;
  for (const auto& client_map : map_->values())
    if (holds(client_map, model)) ++users;
  return users;
}

}  // namespace tvx::wox::proxy::model_map
