/*
 * Steps a TAP through the JTAG state graph one clock at a time, shifting bits and exchanging
 * register values with derived classes. Each clock shifts in the present state first and then
 * enters the next, so capture loads the shift register before the first bit leaves, and the last
 * bit goes in on the edge that leaves the shift state. By default one stored value serves every
 * instruction that is neither BYPASS nor IDCODE.
 */
#include "JtagTap.hpp"

namespace tvx::wox::emulator {

namespace {

// Next state for TMS 0 and TMS 1, in the order of TapState.
constexpr TapState NEXT[16][2] = {
    {TapState::run_test_idle, TapState::test_logic_reset},
    {TapState::run_test_idle, TapState::select_dr},
    {TapState::capture_dr, TapState::select_ir},
    {TapState::shift_dr, TapState::exit1_dr},
    {TapState::shift_dr, TapState::exit1_dr},
    {TapState::pause_dr, TapState::update_dr},
    {TapState::pause_dr, TapState::exit2_dr},
    {TapState::shift_dr, TapState::update_dr},
    {TapState::run_test_idle, TapState::select_dr},
    {TapState::capture_ir, TapState::test_logic_reset},
    {TapState::shift_ir, TapState::exit1_ir},
    {TapState::shift_ir, TapState::exit1_ir},
    {TapState::pause_ir, TapState::update_ir},
    {TapState::pause_ir, TapState::exit2_ir},
    {TapState::shift_ir, TapState::update_ir},
    {TapState::run_test_idle, TapState::select_dr},
};

// A shift by 64 is undefined in C++, so full width is handled apart.
uint64_t mask(uint32_t bits) { return bits >= 64 ? ~0ull : (1ull << bits) - 1; }

}  // namespace

JtagTap::JtagTap(uint32_t ir_length, uint32_t dr_length, uint32_t idcode)
    : ir_length_(ir_length), dr_length_(dr_length), idcode_(idcode) {}

uint64_t JtagTap::capture(uint32_t) { return plain_; }
void JtagTap::update(uint32_t, uint64_t value) { plain_ = value; }
uint32_t JtagTap::dr_length(uint32_t) const { return dr_length_; }

uint32_t JtagTap::current_dr_length() const {
  if (bypass(instruction_)) return 1;
  if (instruction_ == IDCODE) return 32;
  return dr_length(instruction_);
}

bool JtagTap::clock(bool tms, bool tdi) {
  bool tdo = false;
  if (state_ == TapState::shift_dr) {
    const uint32_t n = current_dr_length();
    tdo = (dr_shift_ & 1) != 0;
    // The new bit enters at the top of the register, so after n clocks the first one sits in bit
    // 0. In bypass n is 1, which delays TDI by one clock.
    dr_shift_ = ((dr_shift_ >> 1) | (static_cast<uint64_t>(tdi) << (n - 1))) & mask(n);
  } else if (state_ == TapState::shift_ir) {
    tdo = (ir_shift_ & 1) != 0;
    ir_shift_ = ((ir_shift_ >> 1) | (static_cast<uint64_t>(tdi) << (ir_length_ - 1))) & mask(ir_length_);
  }
  enter(NEXT[static_cast<int>(state_)][tms ? 1 : 0]);
  return tdo;
}

void JtagTap::enter(TapState next) {
  state_ = next;
  switch (next) {
    // Reset selects IDCODE, so a data scan straight after it reads the code without loading an
    // instruction.
    case TapState::test_logic_reset: instruction_ = IDCODE; break;
    case TapState::capture_ir: ir_shift_ = 0x1; break;  // the mandatory 01 pattern
    case TapState::update_ir: instruction_ = static_cast<uint32_t>(ir_shift_); break;
    case TapState::capture_dr:
      if (bypass(instruction_)) {
        dr_shift_ = 0;
      } else if (instruction_ == IDCODE) {
        dr_shift_ = idcode_;
      } else {
        dr_shift_ = capture(instruction_) & mask(current_dr_length());
      }
      break;
    case TapState::update_dr:
      if (!bypass(instruction_) && instruction_ != IDCODE) update(instruction_, dr_shift_);
      break;
    default: break;
  }
}

}  // namespace tvx::wox::emulator
