#pragma once
// What the access layer needs of a device object: fresh bridge handles and
// its backend. The device object library's Zel2Device implements it; tests
// use small implementations over an emulated chip.
#include <cstdint>
#include <memory>
#include <string>

#include "io/ZelioBridge.hpp"

namespace tvx::wox::zeldevice {

class IZelDeviceAccess {
 public:
  virtual ~IZelDeviceAccess() = default;
  // A newly allocated handle to the device's backend (holding nothing when
  // the device has none); the caller owns it and deletes it.
  virtual zelio_handle new_sysapi_handle() = 0;
  virtual std::shared_ptr<IZelIO> get_io() = 0;
};

// One processor firmware image as the device object library keeps it.
struct FirmwareImage {
  const void* host_ptr = nullptr;
  uint64_t start_address = 0;  // chip address of its first instruction
  uint64_t size = 0;           // bytes
  std::string name;
};

}  // namespace tvx::wox::zeldevice
