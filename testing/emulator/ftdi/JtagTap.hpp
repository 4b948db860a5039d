#pragma once
// One TAP of an emulated JTAG chain: the sixteen-state TAP controller, an
// instruction register of a set length, BYPASS (all ones), IDCODE
// (instruction 2) and one plain data register for every other instruction.
// Registers are at most 64 bits long.
#include <cstdint>

namespace tvx::wox::emulator {

enum class TapState {
  test_logic_reset, run_test_idle, select_dr, capture_dr, shift_dr, exit1_dr, pause_dr, exit2_dr, update_dr,
  select_ir, capture_ir, shift_ir, exit1_ir, pause_ir, exit2_ir, update_ir
};

class JtagTap {
 public:
  static constexpr uint32_t IDCODE = 2;

  JtagTap(uint32_t ir_length, uint32_t dr_length, uint32_t idcode);
  virtual ~JtagTap() = default;

  // One TCK rising edge: gives TDO (the bit leaving the shift register) and
  // takes TMS and TDI.
  virtual bool clock(bool tms, bool tdi);
  // The interface's low lines were set (value byte); a TAP ignores it, a
  // device wired to the same pins may not.
  virtual void lines(uint8_t) {}
  // The same with the direction byte (bit set: driven by the engine); a
  // device that shares a line with the engine needs to know who drives it.
  virtual void pins(uint8_t value, uint8_t) { lines(value); }

  TapState state() const { return state_; }
  uint32_t instruction() const { return instruction_; }
  uint32_t ir_length() const { return ir_length_; }
  uint64_t plain_register() const { return plain_; }
  void set_idcode(uint32_t idcode) { idcode_ = idcode; }

 protected:
  // What Capture-DR loads for an instruction other than BYPASS and IDCODE.
  virtual uint64_t capture(uint32_t instruction);
  // What Update-DR hands over.
  virtual void update(uint32_t instruction, uint64_t value);
  virtual uint32_t dr_length(uint32_t instruction) const;

 private:
  bool bypass(uint32_t instruction) const { return instruction == (1u << ir_length_) - 1; }
  uint32_t current_dr_length() const;
  void enter(TapState next);

  const uint32_t ir_length_;
  const uint32_t dr_length_;
  uint32_t idcode_;
  TapState state_ = TapState::test_logic_reset;
  uint32_t instruction_ = IDCODE;
  uint64_t ir_shift_ = 0;
  uint64_t dr_shift_ = 0;
  uint64_t plain_ = 0;
};

}  // namespace tvx::wox::emulator
