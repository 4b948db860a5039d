#pragma once
// One processor firmware image, as the boot helpers and the device object
// library's processor wrappers take it.
#include <cstdint>
#include <string>

namespace tvx::wox::zeldevice {

struct FirmwareImage {
  const void* host_ptr = nullptr;
  uint64_t start_address = 0;  // chip address of its first instruction
  uint64_t size = 0;           // bytes
  std::string name;
};

}  // namespace tvx::wox::zeldevice
