#pragma once
// A device manager that finds no device. It stands in until discovery and
// bring-up exist, so that the daemon starts, reports that it has no device
// and, when configured to go on without one, serves without devices.
#include <memory>
#include <string>

#include "device_manager/IDeviceManager.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::device_manager {

class NullDeviceManager : public IDeviceManager {
 public:
  explicit NullDeviceManager(std::string name);

  std::string get_name() override;
  bool init(const DeviceManagerConfig& config) override;
  void run() override;
  bool exit() override;
  bool submit_flow(std::shared_ptr<flows::IFlow> flow) override;
  std::optional<DeviceList> get_list_of_good_devices() override;
  std::optional<std::shared_ptr<IDevice>> get_device_by_id(uint64_t device_id) override;
  std::optional<DeviceList> get_list_of_devices() override;
  std::optional<DeviceList> devices_by_epid_bitmask(uint64_t mask) override;

 private:
  DeviceManagerConfig config_;
  std::string name_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

}  // namespace tvx::wox::proxy::device_manager
