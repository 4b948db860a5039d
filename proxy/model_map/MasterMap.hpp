#pragma once
// The proxy's one map from every connected client to that client's model map.
// It answers whether a model is still used, and on which device, by any
// client. Queries copy the client maps out under the master lock and then
// look at one client map at a time, so no two of these locks are ever held
// together; an answer reflects each client map as it was when examined.
#include <cstdint>
#include <memory>

#include "concurrent/Map.hpp"
#include "device_manager/IDevice.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model_map/ClientModelMap.hpp"
#include "model_map/DeviceSet.hpp"

namespace tvx::wox::proxy::client_manager {
class IConnectedClient;
}

namespace tvx::wox::proxy::model_map {

class MasterMap {
 public:
  using ClientPtr = std::shared_ptr<client_manager::IConnectedClient>;
  using ModelPtr = std::shared_ptr<model::IModel>;
  using DevicePtr = std::shared_ptr<device_manager::IDevice>;
  using ClientMap = concurrent::Map<ClientPtr, std::shared_ptr<ModelDeviceMap>>;

  MasterMap();
  MasterMap(const MasterMap&) = delete;
  MasterMap& operator=(const MasterMap&) = delete;

  // The client's device set for the model; empty when either is unknown.
  std::shared_ptr<DeviceSet> find_model(const ClientPtr& client, const ModelPtr& model);
  bool is_model_loaded_on_device(const ModelPtr& model, const DevicePtr& device);
  bool is_model_in_use(const ModelPtr& model);
  // The number of clients whose map holds the model.
  uint32_t count_model_users(const ModelPtr& model);

  // Clients enter and leave through the locked map itself.
  void insert(const ClientPtr& client, std::shared_ptr<ModelDeviceMap> map) { map_->insert(client, std::move(map)); }
  void erase(const ClientPtr& client) { map_->erase(client); }
  bool contains(const ClientPtr& client) const { return map_->contains(client); }
  std::shared_ptr<ClientMap> get_map() const { return map_; }

 private:
  std::shared_ptr<ClientMap> map_;
};

}  // namespace tvx::wox::proxy::model_map
