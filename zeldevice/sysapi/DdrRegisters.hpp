#pragma once
// Register space of the DDR subsystem: the controller (CTL), the training
// block (PI), the PHY and the wrapper that carries the frequency-change,
// low-power and DFI handshakes. Registers are named by block and index.
#include <cstdint>

#include "sysapi/RegisterField.hpp"

namespace tvx::wox::zeldevice::sysapi::ddr {

inline constexpr uint32_t CTL_BASE = 0x10010000;
inline constexpr uint32_t PI_BASE = 0x10012000;
inline constexpr uint32_t PHY_BASE = 0x10014000;
inline constexpr uint32_t WRAP_BASE = 0x10018000;

inline constexpr uint32_t NUM_CTL_REGS = 798;  // the registers the dumps cover
inline constexpr uint32_t NUM_PI_REGS = 564;
inline constexpr uint32_t NUM_PHY_REGS = 2713;
inline constexpr uint32_t NUM_DATA_SLICES = 8;
inline constexpr uint32_t PHY_SLICE_STRIDE = 256;  // registers per data slice
inline constexpr uint32_t PHY_ADDR_SLICE0 = 2048;
inline constexpr uint32_t PHY_ADDR_SLICE1 = 2304;

// Byte offsets from CTL_BASE that stay inside CTL, PI, PHY and the wrapper:
// what a register table may reach.
inline constexpr uint32_t TABLE_OFFSET_LIMIT = 0x9000;

enum class DdrBlock : uint8_t { ctl, pi, phy, wrap };

constexpr uint32_t block_base(DdrBlock block) {
  switch (block) {
    case DdrBlock::ctl: return CTL_BASE;
    case DdrBlock::pi: return PI_BASE;
    case DdrBlock::phy: return PHY_BASE;
    case DdrBlock::wrap: return WRAP_BASE;
  }
  return CTL_BASE;
}
constexpr uint32_t ctl(uint32_t n) { return CTL_BASE + 4 * n; }
constexpr uint32_t pi(uint32_t n) { return PI_BASE + 4 * n; }
constexpr uint32_t phy(uint32_t n) { return PHY_BASE + 4 * n; }
constexpr uint32_t phy_slice(uint32_t n, uint32_t slice) { return phy(n + PHY_SLICE_STRIDE * slice); }
constexpr uint32_t reg_addr(DdrBlock block, uint32_t n) { return block_base(block) + 4 * n; }

// Mask of `width` bits at `shift`. Width 32 is the whole word; bits that
// would lie past bit 31 are not part of the field.
constexpr uint32_t field_mask(uint32_t shift, uint32_t width) {
  if (shift >= 32 || width == 0) return 0;
  const uint64_t ones = width >= 32 ? 0xFFFFFFFFull : (uint64_t{1} << width) - 1;
  return static_cast<uint32_t>(ones << shift);
}
constexpr uint32_t field_value(uint32_t shift, uint32_t width, uint32_t value) {
  if (shift >= 32) return 0;
  return static_cast<uint32_t>(uint64_t{value} << shift) & field_mask(shift, width);
}

// One write of a preset: a masked update (read, replace, write) or, for
// `whole`, a plain write of the word. `all_slices` repeats it in the same
// register of each data slice, slice 0 first.
struct DdrWrite {
  DdrBlock block;
  uint16_t index;
  uint32_t mask;
  uint32_t value;  // already in place under the mask
  bool whole = false;
  bool all_slices = false;
};
// Register `n` bits lo..hi = v.
constexpr DdrWrite bits(DdrBlock b, uint16_t n, uint32_t lo, uint32_t hi, uint32_t v) {
  return {b, n, field_mask(lo, hi - lo + 1), field_value(lo, hi - lo + 1, v)};
}
constexpr DdrWrite masked(DdrBlock b, uint16_t n, uint32_t mask, uint32_t v) { return {b, n, mask, v & mask}; }
constexpr DdrWrite word(DdrBlock b, uint16_t n, uint32_t v) { return {b, n, 0xFFFFFFFFu, v, true}; }
constexpr DdrWrite slices(DdrWrite w) {
  w.all_slices = true;
  return w;
}

// DDR wrapper, offsets from WRAP_BASE.
namespace wrap {
inline constexpr uint32_t HANDSHAKE_ENABLE = WRAP_BASE + 0x00;  // bit 0
inline constexpr uint32_t CONTROL = WRAP_BASE + 0x04;           // bits 0-1
inline constexpr uint32_t SETTING = WRAP_BASE + 0x08;           // bits 0-5
inline constexpr uint32_t ACK = WRAP_BASE + 0x0C;
inline constexpr uint32_t FIELDS = WRAP_BASE + 0x10;
inline constexpr uint32_t BIT_CONTROLS = WRAP_BASE + 0x14;
inline constexpr uint32_t STATUS = WRAP_BASE + 0x84;
inline constexpr uint32_t INIT_STATUS = WRAP_BASE + 0x88;
inline constexpr uint32_t SETTING_CC = WRAP_BASE + 0xCC;

inline constexpr RegField HANDSHAKE_ENABLE_BIT = bit_field(0);
inline constexpr RegField CONTROL_FIELD{0, 1};
inline constexpr RegField SETTING_FIELD{0, 5};
inline constexpr RegField ACK_LP = bit_field(0);
inline constexpr RegField ACK_FREQ = bit_field(1);
inline constexpr RegField ACK_SELECT_LOW = bit_field(4);
inline constexpr RegField ACK_SELECT_HIGH = bit_field(5);
inline constexpr uint32_t FIELDS_HIGH_SET_FIRST_BIT = 16;
inline constexpr RegField SETTING_CC_FIELD{0, 6};

inline constexpr RegField STATUS_FLAG = bit_field(0);
inline constexpr RegField LP_PENDING = bit_field(1);
inline constexpr RegField FREQ_PENDING = bit_field(2);
inline constexpr RegField SETTING_DONE = bit_field(3);
inline constexpr RegField SETTING_READY = bit_field(4);
inline constexpr RegField FREQ_SET{9, 13};
inline constexpr RegField LP_STATE{14, 15};
inline constexpr RegField STATUS_FIELD0{17, 23};
inline constexpr RegField STATUS_FIELD1{24, 30};
inline constexpr RegField DFI_INIT_COMPLETE = bit_field(1);
inline constexpr RegField INIT_STATUS2 = bit_field(2);
}  // namespace wrap

}  // namespace tvx::wox::zeldevice::sysapi::ddr
