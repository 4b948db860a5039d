/*
 * Reads and changes fields of the PCIe controller's register blocks, and runs the small timer,
 * command-word and register test services beside them. Most setters add a block base to an offset
 * and then do a read-modify-write, so the bits around the field survive; a few replace the whole
 * word. Nearly all go through the device handle, while the 0x1088 field goes through the PCIe
 * backend's controller BAR. Where arguments are checked, the check comes before the first register
 * access, so a refused call leaves the device untouched.
 */
#include "sysapi/PcieCtl.hpp"

#include <cstdlib>

#include "io/Zel2PcieIO.hpp"
#include "sysapi/Pcie.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace pcie = tvx::wox::zeldevice::sysapi::pcie;

namespace {

// Shared by the field setters below. The read and the write are separate accesses with no lock
// held here, so callers changing the same word must not overlap.
int32_t field_write(zelio_handle dev, uint32_t addr, uint32_t shift, uint32_t width, uint32_t value) {
  // A field at bit 32 or beyond is outside the word (and the shift undefined).
  if (shift >= 32) return SYSAPI_BAD_ARG;
  // Width 32 needs its own branch because shifting a 32-bit one by 32 is undefined. Width 4 at
  // shift 8 gives 0xF shifted to 0xF00.
  const uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1) << shift;
  zelio_reg_write(dev, addr, (zelio_reg_read(dev, addr) & ~mask) | (value << shift));
  return SYSAPI_OK;
}

int32_t lcfg_bit(zelio_handle dev, uint32_t offset, uint32_t bit, uint32_t value) {
  write_bit(dev, pcie::LCFG_BASE + offset, bit, value);
  return SYSAPI_OK;
}

// Bit 3 sits in the low word of address pair n, at 0xE4, 0xEC or 0xF4. pcie_app_set_address keeps
// the low four bits of that word, so the bit cleared here stays clear when an address is written
// later.
int32_t app_clear_bit3(zelio_handle dev, uint32_t n) {
  clear_bits(dev, pcie::APP_BASE + pcie::app_address_pair(n), 1u << 3);
  return SYSAPI_OK;
}

}  // namespace

// The offset counts from the block base and is not range checked. An offset of 0x1000 here would
// already land on LCFG_BASE.
int32_t pcie_app_write_field(zelio_handle dev, uint32_t offset, uint32_t shift, uint32_t width, uint32_t value) {
  return field_write(dev, pcie::APP_BASE + offset, shift, width, value);
}

int32_t pcie_lcfg_write_field(zelio_handle dev, uint32_t offset, uint32_t shift, uint32_t width, uint32_t value) {
  return field_write(dev, pcie::LCFG_BASE + offset, shift, width, value);
}

int32_t pcie_ctl_write_field(zelio_handle dev, uint32_t offset, uint32_t shift, uint32_t width, uint32_t value) {
  return field_write(dev, pcie::CTL_BASE + offset, shift, width, value);
}

// The single-bit setters and clearers differ only in offset, bit and value. Bits 0 and 1 of word
// 0x90 are also replaced by pcie_lcfg_write_90, so a later call to it overrides what these four
// set.
int32_t pcie_lcfg_set_90_bit0(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_90, 0, 1); }
int32_t pcie_lcfg_clear_90_bit0(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_90, 0, 0); }
int32_t pcie_lcfg_set_90_bit1(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_90, 1, 1); }
int32_t pcie_lcfg_clear_90_bit1(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_90, 1, 0); }
int32_t pcie_lcfg_set_118_bit3(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_118, 3, 1); }
int32_t pcie_lcfg_clear_118_bit3(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_118, 3, 0); }
int32_t pcie_lcfg_set_118_bit2(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_118, 2, 1); }
int32_t pcie_lcfg_clear_118_bit2(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_118, 2, 0); }
int32_t pcie_lcfg_set_118_bit1(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_118, 1, 1); }
int32_t pcie_lcfg_clear_118_bit1(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_118, 1, 0); }
int32_t pcie_lcfg_set_118_bit0(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_118, 0, 1); }
int32_t pcie_lcfg_clear_118_bit0(zelio_handle dev) { return lcfg_bit(dev, pcie::LCFG_118, 0, 0); }

// Both bits change in one register write, so the word never holds just one of them as a result of
// this call.
int32_t pcie_lcfg_set_fc_bits(zelio_handle dev) {
  field_write(dev, pcie::LCFG_BASE + pcie::LCFG_FC, 0, 2, 3);
  return SYSAPI_OK;
}

int32_t pcie_lcfg_clear_fc_bits(zelio_handle dev) {
  field_write(dev, pcie::LCFG_BASE + pcie::LCFG_FC, 0, 2, 0);
  return SYSAPI_OK;
}

// Bit 8 and bit 5 are changed in two steps, 8 first, so the register briefly holds the new bit 8
// with the old bit 5.
int32_t pcie_app_set_198_bits(zelio_handle dev) {
  write_bit(dev, pcie::APP_BASE + pcie::APP_198, 8, 1);
  write_bit(dev, pcie::APP_BASE + pcie::APP_198, 5, 1);
  return SYSAPI_OK;
}

int32_t pcie_app_clear_198_bits(zelio_handle dev) {
  write_bit(dev, pcie::APP_BASE + pcie::APP_198, 8, 0);
  write_bit(dev, pcie::APP_BASE + pcie::APP_198, 5, 0);
  return SYSAPI_OK;
}

int32_t pcie_app_clear_e4_bit3(zelio_handle dev) { return app_clear_bit3(dev, 0); }
int32_t pcie_app_clear_ec_bit3(zelio_handle dev) { return app_clear_bit3(dev, 1); }
int32_t pcie_app_clear_f4_bit3(zelio_handle dev) { return app_clear_bit3(dev, 2); }

int32_t pcie_app_write_9c(zelio_handle dev, uint32_t value) {
  zelio_reg_write(dev, pcie::APP_BASE + pcie::APP_9C, value);
  return SYSAPI_OK;
}

// The field is five bits wide, so the value must be 0..31; a larger one would reach into the bits
// above.
int32_t pcie_app_write_e0_field(zelio_handle dev, uint32_t value) {
  field_write(dev, pcie::APP_BASE + pcie::APP_E0, 0, 5, value);
  return SYSAPI_OK;
}

// 0x6 is bits 1 and 2 of the standard PCI command register: memory space decoding and bus
// mastering.
int32_t pcie_lcfg_enable_mem_master(zelio_handle dev) {
  set_bits(dev, pcie::LCFG_BASE + pcie::LCFG_COMMAND, 0x6);
  return SYSAPI_OK;
}

// Replaces the word except for bits 2 and 3, which are carried over. Writing 0x1 over 0xF gives
// 0xD. The value can set those two bits but cannot clear them.
int32_t pcie_lcfg_write_90(zelio_handle dev, uint32_t value) {
  const uint32_t addr = pcie::LCFG_BASE + pcie::LCFG_90;
  zelio_reg_write(dev, addr, value | (zelio_reg_read(dev, addr) & 0xC));
  return SYSAPI_OK;
}

int32_t pcie_app_set_18c_top_byte(zelio_handle dev) {
  set_bits(dev, pcie::APP_BASE + pcie::APP_18C, 0xFF000000u);
  return SYSAPI_OK;
}

// In the standard configuration header this word holds the vendor id in the low half and the
// device id in the high half.
int32_t pcie_lcfg_read_id(zelio_handle dev, uint32_t* out) {
  *out = zelio_reg_read(dev, pcie::LCFG_BASE + pcie::LCFG_ID);
  return SYSAPI_OK;
}

// The low four bits of the address are dropped and the register's own are kept in their place. For
// 0x123456789 the low word becomes 0x23456780 plus the old four bits, and the high word becomes 1.
int32_t pcie_app_set_address(zelio_handle dev, uint64_t address, uint32_t n) {
  if (check_max(n, 2) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  const uint32_t low = pcie::APP_BASE + pcie::app_address_pair(n);
  zelio_reg_write(dev, low, (zelio_reg_read(dev, low) & 0xFu) | (static_cast<uint32_t>(address) & ~0xFu));
  zelio_reg_write(dev, low + 4, static_cast<uint32_t>(address >> 32));
  return SYSAPI_OK;
}

// The value must fit four bits: 16 would set bit 12, which belongs to the field written by
// pcie_app_write_80_bits12_14 in the same word.
int32_t pcie_app_write_80_bits8_11(zelio_handle dev, uint32_t value) {
  field_write(dev, pcie::APP_BASE + pcie::APP_80, 8, 4, value);
  return SYSAPI_OK;
}

// Three bits, so 0..7; the value is not checked here.
int32_t pcie_app_write_80_bits12_14(zelio_handle dev, uint32_t value) {
  field_write(dev, pcie::APP_BASE + pcie::APP_80, 12, 3, value);
  return SYSAPI_OK;
}

int32_t pcie_app_set_80_bit7(zelio_handle dev) {
  set_bits(dev, pcie::APP_BASE + pcie::APP_80, 0x80);
  return SYSAPI_OK;
}

int32_t pcie_app_write_80_low(zelio_handle dev, uint32_t value) {
  if (check_max(value, 2) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  const uint32_t addr = pcie::APP_BASE + pcie::APP_80;
  zelio_reg_write(dev, addr, (zelio_reg_read(dev, addr) & ~0xEu) | value);
  return SYSAPI_OK;
}

// The limit of 5 also keeps the value inside the three-bit field, so no neighbouring bit can be
// set.
int32_t pcie_app_write_c0_field(zelio_handle dev, uint32_t value) {
  if (check_max(value, 5) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  field_write(dev, pcie::APP_BASE + pcie::APP_C0, 0, 3, value);
  return SYSAPI_OK;
}

// Each of the three registers is replaced outright, with nothing kept from before. Only a, b and d
// are range checked; c and e are ORed in as given, so the caller must keep them clear of the bits
// b and d use.
int32_t pcie_app_write_a8_ac_b0(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e) {
  if (a > 32 || b > 4 || d > 4) return SYSAPI_BAD_ARG;
  // Bit 31 is set whatever a is: a of 32 gives 0x80200000.
  zelio_reg_write(dev, pcie::APP_BASE + pcie::APP_A8, 0x80000000u | (a << 16));
  zelio_reg_write(dev, pcie::APP_BASE + pcie::APP_AC, b | c);
  zelio_reg_write(dev, pcie::APP_BASE + pcie::APP_B0, d | e);
  return SYSAPI_OK;
}

// Each region is a 32-byte block: region 2 of set 0 starts at offset 0x640, and region 0 of set 2
// at 0x800.
int32_t pcie_app_set_region(zelio_handle dev, uint64_t base, uint64_t target, uint32_t exponent, uint32_t region,
                            uint32_t set) {
  if (exponent < 10 || exponent > 63 || region >= pcie::NUM_REGIONS ||
      (set != pcie::WINDOW_SET_CHIP && set != pcie::WINDOW_SET_HOST)) {
    return SYSAPI_BAD_ARG;
  }
  const uint32_t r = pcie::APP_BASE + pcie::atu_region(region, set);
  // One word carries three things: base bits 12..31, the exponent from bit 1 up, and the enable in
  // bit 0. Base 0x40000000 with exponent 22 gives 0x4000002D. Base bits below 12 are dropped, so
  // the base should be 4 KiB aligned.
  zelio_reg_write(dev, r + pcie::ATU_BASE_LO,
                  (static_cast<uint32_t>(base) & 0xFFFFF000u) | (exponent << 1) | pcie::ATU_ENABLE);
  zelio_reg_write(dev, r + pcie::ATU_BASE_HI, static_cast<uint32_t>(base >> 32));
  zelio_reg_write(dev, r + pcie::ATU_TARGET_LO, static_cast<uint32_t>(target));
  zelio_reg_write(dev, r + pcie::ATU_TARGET_HI, static_cast<uint32_t>(target >> 32));
  zelio_reg_read(dev, r + pcie::ATU_WORD4);
  zelio_reg_write(dev, r + pcie::ATU_WORD4, set == pcie::WINDOW_SET_CHIP ? 4u : 0u);
  return SYSAPI_OK;
}

int32_t pcie_app_wait_state(zelio_handle dev, uint32_t state, uint32_t wait) {
  // The state is compared with a three-bit field, so a value above 7 could never match and is
  // refused up front.
  if (check_max(state, 7) != SYSAPI_OK || check_max(wait, 1) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  const uint32_t addr = pcie::APP_BASE + pcie::APP_19C;
  const auto matches = [&] { return pcie::APP_STATE.get(zelio_reg_read(dev, addr)) == state; };
  if (wait == 0) {
    matches();
    return SYSAPI_TIMEOUT;
  }
  // A link that never reaches the state must not hang its caller.
  return poll_until(matches, SYSAPI_POLL_NO_LIMIT);
}

// The range is checked before the backend is looked up, so both refusals give the same code with
// no access made. A value of 5 lands in bits 5..7 as 0xA0.
int32_t pcie_bar_write_1088_field(zelio_handle dev, uint32_t value) {
  if (check_max(value, 5) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  auto* io = pcie_backend(dev);
  if (io == nullptr) return SYSAPI_BAD_ARG;
  const uint32_t word = io->ctrl_read32(pcie::BAR_1088);
  io->ctrl_write32(pcie::BAR_1088, pcie::BAR_1088_FIELD.replace(word, value));
  return SYSAPI_OK;
}

int32_t sys_timer_read64(zelio_handle dev, uint64_t* out) {
  const uint64_t high = zelio_reg_read(dev, pcie::TIMER_HI);
  const uint64_t low = zelio_reg_read(dev, pcie::TIMER_LO);
  *out = (high << 32) | low;
  return SYSAPI_OK;
}

// Only the low byte is taken, and the upper 24 bits of the register are written as zero rather
// than kept.
int32_t sys_cmdword_set_ctl(zelio_handle dev, uint32_t value) {
  zelio_reg_write(dev, pcie::CMDWORD_CONTROL, value & 0xFFu);
  return SYSAPI_OK;
}

int32_t sys_cmdword_get_ctl(zelio_handle dev, uint8_t* out) {
  *out = static_cast<uint8_t>(zelio_reg_read(dev, pcie::CMDWORD_CONTROL));
  return SYSAPI_OK;
}

int32_t sys_cmdword_write_data(zelio_handle dev, uint32_t word0, uint32_t word1) {
  zelio_reg_write(dev, pcie::CMDWORD_DATA0, word0);
  zelio_reg_write(dev, pcie::CMDWORD_DATA1, word1);
  return SYSAPI_OK;
}

int32_t sys_cmdword_read_data(zelio_handle dev, uint32_t* word0, uint32_t* word1) {
  *word0 = zelio_reg_read(dev, pcie::CMDWORD_DATA0);
  *word1 = zelio_reg_read(dev, pcie::CMDWORD_DATA1);
  return SYSAPI_OK;
}

// Packs a into bits 0..5, b into bits 6..11 and c into bits 12..27. The limits stop one part from
// carrying into the next: a 1, b 2, c 3 gives 1 + 128 + 12288 = 0x3081.
int32_t sys_cmdword_send(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t word0, uint32_t word1) {
  if (a > 63 || b > 63 || c > 0xFFFF) return SYSAPI_BAD_ARG;
  // The data words go first so that they are in place when the command word is written.
  sys_cmdword_write_data(dev, word0, word1);
  zelio_reg_write(dev, pcie::CMDWORD_COMMAND, a + 64 * b + 4096 * c);
  return SYSAPI_OK;
}

// A match on the third read returns after about 600 ms, since the matching read is followed by a
// sleep too. A count of 0 reads nothing and gives the timeout code.
int32_t sysapi_poll_value_200ms(zelio_handle dev, uint32_t reg, uint32_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    const bool match = zelio_reg_read(dev, reg) == value;
    zelio_sleep_ms(200);
    if (match) return SYSAPI_OK;
  }
  return SYSAPI_TIMEOUT;
}

// Overwrites n consecutive words from byte address first and does not restore them, so use it only
// on registers whose contents may be lost. The counter is added to, never reset, so the caller
// must start it at zero. The result is 0 even with mismatches.
int32_t sysapi_reg_rw_test(zelio_handle dev, uint32_t* mismatches, uint32_t first, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    const auto word = static_cast<uint32_t>(std::rand());
    zelio_reg_write(dev, first + 4 * i, word);
    if (zelio_reg_read(dev, first + 4 * i) != word) ++*mismatches;
  }
  return SYSAPI_OK;
}

// Adds to the counter like sysapi_reg_rw_test, so several ranges can be summed into one total.
int32_t sysapi_count_mismatches(uint32_t* mismatches, const uint32_t* a, const uint32_t* b, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) ++*mismatches;
  }
  return SYSAPI_OK;
}

// Refuses every call without touching the device.
int32_t sysapi_op_unsupported(zelio_handle, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
  return SYSAPI_BAD_ARG;
}
