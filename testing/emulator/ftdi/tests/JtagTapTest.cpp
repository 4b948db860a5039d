// The emulated TAP controller and the bridge TAP, driven clock by clock.
#include <gtest/gtest.h>

#include <vector>

#include "J2aBridgeTap.hpp"
#include "JtagTap.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {
namespace {

// Clocks `count` TMS bits (least significant first) with TDI low.
void tms(JtagTap& tap, uint32_t pattern, int count) {
  for (int i = 0; i < count; ++i) tap.clock(((pattern >> i) & 1) != 0, false);
}

// Shifts `bits` through the current shift state, leaving it on the last bit.
uint64_t shift(JtagTap& tap, uint64_t in, int bits) {
  uint64_t out = 0;
  for (int i = 0; i < bits; ++i) {
    const bool last = i == bits - 1;
    if (tap.clock(last, ((in >> i) & 1) != 0)) out |= 1ull << i;
  }
  return out;
}

TEST(JtagTapTest, WalksTheStatesOfTheStandardController) {
  JtagTap tap(4, 8, 0x12345677);
  tms(tap, 0x1F, 5);
  EXPECT_EQ(tap.state(), TapState::test_logic_reset);
  tms(tap, 0x0, 1);
  EXPECT_EQ(tap.state(), TapState::run_test_idle);
  tms(tap, 0x1, 3);  // select, capture, shift
  EXPECT_EQ(tap.state(), TapState::shift_dr);
  tms(tap, 0x1, 2);  // exit1, pause
  EXPECT_EQ(tap.state(), TapState::pause_dr);
  tms(tap, 0x7, 5);  // exit2, update, select-DR, capture-DR, shift-DR
  EXPECT_EQ(tap.state(), TapState::shift_dr);
}

TEST(JtagTapTest, ResetSelectsIdcodeAndAllOnesSelectsBypass) {
  JtagTap tap(4, 8, 0x8BADF00D);
  tms(tap, 0x1F, 5);
  tms(tap, 0x2, 4);  // to Shift-DR from reset
  EXPECT_EQ(shift(tap, 0, 32), 0x8BADF00Du);
  tms(tap, 0x1, 2);  // update, idle
  tms(tap, 0x3, 4);  // Shift-IR
  EXPECT_EQ(shift(tap, 0xF, 4), 0x1u);  // the captured 01 pattern
  tms(tap, 0x1, 2);
  EXPECT_EQ(tap.instruction(), 0xFu);
  tms(tap, 0x1, 3);
  // BYPASS: one zero bit, then what went in comes out one clock late.
  EXPECT_EQ(shift(tap, 0b1010, 5), 0b10100u);
}

TEST(JtagTapTest, BridgeWritesAndReadsTheChipThroughItsRegisters) {
  Zel2Chip chip;
  J2aBridgeTap tap(chip);
  auto reg = [&](uint32_t index, uint32_t value) {
    tms(tap, 0x3, 4);
    shift(tap, index, 7);
    tms(tap, 0x1, 2);
    tms(tap, 0x1, 3);
    const uint64_t out = shift(tap, value, 32);
    tms(tap, 0x1, 2);
    return static_cast<uint32_t>(out);
  };
  tms(tap, 0x1F, 5);
  tms(tap, 0x0, 1);
  EXPECT_EQ(reg(2, 0xFFFFFFFF), J2aBridgeTap::DEFAULT_IDCODE);
  reg(21, 0);
  reg(25, 0x1004);
  reg(26, 0);
  reg(30, 0xCAFEF00D);
  reg(21, 0xF05);  // lane 0 strobes for a lane-1 address: refused
  EXPECT_EQ(tap.refused(), 1u);
  reg(21, 0xF005);
  reg(17, 37);
  EXPECT_EQ(reg(37, 0) & 1, 1u);
  EXPECT_EQ(chip.peek(0x1004), 0xCAFEF00Du);
  reg(21, 0);
  reg(21, 0x3);
  reg(17, 34);
  EXPECT_EQ(reg(37, 0), 0u);  // the select names read data now, not the status
  EXPECT_EQ(reg(34, 0), 0xCAFEF00Du);
}

}  // namespace
}  // namespace tvx::wox::emulator
