/*
 * Gives each named DDR field a setter that writes the caller's values into the chosen copies. Most
 * public functions only pair a descriptor from DdrFieldRegisters.hpp with one of three helpers,
 * for slice fields, PI sets and single fields; the address-slice and block writers further down
 * name their registers directly. Where a setter takes `write`, bit 0 of it must be set or nothing
 * is accessed. Field updates read the register and write it back, so two callers updating fields
 * of one register at the same time can lose a change. The setters return SYSAPI_OK whether or not
 * they wrote, so the result does not tell whether a register changed.
 */
#include "sysapi/DdrFields.hpp"

#include "sysapi/DdrCtl.hpp"
#include "sysapi/DdrFieldRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::ddr;

namespace {

// Bit k of mask selects data slice k, and the value for it is values[k], by slice number and not
// by position among the selected ones. With write = 1 and mask = 0x05 for register 14, values[0]
// goes to register 14 and values[2] to register 526, while values[1] is not read. The array must
// therefore reach up to the highest selected slice. Mask bits above the last slice are ignored.
int32_t write_slices(zelio_handle dev, regs::SliceField f, uint32_t write, const uint32_t* values, uint32_t mask) {
  // Only bit 0 counts: 1 and 3 write, 0 and 2 do not. On this early return neither values nor the
  // device is touched.
  if ((write & 1u) == 0) return SYSAPI_OK;
  for (uint32_t k = 0; k < regs::NUM_DATA_SLICES; ++k) {
    if ((mask >> k) & 1u) ddr_field_write(dev, regs::phy_slice(f.reg, k), f.shift, f.width, values[k]);
  }
  return SYSAPI_OK;
}

// Works as write_slices does, but takes the place of each copy from the descriptor instead of a
// stride. N comes from the descriptor type, so a set of three looks at mask bits 0 to 2 and a set
// of eight at bits 0 to 7.
template <size_t N>
int32_t write_set(zelio_handle dev, const regs::SetField<N>& f, uint32_t write, const uint32_t* values, uint32_t mask) {
  if ((write & 1u) == 0) return SYSAPI_OK;
  for (uint32_t i = 0; i < N; ++i) {
    // Each selected copy is a masked update of its own, even when several copies share one
    // register. For PI_SET3_177_0 a mask of 0x7 updates PI 177 three times.
    if ((mask >> i) & 1u) ddr_field_write(dev, regs::pi(f.entries[i].reg), f.entries[i].shift, f.width, values[i]);
  }
  return SYSAPI_OK;
}

// There is one copy and so no mask. The pointer is read only when bit 0 of write is set; until
// then it is not used.
int32_t write_single(zelio_handle dev, regs::SingleField f, uint32_t write, const uint32_t* value) {
  if ((write & 1u) != 0) ddr_field_write(dev, regs::reg_addr(f.block, f.reg), f.shift, f.width, *value);
  return SYSAPI_OK;
}

// Two copies of one field in the two address slices.
int32_t write_addr_pair(zelio_handle dev, uint32_t shift, uint32_t width, uint32_t write, const uint32_t* values,
                        uint32_t selector) {
  if ((write & 1u) == 0) return SYSAPI_OK;
  // The selector bits and the values stay paired: selector 2 writes values[1] to PHY 2344 and does
  // not use values[0]. The two registers are 256 apart, and a selector of 0 or with only higher
  // bits set writes nothing.
  if (selector & 1u) ddr_field_write(dev, regs::phy(2088), shift, width, values[0]);
  if (selector & 2u) ddr_field_write(dev, regs::phy(2344), shift, width, values[1]);
  return SYSAPI_OK;
}

// Expects on to be 0 or 1, since it is both written directly and multiplied by 3. It goes through
// the public setters with write = 1 and full masks, so every copy of each field gets the same
// setting.
int32_t train_group(zelio_handle dev, uint32_t on) {
  const uint32_t ones[8] = {on, on, on, on, on, on, on, on};
  // The slice field at register 82 is two bits wide, so 3 sets both bits when on is 1; when on is
  // 0 the product is 0 and both are cleared.
  const uint32_t threes[8] = {3 * on, 3 * on, 3 * on, 3 * on, 3 * on, 3 * on, 3 * on, 3 * on};
  // The sets have three copies, so only the first three entries of ones are read. These four sets
  // are 2-bit fields and get the value 1, the same as COMMON_SETTINGS gives them; applying that
  // list after a disable would turn them on again.
  ddr_pi_set3_177_0(dev, 1, ones, 0x7);
  ddr_pi_set3_166_24(dev, 1, ones, 0x7);
  ddr_pi_set3_166_16(dev, 1, ones, 0x7);
  ddr_pi_set3_204_8(dev, 1, ones, 0x7);
  // A 3-bit field that receives 0 or 1, so its two upper bits end up clear either way.
  ddr_pi_82_8(dev, 1, &on);
  ddr_phy_slice_82_8(dev, 1, threes, 0xFF);
  ddr_pi_68_8(dev, 1, &on);
  ddr_pi_72_24(dev, 1, &on);
  return SYSAPI_OK;
}

}  // namespace

// Bits 0 to 15 of register 97. The 97_16 setter covers bits 16 to 27 of the same register, so the
// two can be called in either order.
int32_t ddr_phy_slice_97_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_97_0, write, values, mask);
}
int32_t ddr_phy_slice_14_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_14_0, write, values, mask);
}
// Bits 8 and 9 of register 82, beside the DQ vref stop value in bits 0 to 6. The training group
// writes this field in all slices, which replaces a value set here earlier.
int32_t ddr_phy_slice_82_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_82_8, write, values, mask);
}
int32_t ddr_phy_slice_97_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_97_16, write, values, mask);
}
// Accepts seven bits, 0 to 127, for each slice. Start and stop are written by separate calls and
// nothing here compares them, so keeping start and stop consistent is up to the caller.
int32_t ddr_phy_dq_vref_start(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_DQ_VREF_START, write, values, mask);
}
int32_t ddr_phy_dq_vref_stop(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_DQ_VREF_STOP, write, values, mask);
}
// Shares register 88 with the 88_0 and 88_8 setters, which write bits 0 to 4 and 8 to 12; this one
// writes bits 16 to 22.
int32_t ddr_phy_slice_88_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_88_16, write, values, mask);
}
int32_t ddr_phy_slice_93_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_93_16, write, values, mask);
}
int32_t ddr_phy_slice_80_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_80_24, write, values, mask);
}
int32_t ddr_phy_slice_81_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_81_0, write, values, mask);
}
// Register 80 is split between three setters: this one has bits 0 to 2, 80_8 has bits 8 to 23 and
// 80_24 has bits 24 to 26. Changing all three takes three updates in each slice.
int32_t ddr_phy_slice_80_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_80_0, write, values, mask);
}
int32_t ddr_phy_slice_80_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_80_8, write, values, mask);
}
// Bits 16 to 23 of register 103; the next setter has the four bits directly above, 24 to 27. A
// value meant to span both has to be split by the caller.
int32_t ddr_phy_slice_103_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_103_16, write, values, mask);
}
int32_t ddr_phy_slice_103_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_103_24, write, values, mask);
}
// Bits 0 to 3 of register 31. The other field in this register, at bit 16, has its setter further
// down, among the 5-bit fields.
int32_t ddr_phy_slice_31_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_31_0, write, values, mask);
}
int32_t ddr_phy_slice_104_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_104_0, write, values, mask);
}
int32_t ddr_phy_slice_30_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_30_24, write, values, mask);
}
// Ten bits at bit 16 of register 119, whose low half holds the write DM delay.
int32_t ddr_phy_slice_119_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_119_16, write, values, mask);
}
// The lowest of three fields in register 106: bits 0 to 7 here, 8 to 11 in 106_8 and 16 to 24 in
// 106_16.
int32_t ddr_phy_slice_106_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_106_0, write, values, mask);
}
int32_t ddr_phy_slice_106_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_106_8, write, values, mask);
}
int32_t ddr_phy_slice_133_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_133_0, write, values, mask);
}
// Eleven bits, 0 to 2047, at the bottom of register 35; 35_16 sets the four bits from bit 16.
int32_t ddr_phy_slice_35_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_35_0, write, values, mask);
}
int32_t ddr_phy_slice_34_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_34_16, write, values, mask);
}
int32_t ddr_phy_slice_35_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_35_16, write, values, mask);
}
int32_t ddr_phy_slice_34_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_34_8, write, values, mask);
}
// Bits 16 to 19 of register 36, which lie inside the range of the 36_8 setter. Call this one after
// 36_8 if both are used, or its value is replaced.
int32_t ddr_phy_slice_36_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_36_16, write, values, mask);
}
int32_t ddr_phy_slice_106_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_106_16, write, values, mask);
}
// Sixteen bits from bit 8, so a value of 0x0305 puts 0x05 in bits 8 to 15 and 0x03 in bits 16 to
// 23. It also replaces the fields that SLICE_DEFAULTS sets at bits 8 and 16 of this register.
int32_t ddr_phy_slice_36_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_36_8, write, values, mask);
}
// First of the write-delay setters, one for each DQ lane plus DM, with 11-bit values. The values
// array runs over slices and not over lanes, so giving all eight lanes of one slice their delays
// takes eight calls.
int32_t ddr_phy_wrdq0_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDQ0_DELAY, write, values, mask);
}
// Upper half of register 115; the DQ0 delay in the lower half is kept by the masked update.
int32_t ddr_phy_wrdq1_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDQ1_DELAY, write, values, mask);
}
int32_t ddr_phy_wrdq2_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDQ2_DELAY, write, values, mask);
}
int32_t ddr_phy_wrdq3_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDQ3_DELAY, write, values, mask);
}
int32_t ddr_phy_wrdq4_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDQ4_DELAY, write, values, mask);
}
int32_t ddr_phy_wrdq5_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDQ5_DELAY, write, values, mask);
}
int32_t ddr_phy_wrdq6_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDQ6_DELAY, write, values, mask);
}
int32_t ddr_phy_wrdq7_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDQ7_DELAY, write, values, mask);
}
// Completes the write delays with the DM lane, in the low half of register 119.
int32_t ddr_phy_wrdm_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_WRDM_DELAY, write, values, mask);
}
int32_t ddr_phy_slice_107_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_107_8, write, values, mask);
}
int32_t ddr_phy_slice_108_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_108_0, write, values, mask);
}
// One of four fields in register 32. They start at bits 0, 8, 16 and 24 and are 6, 4, 2 and 5 bits
// wide, so this one takes values 0 to 3.
int32_t ddr_phy_slice_32_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_32_16, write, values, mask);
}
int32_t ddr_phy_slice_32_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_32_8, write, values, mask);
}
int32_t ddr_phy_slice_32_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_32_0, write, values, mask);
}
int32_t ddr_phy_slice_134_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_134_0, write, values, mask);
}
// Ten bits at bit 16 of register 129, above the read DM fall delay in bits 0 to 9.
int32_t ddr_phy_slice_129_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_129_16, write, values, mask);
}
int32_t ddr_phy_slice_130_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_130_0, write, values, mask);
}
// First of the read-delay setters, which take 10-bit values, 0 to 1023. Rise and fall are separate
// fields with separate setters, so moving both edges of a lane needs two calls. This lane starts
// at bit 8 and not bit 16, so its value covers bits 8 to 17 of register 120.
int32_t ddr_phy_rddqs_dq0_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ0_RISE_DELAY, write, values, mask);
}
// Shares register 121 with the DQ0 fall delay, so two different lanes meet in one register. A
// plain write of the whole register here would destroy the other lane's value.
int32_t ddr_phy_rddqs_dq1_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ1_RISE_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq2_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ2_RISE_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq3_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ3_RISE_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq4_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ4_RISE_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq5_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ5_RISE_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq6_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ6_RISE_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq7_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ7_RISE_DELAY, write, values, mask);
}
// Starts the fall delays, each at bit 0. This one is in register 121, one above the register of
// the DQ0 rise delay.
int32_t ddr_phy_rddqs_dq0_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ0_FALL_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq1_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ1_FALL_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq2_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ2_FALL_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq3_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ3_FALL_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq4_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ4_FALL_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq5_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ5_FALL_DELAY, write, values, mask);
}
int32_t ddr_phy_rddqs_dq6_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ6_FALL_DELAY, write, values, mask);
}
// Low half of register 128, whose upper half is the DM rise delay.
int32_t ddr_phy_rddqs_dq7_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DQ7_FALL_DELAY, write, values, mask);
}
// Registers 89 bits 0 to 9 here and bits 16 to 25 in the next setter are independent, so either
// can be changed alone.
int32_t ddr_phy_slice_89_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_89_0, write, values, mask);
}
int32_t ddr_phy_slice_89_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_89_16, write, values, mask);
}
int32_t ddr_phy_rddqs_dm_rise_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DM_RISE_DELAY, write, values, mask);
}
// The last read delay, in register 129 next to the field of the 129_16 setter.
int32_t ddr_phy_rddqs_dm_fall_delay(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_RDDQS_DM_FALL_DELAY, write, values, mask);
}
int32_t ddr_phy_slice_32_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_32_24, write, values, mask);
}
// Starts a run of 5-bit fields, values 0 to 31, one in each byte up to register 88 bit 8. Each
// byte has its own setter, so filling register 86 takes four calls and four updates per slice.
int32_t ddr_phy_slice_85_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_85_16, write, values, mask);
}
int32_t ddr_phy_slice_85_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_85_24, write, values, mask);
}
int32_t ddr_phy_slice_86_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_86_0, write, values, mask);
}
int32_t ddr_phy_slice_86_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_86_8, write, values, mask);
}
int32_t ddr_phy_slice_86_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_86_16, write, values, mask);
}
int32_t ddr_phy_slice_86_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_86_24, write, values, mask);
}
int32_t ddr_phy_slice_87_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_87_0, write, values, mask);
}
// Lies outside the run around it: six bits at bit 16 of register 31, values 0 to 63.
int32_t ddr_phy_slice_31_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_31_16, write, values, mask);
}
int32_t ddr_phy_slice_87_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_87_8, write, values, mask);
}
int32_t ddr_phy_slice_87_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_87_16, write, values, mask);
}
int32_t ddr_phy_slice_87_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_87_24, write, values, mask);
}
int32_t ddr_phy_slice_94_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_94_0, write, values, mask);
}
int32_t ddr_phy_slice_88_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_88_8, write, values, mask);
}
int32_t ddr_phy_slice_88_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_slices(dev, regs::PHY_SLICE_88_0, write, values, mask);
}
// Copy 2 is in PI 189 while copies 0 and 1 are in PI 188, so mask 0x4 leaves register 188 alone.
int32_t ddr_pi_set3_188_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET3_188_0, write, values, mask);
}
int32_t ddr_pi_set3_188_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET3_188_8, write, values, mask);
}
// Copies are three registers apart: 203, 206 and 209. Mask 0x2 updates PI 206 with values[1].
int32_t ddr_pi_set3_203_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET3_203_16, write, values, mask);
}
int32_t ddr_pi_set3_203_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET3_203_24, write, values, mask);
}
// All three copies are in PI 177, at bits 0, 8 and 16. This is the first of the sets switched by
// the training group.
int32_t ddr_pi_set3_177_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET3_177_0, write, values, mask);
}
// Copies are PI 166 bit 24, PI 167 bit 8 and PI 167 bit 24. The following setter has the fields in
// between, so a training change passes over both registers in each of the two calls.
int32_t ddr_pi_set3_166_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET3_166_24, write, values, mask);
}
int32_t ddr_pi_set3_166_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET3_166_16, write, values, mask);
}
int32_t ddr_pi_set3_204_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET3_204_8, write, values, mask);
}
// First of the eight-copy sets, with 8-bit values. Mask 0x0F reaches PI 338, 365, 392 and 419, and
// mask 0xF0 reaches PI 533, 541, 549 and 557; the second group still takes its data from values[4]
// to values[7].
int32_t ddr_pi_set8_338_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_338_0, write, values, mask);
}
// Copy 0 is PI 347 bits 0 to 7, but copy 4 is PI 535 bits 16 to 23, so the bit position in the
// name holds for the first four copies only.
int32_t ddr_pi_set8_347_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_347_0, write, values, mask);
}
int32_t ddr_pi_set8_356_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_356_0, write, values, mask);
}
int32_t ddr_pi_set8_338_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_338_16, write, values, mask);
}
int32_t ddr_pi_set8_347_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_347_16, write, values, mask);
}
int32_t ddr_pi_set8_356_16(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_356_16, write, values, mask);
}
int32_t ddr_pi_set8_339_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_339_0, write, values, mask);
}
// Copy 2 is bits 0 to 7 of PI 402, which include the 3-bit pi402 field of the board wiring.
// Writing this copy after a board preset replaces that field.
int32_t ddr_pi_set8_348_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_348_0, write, values, mask);
}
int32_t ddr_pi_set8_357_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_357_0, write, values, mask);
}
// Copies 4 to 7 use bit 24 once and then bit 16 three times; the descriptor handles this, and
// callers need only the copy number.
int32_t ddr_pi_set8_337_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_337_24, write, values, mask);
}
int32_t ddr_pi_set8_334_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_334_0, write, values, mask);
}
int32_t ddr_pi_set8_343_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_343_0, write, values, mask);
}
int32_t ddr_pi_set8_352_0(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_352_0, write, values, mask);
}
// Copies 0 to 3 are the top byte of their registers and copies 4 to 7 are at bit 8 of PI 535, 543,
// 551 and 559, registers that other sets of eight write as well.
int32_t ddr_pi_set8_346_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_346_24, write, values, mask);
}
int32_t ddr_pi_set8_355_24(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t mask) {
  return write_set(dev, regs::PI_SET8_355_24, write, values, mask);
}
int32_t ddr_phy_2669_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PHY_2669_0, write, value);
}
// Four bits at bit 16 of PI 68. The register also holds the one-bit field at bit 8, which the
// training group switches, and a four-bit field at bit 24.
int32_t ddr_pi_68_16(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_68_16, write, value);
}
int32_t ddr_pi_68_8(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_68_8, write, value);
}
int32_t ddr_pi_72_24(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_72_24, write, value);
}
int32_t ddr_pi_68_24(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_68_24, write, value);
}
int32_t ddr_pi_74_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_74_0, write, value);
}
int32_t ddr_pi_74_8(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_74_8, write, value);
}
// Three bits wide, though the training group only ever gives it 0 or 1.
int32_t ddr_pi_82_8(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_82_8, write, value);
}
// An 18-bit field, so values run up to 0x3FFFF.
int32_t ddr_phy_2665_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PHY_2665_0, write, value);
}
int32_t ddr_phy_2666_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PHY_2666_0, write, value);
}
int32_t ddr_phy_2704_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PHY_2704_0, write, value);
}
// Covers all 32 bits, so nothing of the old register value survives.
int32_t ddr_pi_13_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_13_0, write, value);
}
int32_t ddr_pi_12_8(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_12_8, write, value);
}
int32_t ddr_ctl_175_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::CTL_175_0, write, value);
}
// The value decides the new state of bit 0 of PI 0: `write` = 1 with a value of 0 clears it, while
// `write` = 0 leaves it as it was.
int32_t ddr_pi_start_set(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PI_START_SET, write, value);
}
// The same one-bit write for CTL 0; it does not touch the PI bit, so the two are set by separate
// calls in the order the caller chooses.
int32_t ddr_ctl_start_set(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::CTL_START_SET, write, value);
}
int32_t ddr_phy_2624_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PHY_2624_0, write, value);
}
int32_t ddr_phy_2626_8(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PHY_2626_8, write, value);
}
int32_t ddr_ctl_163_24(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::CTL_163_24, write, value);
}
int32_t ddr_ctl_161_16(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::CTL_161_16, write, value);
}
int32_t ddr_phy_2610_0(zelio_handle dev, uint32_t write, const uint32_t* value) {
  return write_single(dev, regs::PHY_2610_0, write, value);
}

// Six bits at the top of the register, 26 to 31. Here the last argument selects the two address
// slices and is not an eight-slice mask.
int32_t ddr_phy_2088_26(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t selector) {
  return write_addr_pair(dev, 26, 6, write, values, selector);
}
// Bits 8 to 10 of the same two registers. They overlap neither the 2088_26 field nor the low byte
// written by ddr_phy_addr_slice_set, so these calls can come in any order.
int32_t ddr_phy_2088_8(zelio_handle dev, uint32_t write, const uint32_t* values, uint32_t selector) {
  return write_addr_pair(dev, 8, 3, write, values, selector);
}

// Has no write flag: each call updates all four fields. The record must hold four words, the two
// one-bit values first and then the two 8-bit values, each pair ordered by address slice.
int32_t ddr_phy_addr_slice_set(zelio_handle dev, const uint32_t* record) {
  ddr_field_write(dev, regs::phy(2053), 0, 1, record[0]);
  ddr_field_write(dev, regs::phy(2309), 0, 1, record[1]);
  ddr_field_write(dev, regs::phy(2088), 0, 8, record[2]);
  ddr_field_write(dev, regs::phy(2344), 0, 8, record[3]);
  return SYSAPI_OK;
}

// Needs a record of 16 words. The registers are written whole, without a read first, so every bit
// of each word matters and nothing of the old contents is kept.
int32_t ddr_phy_2686_block(zelio_handle dev, uint32_t write, const uint32_t* record) {
  if ((write & 1u) == 0) return SYSAPI_OK;
  for (uint32_t i = 0; i < 8; ++i) zelio_reg_write(dev, regs::phy(2686 + i), record[i]);
  // The second half starts at 2696, not 2694, so registers 2694 and 2695 are left untouched. For i
  // = 1, record[9] goes to PHY 2697.
  for (uint32_t i = 0; i < 8; ++i) zelio_reg_write(dev, regs::phy(2696 + i), record[8 + i]);
  return SYSAPI_OK;
}

// Enable and disable run the same writes in the same order and differ only in the value. Disable
// writes zeros and does not bring back settings that were there before enable.
int32_t ddr_pi_train_group_enable(zelio_handle dev) { return train_group(dev, 1); }
int32_t ddr_pi_train_group_disable(zelio_handle dev) { return train_group(dev, 0); }
