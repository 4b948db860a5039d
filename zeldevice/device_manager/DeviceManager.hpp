#pragma once
// Access to the process-wide device manager, built while the program starts.
#include <memory>

#include "device_manager/IDeviceManager.hpp"

namespace tvx::wox::proxy::device_manager {

class DeviceManager {
 public:
  // Never empty.
  static std::shared_ptr<IDeviceManager> get_device_manager();
};

}  // namespace tvx::wox::proxy::device_manager
