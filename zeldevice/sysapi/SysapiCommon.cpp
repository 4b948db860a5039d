/*
 * Implements the shared register poll, the address window tests and the bit and field updates,
 * which read a register, change part of it and write it back.
 */
#include "sysapi/SysapiCommon.hpp"

int32_t sysapi_poll_reg(zelio_handle dev, uint64_t addr, uint32_t expected, uint32_t mask, int32_t count) {
  // XOR leaves ones where the bits differ and the mask drops the rest: a read of 5 with expected 1
  // and mask 1 matches.
  return tvx::wox::zeldevice::sysapi::poll_until(
      [&] { return ((zelio_reg_read(dev, addr) ^ expected) & mask) == 0; }, count);
}

int32_t sysapi_in_sram_window(uint64_t addr) {
  // The two ranges touch, so together they cover 0x11000000..0x117FFFFF.
  const bool in = (addr >= 0x11000000ull && addr <= 0x116FFFFFull) || (addr >= 0x11700000ull && addr <= 0x117FFFFFull);
  return in ? SYSAPI_OK : SYSAPI_FAIL;
}

int32_t sysapi_in_l2_window(uint64_t addr) {
  return addr >= 0x12000000ull && addr <= 0x127FFFFFull ? SYSAPI_OK : SYSAPI_FAIL;
}

int32_t sysapi_in_ddr_window(uint64_t addr) {
  return addr >= 0x80000000ull && addr <= 0x47FFFFFFFull ? SYSAPI_OK : SYSAPI_FAIL;
}

namespace tvx::wox::zeldevice::sysapi {

void update_field(zelio_handle dev, uint32_t addr, RegField field, uint32_t value) {
  zelio_reg_write(dev, addr, field.replace(zelio_reg_read(dev, addr), value));
}

void set_bits(zelio_handle dev, uint32_t addr, uint32_t mask) {
  zelio_reg_write(dev, addr, zelio_reg_read(dev, addr) | mask);
}

void clear_bits(zelio_handle dev, uint32_t addr, uint32_t mask) {
  zelio_reg_write(dev, addr, zelio_reg_read(dev, addr) & ~mask);
}

void write_bit(zelio_handle dev, uint32_t addr, uint32_t bit, uint32_t value) {
  // The bit must be 0..31, as a larger shift is undefined; callers check this.
  const uint32_t mask = uint32_t{1} << bit;
  if (value != 0) {
    set_bits(dev, addr, mask);
  } else {
    clear_bits(dev, addr, mask);
  }
}

}  // namespace tvx::wox::zeldevice::sysapi
