/*
 * Turns register accesses of the slow blocks into a handshake over four host registers. A write
 * puts down the data and then the command, a read puts down the command and fetches the data after
 * the wait, and both wait for the same status. The helpers for single blocks only fill in the
 * block number and end in slp_reg_write or slp_reg_read, and slp_reg_poll repeats the read. Since
 * the four registers are shared, the steps of two accesses must not mix.
 */
#include "chip/SlpWindow.hpp"

namespace {

constexpr uint64_t WINDOW_COMMAND = 0x10004000;
constexpr uint64_t WINDOW_WRITE_DATA = 0x10004004;
constexpr uint64_t WINDOW_STATUS = 0x10004008;
constexpr uint64_t WINDOW_READ_DATA = 0x1000400C;
constexpr uint32_t WINDOW_WRITE = 0x10000;
constexpr uint32_t WINDOW_DONE = 1;

// The offset fills the low bits, bit 16 marks a write and the block takes bits 17 to 21. Block 5
// with offset 0x44 gives 0xA0044 for a read and 0xB0044 for a write. The offset is not masked, so
// its bits 16 to 21 must be clear; bit 31, which the xSPI offsets use, passes through.
constexpr uint32_t command_word(uint32_t offset, uint32_t block) { return offset | ((block & 0x1F) << 17); }

int32_t wait_window(zelio_handle dev) {
  return sysapi_poll_reg(dev, WINDOW_STATUS, WINDOW_DONE, 0xFFFFFFFF, SLP_POLL_COUNT);
}

}  // namespace

int32_t slp_check_block(uint32_t block) { return block < SLP_BLOCK_COUNT ? SYSAPI_OK : SYSAPI_BAD_ARG; }

int32_t slp_unit_block(uint32_t unit) {
  return unit + SLP_BLOCK_UNIT0 <= SLP_BLOCK_COUNT - 1 ? static_cast<int32_t>(unit + SLP_BLOCK_UNIT0) : SYSAPI_BAD_ARG;
}

int32_t slp_reg_write(zelio_handle dev, uint32_t offset, uint32_t value, uint32_t block) {
  if (slp_check_block(block) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  // The data must be in place first, because the command write starts the access.
  zelio_reg_write(dev, WINDOW_WRITE_DATA, value);
  zelio_reg_write(dev, WINDOW_COMMAND, command_word(offset, block) | WINDOW_WRITE);
  return wait_window(dev);
}

int32_t slp_reg_read(zelio_handle dev, uint32_t offset, uint32_t block, uint32_t* value) {
  if (slp_check_block(block) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, WINDOW_COMMAND, command_word(offset, block));
  // The code is kept while the data register is read, so after a failure the stored value need not
  // belong to this register.
  const int32_t rc = wait_window(dev);
  *value = zelio_reg_read(dev, WINDOW_READ_DATA);
  return rc;
}

int32_t slp_reg_poll(zelio_handle dev, uint32_t offset, uint32_t block, uint32_t expected, uint32_t mask,
                     int32_t count) {
  if (count < SYSAPI_POLL_NO_LIMIT) return SYSAPI_BAD_ARG;
  if (slp_check_block(block) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  int32_t failed = SYSAPI_OK;
  const int32_t rc = tvx::wox::zeldevice::sysapi::poll_until(
      [&] {
        uint32_t value = 0;
        // A failed access also ends the poll, by making the condition true. The poll itself then
        // reports success, which is why failed is looked at before rc below.
        failed = slp_reg_read(dev, offset, block, &value);
        // Only bits under the mask count: value 0x8004 against expected 0x8000 and mask 0x8000
        // leaves 4 after the XOR and 0 after the mask, a match.
        return failed != SYSAPI_OK || ((value ^ expected) & mask) == 0;
      },
      count);
  return failed != SYSAPI_OK ? failed : rc;
}

int32_t slp_i2c_reg_write(zelio_handle dev, uint32_t offset, uint32_t value) {
  return slp_reg_write(dev, offset, value, SLP_BLOCK_I2C);
}
int32_t slp_i2c_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value) {
  return slp_reg_read(dev, offset, SLP_BLOCK_I2C, value);
}
int32_t slp_rtc_reg_write(zelio_handle dev, uint32_t offset, uint32_t value) {
  slp_reg_write(dev, offset, value, SLP_BLOCK_RTC);
  return SYSAPI_OK;
}
int32_t slp_rtc_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value) {
  return slp_reg_read(dev, offset, SLP_BLOCK_RTC, value);
}
int32_t slp_uart_reg_write(zelio_handle dev, uint32_t offset, uint32_t value) {
  return slp_reg_write(dev, offset, value, SLP_BLOCK_UART);
}
int32_t slp_uart_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value) {
  return slp_reg_read(dev, offset, SLP_BLOCK_UART, value);
}
int32_t slp_blk4_reg_write(zelio_handle dev, uint32_t offset, uint32_t value) {
  return slp_reg_write(dev, offset, value, SLP_BLOCK_4);
}
int32_t slp_blk4_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value) {
  return slp_reg_read(dev, offset, SLP_BLOCK_4, value);
}
int32_t slp_xspi_reg_write(zelio_handle dev, uint32_t offset, uint32_t value) {
  return slp_reg_write(dev, offset, value, SLP_BLOCK_XSPI);
}
int32_t slp_xspi_reg_read(zelio_handle dev, uint32_t offset, uint32_t* value) {
  return slp_reg_read(dev, offset, SLP_BLOCK_XSPI, value);
}
int32_t slp_unit_reg_write(zelio_handle dev, uint32_t unit, uint32_t offset, uint32_t value) {
  const int32_t block = slp_unit_block(unit);
  // Block numbers are not negative, so a negative value here is the error code.
  if (block < 0) return block;
  return slp_reg_write(dev, offset, value, static_cast<uint32_t>(block));
}
int32_t slp_unit_reg_read(zelio_handle dev, uint32_t unit, uint32_t offset, uint32_t* value) {
  const int32_t block = slp_unit_block(unit);
  if (block < 0) return block;
  return slp_reg_read(dev, offset, static_cast<uint32_t>(block), value);
}
