#pragma once
// The proxy's single owner of accelerator endpoints: it discovers and brings
// up the devices, keeps them in service, keeps the proxy-wide model maps and
// runs the flows handed to it.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/zt_enums.h"
#include "common/zt_status_code.h"
#include "device_manager/DeviceManagerConfig.hpp"
#include "device_manager/DeviceManagerSeams.hpp"
#include "model/IModel.hpp"
#include "model_map/ClientModelMap.hpp"
#include "version/zt_version.h"

namespace tvx::wox::zeldevice {
class IZelIO;
}

namespace tvx::wox::proxy::flows {
class IFlow;
}

namespace tvx::wox::proxy::client_manager {
class IConnectedClient;
}

namespace tvx::wox::proxy::model_map {
class MasterMap;
}

namespace tvx::wox::proxy::device_manager {

class IDevice;

using DeviceList = std::vector<std::shared_ptr<IDevice>>;
using SupportedVersions = std::map<std::string, std::vector<zt_version>>;
using CurrentVersions = std::map<std::string, std::shared_ptr<zt_version>>;

class IDeviceManager {
 public:
  virtual ~IDeviceManager() = default;

  virtual std::string get_name() = 0;
  // Discovers and brings up the configured devices; false when none came up.
  virtual bool init(const DeviceManagerConfig& config) = 0;
  // Starts the processing of submitted flows.
  virtual void run() = 0;
  // Stops that processing and exits the devices in service; always true.
  virtual bool exit() = 0;
  // Queues a flow for the model-flow loop; false for an empty flow.
  virtual bool submit_flow(std::shared_ptr<flows::IFlow> flow) = 0;
  // Moves a device in service to the bad devices (state 11); 0, 1 or the state change's status.
  virtual zt_status_code update_device_state_as_bad(std::shared_ptr<IDevice> device) = 0;
  virtual void repair_device() = 0;
  // Devices in service, by ascending id; none when there is no such device.
  virtual std::optional<DeviceList> get_list_of_good_devices() = 0;
  // A device in service or marked bad; none for an unknown id.
  virtual std::optional<std::shared_ptr<IDevice>> get_device_by_id(uint64_t device_id) = 0;
  // Adds or replaces the client's entry in the master map; false for an empty handle.
  virtual bool insert_client_model_device_map(std::shared_ptr<client_manager::IConnectedClient> client,
                                              std::shared_ptr<model_map::ModelDeviceMap> map) = 0;
  virtual std::optional<double> get_model_latency(uint32_t endpoint_state, uint32_t model_id) = 0;
  virtual zt_status_code update_model_latency(uint32_t model_id, uint32_t endpoint_state, double latency) = 0;
  // Always empty: nothing in the system fills it.
  virtual std::optional<std::shared_ptr<void>> get_reserved_handle() = 0;
  // Never empty.
  virtual std::shared_ptr<model_map::MasterMap> get_master_map() = 0;
  // Devices in service by ascending id, then those marked bad; none when there are none.
  virtual std::optional<DeviceList> get_list_of_devices() = 0;
  virtual std::optional<std::shared_ptr<model::IModel>> get_model_by_id(uint32_t model_id) = 0;
  // Devices in service whose id n has bit n of the mask set; none when no device is selected.
  virtual std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) = 0;
  // False when the id is taken (the entry stays) or the model is empty.
  virtual bool insert_into_model_map(uint32_t model_id, std::shared_ptr<model::IModel> model) = 0;
  virtual bool remove_from_model_map(uint32_t model_id) = 0;
  virtual zt_status_code enumerate_all_devices(std::shared_ptr<BackendList> backends) = 0;
  virtual zt_status_code enumerate_soft_devices(const std::vector<uint64_t>& device_ids) = 0;
  virtual zt_status_code enumerate_device(std::shared_ptr<IDevice> device) = 0;
  // Discovery; the path is handed on and not used.
  virtual bool list_zel2_devices(const std::string& path) = 0;
  virtual zt_status_code enumerate_zel2_devices(const std::vector<uint64_t>& indices) = 0;
  virtual zt_status_code update_device_state_as_good(std::shared_ptr<IDevice> device) = 0;
  virtual zt_status_code fetch_device_flash_version() = 0;
  virtual SupportedVersions& get_supported_version_map() = 0;
  virtual CurrentVersions& get_current_version_map() = 0;
  virtual ZT_PRODUCT_TYPE get_product_type(const std::string& product) = 0;
};

}  // namespace tvx::wox::proxy::device_manager
