/*
 * Programs the DDR controller (CTL), PI and PHY register blocks through zelio register reads and
 * writes. Callers either address single registers and fields, load a table of offset and value
 * pairs, or use setters that translate ohms and levels into codes, pack them into words and pass
 * these to field accessors or preset tables. No settings are cached here: what a call achieves
 * lives in the device registers, so a later call that covers the same field replaces the earlier
 * value. Table loads check their offsets against the DDR blocks before writing.
 */
#include "sysapi/DdrPhy.hpp"

#include <fmt/format.h>

#include "sysapi/DdrCtl.hpp"
#include "sysapi/DdrFields.hpp"
#include "sysapi/DdrPhyRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::ddr;
namespace preset = tvx::wox::zeldevice::sysapi::ddr::preset;

namespace {

// Masks in place, then moves the field down to bit 0: shift 8, width 4 on 0xA5C3 gives 5. Shifting
// a 32-bit value by 32 or more is undefined in C++, hence the fallback to 0.
uint32_t read_field(zelio_handle dev, uint32_t addr, uint32_t shift, uint32_t width) {
  return (zelio_reg_read(dev, addr) & regs::field_mask(shift, width)) >> (shift < 32 ? shift : 0);
}

// Third copy (frequency set 2) of a three-copy field.
constexpr uint32_t SET2_ONLY = 0x4;
// One mask bit per entry, for the eight-entry accessors.
constexpr uint32_t ALL_COPIES = 0xFF;

// Level in bits 0-5, range in bit 6: level 20 in range 1 gives 0x54. Higher bits are dropped, so
// level 64 becomes 0.
uint32_t vref_level(uint32_t level, uint32_t range) { return ((range & 1u) << 6) | (level & 0x3Fu); }


using CopyAccessor = int32_t (*)(zelio_handle, uint32_t, const uint32_t*, uint32_t);
using SingleAccessor = int32_t (*)(zelio_handle, uint32_t, const uint32_t*);

// Start and stop levels into the third copy, then the two enables set to 1.
int32_t set_vref(zelio_handle dev, CopyAccessor start_field, CopyAccessor stop_field, SingleAccessor enable_a,
                 SingleAccessor enable_b, uint32_t start, uint32_t stop, uint32_t range) {
  // Entries 0 and 1 are only placeholders; the SET2_ONLY mask selects entry 2 alone.
  const uint32_t starts[3] = {0, 0, vref_level(start, range)};
  const uint32_t stops[3] = {0, 0, vref_level(stop, range)};
  start_field(dev, 1, starts, SET2_ONLY);
  stop_field(dev, 1, stops, SET2_ONLY);
  const uint32_t one = 1;
  enable_a(dev, 1, &one);
  return enable_b(dev, 1, &one);
}

// Field per data slice, then a read of that register in all eight slices.
int32_t slice_write_then_read(zelio_handle dev, uint32_t reg, uint32_t shift, uint32_t width, uint32_t enable,
                              const uint32_t* values, uint32_t mask) {
  // With bit 0 of `enable` clear, `values` is not touched, but the reads below still happen.
  // Otherwise mask 0x05 writes slices 0 and 2, and `values` is indexed by slice number, not
  // packed.
  if (enable & 1u) {
    for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) {
      if ((mask >> k) & 1u) ddr_field_write(dev, regs::phy_slice(reg, k), shift, width, values[k]);
    }
  }
  // The values read are discarded; the bus reads themselves are the purpose of this loop.
  for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) zelio_reg_read(dev, regs::phy_slice(reg, k));
  return SYSAPI_OK;
}

// Process-wide memory-type flags; they start as 0 and 1 and nothing changes them.
constexpr uint32_t MEMORY_TYPE_FLAG_FIRST = 0;
// Read by ddr_select_memory_type, which with these two values takes its second type.
constexpr uint32_t MEMORY_TYPE_FLAG_SECOND = 1;

// A register is four bytes, so the last allowed offset is the limit minus 4. Writing the test as
// offset + 4 would wrap for offsets near 0xFFFFFFFF and let them through.
bool offset_in_ddr_blocks(uint32_t offset) { return offset <= regs::TABLE_OFFSET_LIMIT - 4; }

}  // namespace

int32_t ddr_pi_write_field(zelio_handle dev, uint32_t index, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_field_write(dev, regs::pi(index), shift, width, value);
  return SYSAPI_OK;
}
int32_t ddr_phy_write_field(zelio_handle dev, uint32_t index, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_field_write(dev, regs::phy(index), shift, width, value);
  return SYSAPI_OK;
}
uint32_t ddr_pi_read_field(zelio_handle dev, uint32_t index, uint32_t shift, uint32_t width) {
  return read_field(dev, regs::pi(index), shift, width);
}
uint32_t ddr_phy_read_field(zelio_handle dev, uint32_t index, uint32_t shift, uint32_t width) {
  return read_field(dev, regs::phy(index), shift, width);
}
int32_t ddr_pi_write(zelio_handle dev, uint32_t index, uint32_t value) {
  zelio_reg_write(dev, regs::pi(index), value);
  return SYSAPI_OK;
}
uint32_t ddr_pi_read(zelio_handle dev, uint32_t index) { return zelio_reg_read(dev, regs::pi(index)); }

uint32_t ddr_reg_read(zelio_handle dev, uint32_t index, uint32_t block) {
  // PI registers cannot be reached through a block number here; ddr_pi_read serves them.
  if (block == 0) return zelio_reg_read(dev, regs::ctl(index));
  if (block == 1) return zelio_reg_read(dev, regs::phy(index));
  return 0;
}

// Only the exact value 1 selects a block, and phy wins when both are 1. With phy 2 and pi 0 the
// write goes to CTL.
int32_t ddr_reg_write(zelio_handle dev, uint32_t index, uint32_t value, uint32_t phy, uint32_t pi) {
  uint32_t addr = regs::ctl(index);
  if (phy == 1) {
    addr = regs::phy(index);
  } else if (pi == 1) {
    addr = regs::pi(index);
  }
  zelio_reg_write(dev, addr, value);
  return SYSAPI_OK;
}

uint32_t ddr_insert_bits(uint32_t value, uint32_t word, uint32_t high, uint32_t low) {
  // Without this test high - low + 1 would wrap to a huge or zero width. A normal insert of 0xAB
  // at 15..8 into 0x12345678 gives 0x1234AB78.
  if (high < low) return word;
  const uint32_t mask = regs::field_mask(low, high - low + 1);
  return (word & ~mask) | regs::field_value(low, high - low + 1, value);
}

uint32_t ddr_extract_bits(uint32_t value, uint32_t high, uint32_t low) {
  if (high < low || low >= 32) return 0;
  // `high` is exclusive here, unlike in ddr_insert_bits: 0xABCD with high 15, low 8 keeps seven
  // bits and gives 0x2B, while high 16 gives 0xAB. Equal bounds give 0.
  const uint32_t width = high - low;
  const uint32_t ones = width >= 32 ? 0xFFFFFFFFu : static_cast<uint32_t>((uint64_t{1} << width) - 1);
  return (value >> low) & ones;
}

// Codes below the start wrap to large unsigned numbers, so one comparison checks both ends:
// 0xFAAFFFF becomes 0xFFFFFFFF and fails.
bool ddr_is_command_code(uint32_t code) { return code - 0xFAB0000u < 0x10000u; }

std::string ddr_reg_table_fault(const uint32_t* words, size_t num_words) {
  if (num_words == 0) return "it is empty: no pair count";
  // Held in 64 bits so that 1 + 2 * pairs cannot wrap. In 32 bits a count of 0x80000000 would need
  // just 1 word and pass the size check.
  const uint64_t pairs = words[0];
  if (1 + 2 * pairs > num_words) {
    return fmt::format("its count of {} pairs needs {} words and it holds {}", pairs, 1 + 2 * pairs, num_words);
  }
  // Pair i has its offset in word 2i + 1 and its value in word 2i + 2. Words after the last pair
  // are ignored.
  for (uint64_t i = 0; i < pairs; ++i) {
    if (!offset_in_ddr_blocks(words[2 * i + 1])) {
      return fmt::format("offset {:#x} of pair {} lies outside the DDR registers", words[2 * i + 1], i);
    }
  }
  return {};
}

int32_t ddr_load_reg_table(zelio_handle dev, const uint32_t* words, size_t num_words) {
  // An empty fault text means the table is usable. A count of 0 is valid too and writes nothing.
  if (!ddr_reg_table_fault(words, num_words).empty()) return SYSAPI_BAD_ARG;
  const uint64_t pairs = words[0];
  for (uint64_t i = 0; i < pairs; ++i) zelio_reg_write(dev, regs::CTL_BASE + words[2 * i + 1], words[2 * i + 2]);
  return SYSAPI_OK;
}

int32_t ddr_load_reg_table_from_device(zelio_handle dev, uint64_t address) {
  const uint32_t pairs = zelio_reg_read(dev, address);
  // Bounds both loops, since no word count accompanies a device table. The cap is 131071 pairs, so
  // the largest byte offset, 8 * i + 8, stays within 32 bits.
  if (pairs > DDR_TABLE_MAX_PAIRS) return SYSAPI_BAD_ARG;
  // Every offset is checked before the first write, so a bad table writes nothing.
  for (uint32_t i = 0; i < pairs; ++i) {
    // Byte addressing: the count takes the first four bytes, so pair 1 has its offset at +12 and
    // its value at +16.
    if (!offset_in_ddr_blocks(zelio_reg_read(dev, address + 8 * i + 4))) return SYSAPI_BAD_ARG;
  }
  for (uint32_t i = 0; i < pairs; ++i) {
    // Kept in a local so that the offset tested is the same one written. A refusal in this pass
    // comes after earlier pairs were written, and those stay in the registers.
    const uint32_t offset = zelio_reg_read(dev, address + 8 * i + 4);
    const uint32_t value = zelio_reg_read(dev, address + 8 * i + 8);
    // Device memory may change between the passes: check again.
    if (!offset_in_ddr_blocks(offset)) return SYSAPI_BAD_ARG;
    zelio_reg_write(dev, regs::CTL_BASE + offset, value);
  }
  return SYSAPI_OK;
}

// A lookup by exact match, with no rounding to the nearest entry: 50 ohms gives 0, like any other
// unlisted value.
uint32_t ddr_drive_code(uint32_t ohms) {
  switch (ohms) {
    case 34: return 15;
    case 40: return 12;
    case 48: return 11;
    case 60: return 8;
    case 80: return 7;
    case 120: return 4;
    case 240: return 3;
    default: return 0;
  }
}

// Codes run opposite to the drive table, and an unlisted value, 0 included, gives 4, the same as
// 60 ohms. 34 is a drive strength only and also lands on that default.
uint32_t ddr_odt_code(uint32_t ohms) {
  switch (ohms) {
    case 240: return 1;
    case 120: return 2;
    case 80: return 3;
    case 60: return 4;
    case 48: return 5;
    case 40: return 6;
    default: return 4;
  }
}

// Takes codes, not ohms, with pull-down before pull-up in each pair. All fields are four bits
// wide, and the pull-up field sits directly above its pull-down field.
int32_t ddr_set_cmd_drive(zelio_handle dev, uint32_t cs_pd, uint32_t cs_pu, uint32_t cke_pd, uint32_t cke_pu,
                          uint32_t ck_pd, uint32_t ck_pu, uint32_t ca_pd, uint32_t ca_pu) {
  ddr_field_write(dev, regs::phy(2701), 17, 4, cs_pd);
  ddr_field_write(dev, regs::phy(2701), 21, 4, cs_pu);
  ddr_field_write(dev, regs::phy(2692), 0, 4, ck_pd);
  ddr_field_write(dev, regs::phy(2692), 4, 4, ck_pu);
  ddr_field_write(dev, regs::phy(2697), 17, 4, cke_pd);
  ddr_field_write(dev, regs::phy(2697), 21, 4, cke_pu);
  // Pull-up in the high nibble: pull-up 15 with pull-down 12 gives 0xFC. The address slice record
  // takes this byte in words 2 and 3, with words 0 and 1 zero.
  const uint32_t ca = ((ca_pu & 0xFu) << 4) | (ca_pd & 0xFu);
  const uint32_t record[4] = {0, 0, ca, ca};
  return ddr_phy_addr_slice_set(dev, record);
}

// CKE gets code 12 for 40 ohms; CS, CK and CA get code 15 for 34 ohms.
int32_t ddr_set_cmd_drive_default(zelio_handle dev) {
  return ddr_set_cmd_drive(dev, ddr_drive_code(34), ddr_drive_code(34), ddr_drive_code(40), ddr_drive_code(40),
                           ddr_drive_code(34), ddr_drive_code(34), ddr_drive_code(34), ddr_drive_code(34));
}

// Packs soc_odt into bits 0-2 and the CK, CS and CA flags into bits 3, 4 and 5. Each input array
// must hold four entries, and entry r fills the neighbouring outputs 2r and 2r + 1. Only bit 0 of
// a flag counts.
int32_t ddr_set_cmd_odt(zelio_handle dev, const uint32_t* ca, const uint32_t* cs, const uint32_t* ck, uint32_t soc_odt) {
  uint32_t mr22[8] = {};
  for (uint32_t r = 0; r < 4; ++r) {
    const uint32_t value = (soc_odt & 7u) | (ck[r] & 1u) << 3 | (cs[r] & 1u) << 4 | (ca[r] & 1u) << 5;
    mr22[2 * r] = value;
    mr22[2 * r + 1] = value;
  }
  return ddr_pi_set8_357_0(dev, 1, mr22, ALL_COPIES);
}

// 60 ohms is code 4, so outputs 2, 3, 6 and 7 become 0x24 and the rest 0x04.
int32_t ddr_set_cmd_odt_default(zelio_handle dev) {
  const uint32_t ca[4] = {0, 1, 0, 1};
  const uint32_t zero[4] = {0, 0, 0, 0};
  return ddr_set_cmd_odt(dev, ca, zero, zero, ddr_odt_code(60));
}

// Builds one 16-bit word for DQ and one for DQS, each from four nibbles: read termination lowest,
// then the raw bits 4-7, pull-down and pull-up. The arguments come in a different order from the
// nibbles, so check positions when adding a call.
int32_t ddr_set_dq_drive(zelio_handle dev, uint32_t wdq_pd, uint32_t wdq_pu, uint32_t word_a_bits4_7, uint32_t rdq_odt,
                         uint32_t wdqs_pd, uint32_t wdqs_pu, uint32_t word_b_bits4_7, uint32_t rdqs_odt) {
  const auto compose = [](uint32_t n0, uint32_t n1, uint32_t n2, uint32_t n3) {
    return (n0 & 0xFu) | (n1 & 0xFu) << 4 | (n2 & 0xFu) << 8 | (n3 & 0xFu) << 12;
  };
  const uint32_t a = compose(rdq_odt, word_a_bits4_7, wdq_pd, wdq_pu);
  const uint32_t b = compose(rdqs_odt, word_b_bits4_7, wdqs_pd, wdqs_pu);
  ddr_write_all_copies(dev, ddr_phy_slice_80_8, a);
  return ddr_write_all_copies(dev, ddr_phy_slice_81_0, b);
}

// The codes 15, 15, 0, 4 make the DQ word 0xFF04, and 7, 7, 0, 4 make the DQS word 0x7704.
int32_t ddr_set_dq_drive_default(zelio_handle dev) {
  return ddr_set_dq_drive(dev, ddr_drive_code(34), ddr_drive_code(34), 0, ddr_drive_code(60), ddr_drive_code(80),
                          ddr_drive_code(80), 0, ddr_drive_code(60));
}

// CA code in bits 4-6, DQ code in bits 0-2; the default pair of 240 and 60 ohms gives 0x14.
int32_t ddr_set_odt_pair(zelio_handle dev, uint32_t ca_odt, uint32_t dq_odt) {
  return ddr_write_all_copies(dev, ddr_pi_set8_355_24, ((ca_odt << 4) & 0x70u) | (dq_odt & 7u));
}

int32_t ddr_set_odt_pair_default(zelio_handle dev) {
  return ddr_set_odt_pair(dev, ddr_odt_code(240), ddr_odt_code(60));
}

// The code comes from the ODT table, not the drive table: 40 ohms is 6, placed in bits 3-5 with
// bit 0 set, giving 0x31.
int32_t ddr_set_rdq_drive_default(zelio_handle dev) {
  return ddr_write_all_copies(dev, ddr_pi_set8_352_0, ((ddr_odt_code(40) & 7u) << 3) | 1u);
}

// The levels are written before the enables are set, an order set_vref fixes for CA and DQ alike.
int32_t ddr_set_ca_vref(zelio_handle dev, uint32_t start, uint32_t stop, uint32_t range) {
  return set_vref(dev, ddr_pi_set3_188_0, ddr_pi_set3_188_8, ddr_pi_68_16, ddr_pi_68_24, start, stop, range);
}
// Forwards unchanged, so calling this after ddr_set_ca_vref with the same arguments only repeats
// the writes. The DQ pair below works the same way.
int32_t ddr_set_ca_vref_both(zelio_handle dev, uint32_t start, uint32_t stop, uint32_t range) {
  return ddr_set_ca_vref(dev, start, stop, range);
}

int32_t ddr_set_dq_vref(zelio_handle dev, uint32_t start, uint32_t stop, uint32_t range) {
  return set_vref(dev, ddr_pi_set3_203_16, ddr_pi_set3_203_24, ddr_pi_74_0, ddr_pi_74_8, start, stop, range);
}
int32_t ddr_set_dq_vref_both(zelio_handle dev, uint32_t start, uint32_t stop, uint32_t range) {
  return ddr_set_dq_vref(dev, start, stop, range);
}

// Each use defines a public function that applies one fixed table, so changing a preset means
// editing the table and not this file. A new one also needs its declaration in the header.
#define DDR_PRESET(name, table) \
  int32_t name(zelio_handle dev) { return ddr_apply(dev, preset::table); }

DDR_PRESET(ddr_preset_board_m75, BOARD_M75)
DDR_PRESET(ddr_preset_board_type45, BOARD_TYPE45)
DDR_PRESET(ddr_preset_board_alt, BOARD_ALT)
DDR_PRESET(ddr_pi_adjust_type45, PI_ADJUST_TYPE45)
DDR_PRESET(ddr_phy_set_pad_640, PAD_640)
DDR_PRESET(ddr_pi_set_odt_44, ODT_44)
DDR_PRESET(ddr_pi_set_odt_44b, ODT_44B)
DDR_PRESET(ddr_pi_set_mr_values_a, MR_VALUES_A)
DDR_PRESET(ddr_pi_set_mr_values_b, MR_VALUES_B)
DDR_PRESET(ddr_ctl_timing_set_a, TIMING_SET_A)
DDR_PRESET(ddr_ctl_timing_set_b, TIMING_SET_B)
DDR_PRESET(ddr_ctl_timing_set_c, TIMING_SET_C)
DDR_PRESET(ddr_ctl_timing_set_d, TIMING_SET_D)
DDR_PRESET(ddr_ctl_timing_set_e, TIMING_SET_E)
DDR_PRESET(ddr_phy_preset_dq_timing, DQ_TIMING)
DDR_PRESET(ddr_phy_preset_slices_a, SLICES_A)
DDR_PRESET(ddr_phy_preset_slices_b, SLICES_B)
DDR_PRESET(ddr_phy_set_slice_bits_768, SLICE_BITS_768)
DDR_PRESET(ddr_phy_set_common_fields, COMMON_FIELDS)
DDR_PRESET(ddr_start_controller_bits, START_CONTROLLER_BITS)
DDR_PRESET(ddr_pi_set_bits_209, PI_BITS_209)
DDR_PRESET(ddr_phy_enable_2567, ENABLE_2567)
DDR_PRESET(ddr_phy_adjust_address_slice, ADJUST_ADDRESS_SLICE)

#undef DDR_PRESET

int32_t ddr_set_lpddr4x(zelio_handle dev, uint32_t enable) {
  // The clear runs for every `enable`, so the result does not depend on an earlier pad setting in
  // those fields. Values other than 1 stop after it.
  ddr_apply(dev, preset::PAD_CLEAR_8_16);
  if (enable == 1) ddr_apply(dev, preset::LPDDR4X);
  return SYSAPI_OK;
}

// Three outcomes: 0 applies the off table, 1 the on table followed by LPDDRPAD4X, and any other
// value the on table alone.
int32_t ddr_set_lpddrpad4x(zelio_handle dev, uint32_t enable) {
  if (enable == 0) {
    ddr_apply(dev, preset::PAD_137_OFF);
    return SYSAPI_OK;
  }
  ddr_apply(dev, preset::PAD_137_ON);
  if (enable == 1) ddr_apply(dev, preset::LPDDRPAD4X);
  return SYSAPI_OK;
}

// Unlike ddr_set_lpddrpad4x, any nonzero `enable` gets the full sequence here, and the clear comes
// first even when switching off.
int32_t ddr_set_lpddr4x_ext(zelio_handle dev, uint32_t enable) {
  ddr_apply(dev, preset::PAD_CLEAR_8_16);
  if (enable == 0) {
    ddr_apply(dev, preset::PAD_137_OFF);
    return SYSAPI_OK;
  }
  ddr_apply(dev, preset::PAD_137_ON);
  ddr_apply(dev, preset::LPDDR4X_EXT);
  return SYSAPI_OK;
}

namespace {
// Writes whole registers, not fields, so earlier field settings in the listed registers are lost;
// apply field changes after the table. Each slice receives the same rows, and the flag picks the
// value column.
int32_t board_table(zelio_handle dev, bool table_b) {
  for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) {
    for (const auto& row : preset::BOARD_SLICE_TABLE) {
      zelio_reg_write(dev, regs::phy_slice(row.reg, k), table_b ? row.b : row.a);
    }
  }
  return SYSAPI_OK;
}
}  // namespace

int32_t ddr_phy_board_table_a(zelio_handle dev) { return board_table(dev, false); }
int32_t ddr_phy_board_table_b(zelio_handle dev) { return board_table(dev, true); }
int32_t ddr_phy_board_table_b2(zelio_handle dev) { return ddr_phy_board_table_b(dev); }

// Supplies eight equal entries so that whichever ones the accessor picks through the full mask
// carry the value.
int32_t ddr_write_all_copies(zelio_handle dev, DdrCopyField field, uint32_t value) {
  const uint32_t values[8] = {value, value, value, value, value, value, value, value};
  return field(dev, 1, values, ALL_COPIES);
}

int32_t ddr_pi_set_440(zelio_handle dev, uint32_t value) { return ddr_pi_write_field(dev, 440, 0, 1, value); }
int32_t ddr_pi_set_105(zelio_handle dev, uint32_t value) { return ddr_pi_write_field(dev, 105, 8, 1, value); }
// The three-bit value goes in first, and only then is bit 8 of the same register set.
int32_t ddr_pi_set_24(zelio_handle dev, uint32_t value) {
  ddr_pi_write_field(dev, 24, 0, 3, value);
  return ddr_pi_write_field(dev, 24, 8, 1, 1);
}

// The slice writers return SYSAPI_OK even when `enable` or `mask` selects no slice.
int32_t ddr_phy_slice_field_write_111(zelio_handle dev, uint32_t enable, const uint32_t* values, uint32_t mask) {
  return slice_write_then_read(dev, 111, 0, 1, enable, values, mask);
}
int32_t ddr_phy_slice_field_write_137(zelio_handle dev, uint32_t enable, const uint32_t* values, uint32_t mask) {
  return slice_write_then_read(dev, 137, 16, 16, enable, values, mask);
}

// The first flag takes priority over the second, and the NONE type applies when neither is 1.
int32_t ddr_select_memory_type(zelio_handle dev) {
  preset::MemoryType type = preset::MEMORY_TYPE_NONE;
  if (MEMORY_TYPE_FLAG_FIRST == 1) {
    type = preset::MEMORY_TYPE_FIRST;
  } else if (MEMORY_TYPE_FLAG_SECOND == 1) {
    type = preset::MEMORY_TYPE_SECOND;
  }
  // Read, replace the low bits, write back: PI 12 changes in bits 0-15, PI 13 and CTL 175 in bits
  // 0-7, and the upper bits keep their contents.
  ddr_pi_write(dev, 12, ddr_insert_bits(type.pi12, ddr_pi_read(dev, 12), 15, 0));
  ddr_pi_write(dev, 13, ddr_insert_bits(type.pi13, ddr_pi_read(dev, 13), 7, 0));
  return ddr_reg_write(dev, 175, ddr_insert_bits(type.ctl175, ddr_reg_read(dev, 175, 0), 7, 0), 0, 0);
}

int32_t ddr_ctl_set_lp_idle(zelio_handle dev, uint32_t pd_idle, uint32_t sr_idle_a, uint32_t sr_idle_b,
                            uint32_t sr_idle_c) {
  // Bit 8 of CTL 170 is cleared before the idle counts change. The first two counts hold 12 bits,
  // so 4096 would be stored as 0; the last two hold 8 bits.
  ddr_field_write(dev, regs::ctl(170), 8, 1, 0);
  ddr_field_write(dev, regs::ctl(164), 16, 12, pd_idle);
  ddr_field_write(dev, regs::ctl(165), 0, 12, sr_idle_a);
  ddr_field_write(dev, regs::ctl(165), 16, 8, sr_idle_b);
  ddr_field_write(dev, regs::ctl(165), 24, 8, sr_idle_c);
  for (uint32_t n : {170u, 164u, 165u}) zelio_reg_read(dev, regs::ctl(n));
  return SYSAPI_OK;
}

// Shares CTL 164 with ddr_ctl_set_lp_idle but uses bits 0-3 and 8-10, clear of the idle count in
// bits 16-27.
int32_t ddr_ctl_set_lp_enables(zelio_handle dev, uint32_t entry, uint32_t gate, uint32_t exit) {
  ddr_field_write(dev, regs::ctl(164), 0, 4, entry);
  ddr_field_write(dev, regs::ctl(164), 8, 3, gate);
  ddr_field_write(dev, regs::ctl(163), 24, 4, exit);
  for (uint32_t n : {163u, 164u}) zelio_reg_read(dev, regs::ctl(n));
  return SYSAPI_OK;
}

// Performs the register read and drops the value; ddr_ctl_get_lp_state is the call that hands the
// state back.
int32_t ddr_ctl_read_lp_state(zelio_handle dev) {
  zelio_reg_read(dev, regs::ctl(163));
  return SYSAPI_OK;
}

int32_t ddr_ctl_get_lp_state(zelio_handle dev, uint32_t* out_a, uint32_t* out_b) {
  // One read supplies both outputs, so they belong to the same moment: 0x00450300 gives 3 and
  // 0x45. Both pointers are written unconditionally and must be valid.
  const uint32_t value = zelio_reg_read(dev, regs::ctl(163));
  *out_a = (value >> 8) & 0x7Fu;
  *out_b = (value >> 16) & 0x7Fu;
  return SYSAPI_OK;
}
