#pragma once
// The utilities' device list: one device object per backend, in discovery
// order, built once per process. Whichever builder runs first fixes the list
// (and its policy) for the rest of the process: the initialised list over
// the proxy or the PCIe and USB backends, or the raw list whose backends the
// caller initialises itself.
#include <memory>
#include <vector>

#include "Zel2Device.hpp"
#include "device/IODeviceManager.hpp"
#include "lb/SimpleLoadBalancer.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::zeldevice {

using DeviceList = std::vector<std::shared_ptr<zel2device::Zel2Device>>;

class Zel2DeviceManager {
 public:
  explicit Zel2DeviceManager(IODeviceManager& io = IODeviceManager::get_instance());
  Zel2DeviceManager(const Zel2DeviceManager&) = delete;
  Zel2DeviceManager& operator=(const Zel2DeviceManager&) = delete;

  static Zel2DeviceManager& get_instance();

  // With the configdb switch DM.CLIENT_LIB_IO true only the proxy backend,
  // else the PCIe backends then the USB ones, each kept when its init succeeds.
  std::shared_ptr<DeviceList> get_device_list();
  // The PCIe then USB backends, none initialised (the proxy is never used).
  std::shared_ptr<DeviceList> get_raw_device_list();
  // Empty before a list was built.
  std::shared_ptr<lb::SimpleLoadBalancer> get_default_load_balancer() const { return default_load_balancer; }

 private:
  std::shared_ptr<DeviceList> build(const IOList& backends);

  IODeviceManager& io;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<DeviceList> cached_device_list;
  std::shared_ptr<lb::SimpleLoadBalancer> default_load_balancer;
};

}  // namespace tvx::wox::zeldevice
