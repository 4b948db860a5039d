#pragma once
// The chip's TAP: the JTAG-to-AXI bridge with its two register sets. Every
// register is 32 bits and named by a 7-bit instruction; single reads and
// writes and bursts reach the chip's bus (and its access log). Status and
// read-data registers are captured only while the capture select names them.
#include <cstdint>
#include <utility>
#include <vector>

#include "JtagTap.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {

class J2aBridgeTap final : public JtagTap {
 public:
  static constexpr uint32_t DEFAULT_IDCODE = 0x1A2B3C4D;

  explicit J2aBridgeTap(Zel2Chip& chip, uint32_t idcode = DEFAULT_IDCODE);

  // A response becomes valid at the k-th capture of the status register
  // after the command; a negative k never.
  void set_valid_after(int polls) { valid_after_ = polls; }
  // The burst status asks for `repeats` words again once per burst.
  void set_burst_repeats(uint32_t repeats) { burst_repeats_ = repeats; }

  // Every register update, in order: (register, value).
  const std::vector<std::pair<uint32_t, uint32_t>>& updates() const { return updates_; }
  void clear_updates() { updates_.clear(); }
  // Words the bridge took again after asking for repeats: (lane, word).
  const std::vector<std::pair<uint32_t, uint32_t>>& repeated() const { return repeated_; }
  // Commands the bridge refused (strobes that do not name the address's lane).
  uint32_t refused() const { return refused_; }
  uint32_t reg(uint32_t index) const { return regs_[index & 127]; }

 protected:
  uint64_t capture(uint32_t instruction) override;
  void update(uint32_t instruction, uint64_t value) override;
  uint32_t dr_length(uint32_t) const override { return 32; }

 private:
  void command(uint32_t value);
  void alt_command(uint32_t value);
  void arm() {
    armed_ = true;
    polls_ = 0;
  }
  uint32_t status_capture();

  Zel2Chip& chip_;
  uint32_t regs_[128] = {};
  int valid_after_ = 1;
  uint32_t burst_repeats_ = 0;
  bool armed_ = false;
  int polls_ = 0;
  // Burst in progress.
  bool burst_ = false;
  bool burst_word_pending_ = false;
  uint32_t burst_lane_ = 0;
  uint32_t burst_count_ = 0;
  uint32_t burst_index_ = 0;
  bool repeats_asked_ = false;
  uint32_t read_data_[4] = {};
  uint32_t alt_read_data_ = 0;
  uint32_t refused_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> updates_;
  std::vector<std::pair<uint32_t, uint32_t>> repeated_;
};

}  // namespace tvx::wox::emulator
