#pragma once
// The DDR subsystem of the emulated chip: the CTL, PI, PHY and wrapper
// register files as plain storage, and the wrapper's behaviour. Scripted
// frequency-change and low-power requests stay pending in wrapper 0x84 until
// their acknowledge (0x0C bit 1 or bit 0) is set; dfi_init_complete (0x88
// bit 1) and the controller's init-done bit (CTL 350 bit 25) come once PI 0
// and CTL 0 bit 0 are both set; a mode-register request (CTL 186 bit 24)
// completes in CTL 351 bit 2; the 0x08 setting's handshake raises 0x84 bit 4
// when enabled through 0x00 bit 0 and bit 3 once 0x08 is written.
#include <atomic>
#include <cstdint>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

class DdrModel {
 public:
  static constexpr uint32_t CTL_REGS = 798;
  static constexpr uint32_t PI_REGS = 564;
  static constexpr uint32_t PHY_REGS = 2713;

  // Installs the hooks on `chip`, which must outlive the model.
  explicit DdrModel(EmulatedChip& chip);

  // Scripted requests of the wrapper.
  void request_freq_change(uint32_t set);
  void request_low_power(uint32_t state);

  // Knobs.
  void set_requests_never_drop(bool never) { never_drop_ = never; }
  void set_dfi_init_never(bool never) { dfi_never_ = never; }
  void set_mode_register_never(bool never) { mode_register_never_ = never; }
  void set_handshake_ready_never(bool never) { ready_never_ = never; }  // 0x84 bit 4
  void set_handshake_done_never(bool never) { done_never_ = never; }    // 0x84 bit 3

 private:
  void update_status(uint32_t set_bits, uint32_t clear_bits);
  void on_start_write();

  EmulatedChip& chip_;
  std::atomic<bool> never_drop_{false};
  std::atomic<bool> dfi_never_{false};
  std::atomic<bool> mode_register_never_{false};
  std::atomic<bool> ready_never_{false};
  std::atomic<bool> done_never_{false};
};

}  // namespace tvx::wox::emulator
