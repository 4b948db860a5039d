#pragma once
// The proxy's single owner of accelerator endpoints: it discovers and brings
// up the devices, keeps them in service and runs the flows handed to it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_manager/DeviceManagerConfig.hpp"

namespace tvx::wox::proxy::flows {
class IFlow;
}

namespace tvx::wox::proxy::device_manager {

class IDevice;

using DeviceList = std::vector<std::shared_ptr<IDevice>>;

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
  // Devices in service, by ascending id; none when there is no such device.
  virtual std::optional<DeviceList> get_list_of_good_devices() = 0;
  // A device in service or marked bad; none for an unknown id.
  virtual std::optional<std::shared_ptr<IDevice>> get_device_by_id(uint64_t device_id) = 0;
  // Devices in service by ascending id, then those marked bad; none when there are none.
  virtual std::optional<DeviceList> get_list_of_devices() = 0;
  // Devices in service whose id has its bit set in the mask; none when no device is selected.
  virtual std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) = 0;
};

}  // namespace tvx::wox::proxy::device_manager
