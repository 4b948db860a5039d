#pragma once
// The device manager's side of the model maps: the loaded models by CRC-32
// and the master map from every connected client to its model map.
#include <cstdint>
#include <memory>
#include <optional>

#include "model/IModel.hpp"
#include "model_map/ClientModelMap.hpp"
#include "model_map/MasterMap.hpp"

namespace tvx::wox::proxy::client_manager {
class IConnectedClient;
}

namespace tvx::wox::proxy::model_map {

class IModelDirectory {
 public:
  virtual ~IModelDirectory() = default;
  virtual std::optional<std::shared_ptr<model::IModel>> get_model_by_id(uint32_t model_id) = 0;
  // Never empty.
  virtual std::shared_ptr<MasterMap> get_master_map() = 0;
  virtual void insert_client_model_device_map(std::shared_ptr<client_manager::IConnectedClient> client,
                                              std::shared_ptr<ModelDeviceMap> map) = 0;
};

// The process-wide directory; never null.
IModelDirectory* get_model_directory();

}  // namespace tvx::wox::proxy::model_map
