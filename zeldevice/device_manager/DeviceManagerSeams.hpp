#pragma once
// What the device manager needs of the world outside it: the two discoveries
// and the making of a device over a backend. Tests and the emulated build
// hand in their own; empty functions find nothing and make nothing. Apart
// from the manager itself, so that what hands in seams sees no more of it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_manager/DeviceManagerConfig.hpp"

namespace tvx::wox::zeldevice {
class IZelIO;
}  // namespace tvx::wox::zeldevice

namespace tvx::wox::proxy::device_manager {

class IDevice;

using BackendList = std::vector<std::shared_ptr<zeldevice::IZelIO>>;

struct DeviceManagerSeams {
  using Discovery = std::function<BackendList(const DeviceManagerConfig&)>;
  using DeviceMaker = std::function<std::shared_ptr<IDevice>(
      const std::string& name, uint64_t id, std::shared_ptr<zeldevice::IZelIO> io, bool exit_on_interface_error,
      bool interrupt_based_response_reading, uint64_t attempt)>;
  Discovery list_pcie;
  Discovery list_usb;
  DeviceMaker make_device;
};

// The seam's maker of the chip's own device object over a backend.
DeviceManagerSeams::DeviceMaker zel2_device_maker();

}  // namespace tvx::wox::proxy::device_manager
