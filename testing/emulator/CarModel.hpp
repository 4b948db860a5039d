#pragma once
// The clock-and-reset block of the emulated chip: PLLs that lock when their
// hold bits are cleared after programming, and power domains whose
// acknowledge, busy and ready bits follow the hold and request bits.
#include <array>
#include <atomic>
#include <cstdint>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

class CarModel {
 public:
  // Installs the power-on values and the hooks on `chip`, which must outlive the model.
  explicit CarModel(EmulatedChip& chip);

  // Knob: PLLs never lock again once their hold bits are set.
  void set_pll_never_lock(bool never) { never_lock_ = never; }
  // Knob: reads of the lock status that see a released PLL still unlocked (0: locked at once).
  void set_lock_polls(uint32_t polls) { lock_polls_ = polls; }
  // The frequency in MHz the PLL registers give clock `index` (0..11) now.
  static uint32_t clock_mhz(const EmulatedChip& chip, uint32_t index);
  // Reads of the busy register that see a newly requested domain busy before it is ready.
  void set_domain_settle_reads(uint32_t reads) { settle_reads_ = reads; }

  // The power-on clock table in MHz (indices 0..11) the preset PLL registers give.
  static constexpr uint32_t POWER_ON_CLOCKS[12] = {500, 250, 800, 800, 400, 400, 1000, 100, 125, 75, 375, 200};

 private:
  void on_pll_control(uint32_t pll, uint32_t old_value, uint32_t new_value);
  void update_domains(uint32_t hold, uint32_t requests);
  uint32_t on_busy_read(uint32_t value);
  uint32_t on_lock_read(uint32_t value);

  EmulatedChip& chip_;
  std::atomic<bool> never_lock_{false};
  std::atomic<uint32_t> settle_reads_{1};
  std::atomic<uint32_t> lock_polls_{1};
  // Guarded by the chip's lock (hooks run under it).
  uint32_t pending_ = 0;
  uint32_t countdown_ = 0;
  std::array<int32_t, 4> lock_wait_{-1, -1, -1, -1};  // reads left before a PLL locks; -1: none pending
};

}  // namespace tvx::wox::emulator
