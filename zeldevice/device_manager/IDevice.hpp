#pragma once
// One accelerator endpoint as the client connections see it.
#include <cstdint>

namespace tvx::wox::proxy::device_manager {

class IDevice {
 public:
  virtual ~IDevice() = default;
  // The endpoint id: the device's bit number in an epid bitmask.
  virtual uint64_t get_id() = 0;
};

}  // namespace tvx::wox::proxy::device_manager
