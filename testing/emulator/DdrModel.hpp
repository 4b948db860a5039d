#pragma once
// The DDR subsystem of the emulated chip: the CTL, PI, PHY and wrapper
// register files as plain storage, and the wrapper's behaviour. Scripted
// frequency-change and low-power requests stay pending in wrapper 0x84 until
// their acknowledge (0x0C bit 1 or bit 0) is set; dfi_init_complete (0x88
// bit 1) and the controller's init-done bit (CTL 350 bit 25) come once PI 0
// and CTL 0 bit 0 are both set (a reset of the subsystem clears them); a
// mode-register request (CTL 186 bit 24)
// completes in CTL 351 bit 2; the 0x08 setting's handshake raises 0x84 bit 4
// when enabled through 0x00 bit 0 and bit 3 once 0x08 is written; the
// request word 4 written to 0x08 under the handshake also raises the clock
// switch request (0x84 bit 1) until 0x0C bit 0 acknowledges it.
// Training: a calibration start (PHY 2624 bit 24) reports done in PHY 2627
// bit 23; each of the five training requests is taken (its bit clears) and
// reports done in PI 91 bit 12, acknowledged through PI 92. Self-tests: the
// controller's go (CTL 225 bit 8) reports done in CTL 349 bit 16 with its pass
// bit (CTL 225 bit 16) and error count (CTL 243); the PI's go (PI 466 bit 8)
// in PI 91 bit 13 with pass bits PI 466 bits 16-17 and errors in PI 474.
// Initialisation, calibration and training steps take time: their done bits
// show after the completion knob's number of reads of their status register.
// Mode-register requests (CTL 185 bit 25, CTL 186 bit 24) complete in CTL 351;
// reads return the scripted MR5..MR8 through CTL 189.
#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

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
  void set_ctl_init_never(bool never) { ctl_init_never_ = never; }      // CTL 350 bit 25
  void set_calibration_never(bool never) { calibration_never_ = never; }
  // Knob: reads of a status register that still see an initialisation,
  // calibration or training step running once it has started (0: done at once).
  void set_completion_polls(uint32_t polls) { completion_polls_ = polls; }
  // Training request 1..5 that never reports done; 0 for none.
  void set_training_step_never(uint32_t step) { training_never_ = step; }
  void set_ctl_bist(bool done, bool pass, uint32_t errors) {
    ctl_bist_done_ = done;
    ctl_bist_pass_ = pass;
    ctl_bist_errors_ = errors;
  }
  void set_pi_bist(bool done, bool pass, uint32_t errors) {
    pi_bist_done_ = done;
    pi_bist_pass_ = pass;
    pi_bist_errors_ = errors;
  }
  // What reads of MR5..MR8 return.
  void set_mode_registers(uint32_t mr5, uint32_t mr6, uint32_t mr7, uint32_t mr8) {
    std::lock_guard<ChipMutex> lock(chip_.mutex());
    mode_registers_ = {mr5, mr6, mr7, mr8};
  }
  // A register table (pair count, then offset and value pairs) placed in device memory.
  void preload_table(uint64_t address, const std::vector<uint32_t>& words) {
    chip_.poke_memory(address, reinterpret_cast<const uint8_t*>(words.data()), 4 * words.size());
  }
  // The DDR word at `addr` reads back with `flip` XORed in after every write to it.
  void corrupt_word(uint64_t addr, uint32_t flip);

 private:
  void update_status(uint32_t set_bits, uint32_t clear_bits);
  void on_start_write();
  bool started() const;
  void try_init();
  void later(uint64_t addr, uint32_t bits);
  uint32_t on_status_read(uint64_t addr, uint32_t value);
  void on_train_request(uint32_t step, uint64_t addr, uint32_t bit, uint32_t old_value, uint32_t value);
  void complete_mode_register(bool requested, uint32_t mr, bool read);

  EmulatedChip& chip_;
  std::atomic<bool> never_drop_{false};
  std::atomic<bool> dfi_never_{false};
  std::atomic<bool> mode_register_never_{false};
  std::atomic<bool> ready_never_{false};
  std::atomic<bool> done_never_{false};
  std::atomic<bool> ctl_init_never_{false};
  std::atomic<bool> calibration_never_{false};
  std::atomic<uint32_t> training_never_{0};
  std::atomic<bool> ctl_bist_done_{true};
  std::atomic<bool> ctl_bist_pass_{true};
  std::atomic<uint32_t> ctl_bist_errors_{0};
  std::atomic<bool> pi_bist_done_{true};
  std::atomic<bool> pi_bist_pass_{true};
  std::atomic<uint32_t> pi_bist_errors_{0};
  std::array<uint32_t, 4> mode_registers_{};  // guarded by the chip's lock
  std::atomic<uint32_t> completion_polls_{1};
  // Guarded by the chip's lock.
  struct Pending {
    uint64_t addr;
    uint32_t bits;
    uint32_t polls_left;
  };
  std::vector<Pending> pending_;
  bool init_scheduled_ = false;
};

}  // namespace tvx::wox::emulator
