#pragma once
// The emulated chip's small system services: the 64-bit chip timer, counting
// nanoseconds of the timing seam's clock (the high word latches the reading
// that the next low-word read gives), the TL clock word with PLL 2 leg 3
// bypassed at power-on, and the command port's busy bit.
#include <atomic>
#include <cstdint>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

class SysServicesModel {
 public:
  static constexpr uint32_t TL_CLOCK_POWER_ON = 0xA5C00000;  // upper bits only, value 0

  explicit SysServicesModel(EmulatedChip& chip);

  // The port reads busy for this many status reads; ~0u keeps it busy.
  void set_cmd_port_busy_reads(uint32_t reads) { busy_reads_ = reads; }

 private:
  EmulatedChip& chip_;
  std::atomic<uint32_t> busy_reads_{0};
  uint64_t latched_ = 0;  // guarded by the chip's lock
};

}  // namespace tvx::wox::emulator
