// The I2C, UART, clock, unit and wrapper drivers against the emulated chip
// through the real PCIe backend.
#include <gtest/gtest.h>

#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "VirtualClock.hpp"
#include "chip/SlpPeripherals.hpp"

namespace {

using namespace tvx::wox::emulator;

// Block numbers, given as the first argument of block_reg and set_block_reg; the second is the
// register's byte offset in that block.
constexpr uint32_t I2C = 0, RTC = 1, UART = 2;

// Drives the C-style drivers through the backend's handle and then looks at the model's registers
// directly. The access log is cleared after init, so an empty log means that the driver itself
// touched nothing.
class Peripherals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.io->init(), 0);
    d.chip->clear_log();
  }
  SlowPeripheralModel& slow() { return d.chip->slow(); }
  zelio_handle dev() { return d.dev(); }

  ScopedVirtualClock clock_;
  EmulatedPcieDevice d;
};

TEST_F(Peripherals, ClockWritesInBcd) {
  ASSERT_EQ(slp_rtc_write_time(dev(), 23, 59, 59, 99), 0);
  // Two decimal digits fill each byte, hours at the top: 23, 59, 59 and 99 become 0x23, 0x59, 0x59
  // and 0x99.
  EXPECT_EQ(slow().block_reg(RTC, 8), 0x23595999u);
  ASSERT_EQ(slp_rtc_write_date(dev(), 20, 24, 12, 31, 6), 0);
  // Century, year and day fill a byte each, and the low byte is shared by month and weekday: month
  // 12 is 0x12, shifted left by 3 it is 0x90, and weekday 6 makes it 0x96.
  EXPECT_EQ(slow().block_reg(RTC, 12), 0x20243196u);
  ASSERT_EQ(slp_rtc_write_date(dev(), 10, 0, 0, 0, 0), 0);  // month and day 0 as they are
  EXPECT_EQ(slow().block_reg(RTC, 12), 0x10000000u);
  d.chip->clear_log();
  // Each row breaks one limit by the smallest step, so a wrong bound in the driver shows up as one
  // failing row.
  struct Bad {
    uint32_t h, m, s, c;
  } bad_times[] = {{24, 0, 0, 0}, {0, 60, 0, 0}, {0, 0, 60, 0}, {0, 0, 0, 100}};
  for (const auto& t : bad_times) EXPECT_EQ(slp_rtc_write_time(dev(), t.h, t.m, t.s, t.c), -3);
  struct BadDate {
    uint32_t century, year, month, day, weekday;
  } bad_dates[] = {{30, 0, 1, 1, 0}, {9, 0, 1, 1, 0}, {20, 100, 1, 1, 0}, {20, 0, 13, 1, 0},
                   {20, 0, 1, 32, 0}, {20, 0, 1, 1, 7}};
  for (const auto& b : bad_dates) EXPECT_EQ(slp_rtc_write_date(dev(), b.century, b.year, b.month, b.day, b.weekday), -3);
  // The log was emptied after the good writes, so this proves that the ranges are checked before
  // the first access to the chip.
  EXPECT_TRUE(d.chip->log().empty());
}

TEST_F(Peripherals, ClockReadsBack) {
  // Planted in the register without the driver's own encoder, so an error made alike in writing
  // and reading cannot hide here.
  slow().set_block_reg(RTC, 8, 0x12345678);
  uint32_t h, m, s, c;
  ASSERT_EQ(slp_rtc_get_time(dev(), &h, &m, &s, &c), 0);
  EXPECT_EQ(std::vector<uint32_t>({h, m, s, c}), (std::vector<uint32_t>{12, 34, 56, 78}));
  // The setter takes the date before the time, while the getter below returns the time before the
  // date; mixing up the two orders compiles without complaint.
  ASSERT_EQ(slp_rtc_set_date_time(dev(), 20, 26, 12, 27, 0, 19, 45, 30, 12), 0);
  uint32_t century, year, month, day, weekday;
  ASSERT_EQ(slp_rtc_get_date_time(dev(), &h, &m, &s, &c, &century, &year, &month, &day, &weekday), 0);
  EXPECT_EQ(std::vector<uint32_t>({century, year, month, day, weekday, h, m, s, c}),
            (std::vector<uint32_t>{20, 26, 12, 27, 0, 19, 45, 30, 12}));
  EXPECT_EQ(slow().block_reg(RTC, 0), 0u);  // control released after a valid set
  ASSERT_EQ(slp_rtc_get_date(dev(), &century, &year, &month, &day, &weekday), 0);
  EXPECT_EQ(day, 27u);
}

TEST_F(Peripherals, ClockThatStaysInvalidKeepsControl) {
  slow().set_rtc_invalid(true);
  // The same -3 that a value out of range gives, but here the values are good and the clock has
  // been touched: register 0 keeps its 3.
  EXPECT_EQ(slp_rtc_set_time(dev(), 1, 2, 3, 4), -3);
  EXPECT_EQ(slow().block_reg(RTC, 0), 3u);
  EXPECT_EQ(slp_rtc_set_date(dev(), 20, 1, 1, 1, 1), -3);
  slow().set_rtc_invalid(false);
  // Starts with register 0 still at 3 from the failed calls, which shows that a later set recovers
  // without a reset.
  EXPECT_EQ(slp_rtc_set_time(dev(), 1, 2, 3, 4), 0);
  EXPECT_EQ(slow().block_reg(RTC, 4), 1u);
}

TEST_F(Peripherals, UnitsReachBlock19AndNoFurther) {
  // Unit 13 is reached through block 19, the last block the window accepts; unit 14 is refused
  // before any access.
  ASSERT_EQ(slp_unit_configure(dev(), 13, 1, 0, 0, 1, 0, 0, 0, 1), 0);
  EXPECT_EQ(slow().block_reg(19, 0) & 0x3u, 0x3u);
  EXPECT_EQ(slow().block_reg(19, 4), 0x9200u | 1u | (1u << 2));
  d.chip->clear_log();
  EXPECT_EQ(slp_unit_configure(dev(), 14, 0, 0, 0, 0, 0, 0, 0, 0), -3);
  uint32_t value = 0;
  EXPECT_EQ(slp_unit_reg_read(dev(), 14, 0, &value), -3);
  EXPECT_TRUE(d.chip->log().empty());
}

TEST_F(Peripherals, UartReceive) {
  // An empty FIFO throughout: the buffer stays as it was.
  std::vector<uint8_t> buffer(4, 0xEE);
  // Returns 0 although nothing arrived, so the result tells a caller nothing about how many bytes
  // were stored.
  ASSERT_EQ(slp_uart_receive(dev(), buffer.data(), 4), 0);
  EXPECT_EQ(buffer, std::vector<uint8_t>(4, 0xEE));
  // A byte whose status marks a leading byte to drop.
  slow().uart_receive({0x41}, 0);
  slow().uart_receive({0x00}, 0x24);
  slow().uart_receive({0x42}, 0);
  // Three bytes are queued but only two are stored: the middle one is dropped without using up a
  // place, so 0x42 lands in buffer[1] and buffer[2] keeps its old 0xEE.
  ASSERT_EQ(slp_uart_receive(dev(), buffer.data(), 3), 0);
  EXPECT_EQ(buffer[0], 0x41);
  EXPECT_EQ(buffer[1], 0x42);
  EXPECT_EQ(buffer[2], 0xEE);
}

TEST_F(Peripherals, UartSendWaitsForSpace) {
  const uint8_t bytes[3] = {'a', 'b', 'c'};
  // The transmitter reports full for five reads and then has room; the bytes must still go out
  // once each and in order.
  slow().set_uart_tx_full_reads(5);
  ASSERT_EQ(slp_uart_send(dev(), bytes, 3), 0);
  EXPECT_EQ(slow().uart_sent(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  slow().set_uart_tx_full_reads(SlowPeripheralModel::FOREVER);
  EXPECT_EQ(slp_uart_send(dev(), bytes, 1), -2);
  // Still the three bytes of the first send: a byte that found no space before the time-out is not
  // sent.
  EXPECT_EQ(slow().uart_sent().size(), 3u);
  EXPECT_EQ(slp_uart_wait_status_bit2(dev()), 0);
}

TEST_F(Peripherals, UartConfiguration) {
  slow().set_block_reg(UART, 4, 0x1);
  ASSERT_EQ(slp_uart_set_mode(dev(), 0, 1, 1, 0, 0, 0, 0, 2), 0);
  // Bit 0 was planted beforehand and has to survive, so the driver changes only its own fields:
  // 0x1, 0x4, 0x8 and 0x2000 make 0x200D.
  EXPECT_EQ(slow().block_reg(UART, 4), 0x1u | 1u << 2 | 1u << 3 | 2u << 12);
  ASSERT_EQ(slp_uart_set_control(dev(), 1, 0, 0, 0, 0, 0, 0, 1, 3), 0);
  EXPECT_EQ(slow().block_reg(UART, 0), 1u | 1u << 7 | 3u << 8);
  ASSERT_EQ(slp_uart_control_sequence_2(dev()), 0);
  // Replaces the register as a whole: nothing of the 0x381 set just before is left.
  EXPECT_EQ(slow().block_reg(UART, 0), 0x25u);
  ASSERT_EQ(slp_uart_set_reg8_all(dev()), 0);
  EXPECT_EQ(slow().block_reg(UART, 8), 0xFFFFu);
  // Puts in a value other than zero first, so that the zeroing below has something to change.
  ASSERT_EQ(slp_uart_set_reg24(dev(), 9), 0);
  EXPECT_EQ(slp_uart_zero_reg24_checked(dev()), 0);
  EXPECT_EQ(slow().block_reg(UART, 24), 0u);
}

TEST_F(Peripherals, I2cWriteOneTransactionPerByteAndReadBack) {
  const uint8_t bytes[2] = {0x5A, 0xA5};
  // Starts at 0x00FF so that the second byte crosses into 0x0100. Each transaction carries its own
  // address, high byte first, and the carry must reach that high byte.
  ASSERT_EQ(slp_i2c_write(dev(), 0x50, 0x00FF, bytes, 2), 0);
  const auto transactions = slow().i2c_transactions();
  ASSERT_EQ(transactions.size(), 2u);
  EXPECT_EQ(transactions[0].sent, (std::vector<uint8_t>{0x00, 0xFF, 0x5A}));
  EXPECT_EQ(transactions[1].sent, (std::vector<uint8_t>{0x01, 0x00, 0xA5}));
  EXPECT_EQ(transactions[0].target, 0x50u);
  EXPECT_EQ(slow().i2c_target_byte(0x50, 0x0100), 0xA5);
  uint8_t back[2] = {};
  ASSERT_EQ(slp_i2c_read(dev(), 0x50, 0x00FF, back, 2), 0);
  EXPECT_EQ(back[0], 0x5A);
  EXPECT_EQ(back[1], 0xA5);
  // No bytes: one control write and nothing else.
  d.chip->clear_log();
  ASSERT_EQ(slp_i2c_write(dev(), 0x50, 0, bytes, 0), 0);
  EXPECT_EQ(slow().block_reg(I2C, 0), 0x2C0Eu);
  EXPECT_EQ(slp_i2c_read(dev(), 0x50, 0, back, 0), 0);
}

TEST_F(Peripherals, I2cTimeOutEndsTheWrite) {
  slow().stall_window_access(4);  // the data register's first byte
  const uint8_t bytes[1] = {1};
  EXPECT_EQ(slp_i2c_write(dev(), 0x50, 0x10, bytes, 1), -2);
  // The address had already gone out when the data access stalled, yet the target's memory must be
  // unchanged.
  EXPECT_EQ(slow().i2c_target_byte(0x50, 0x10), 0);
}

TEST_F(Peripherals, I2cRegisterHelpers) {
  slow().set_block_reg(I2C, 32, 0xFF);
  ASSERT_EQ(slp_i2c_clear_status(dev()), 0);
  EXPECT_EQ(slow().block_reg(I2C, 32), 0u);
  ASSERT_EQ(slp_i2c_configure(dev(), 1, 0, 0, 0, 0, 0, 1, 1), 0);
  EXPECT_EQ(slow().block_reg(I2C, 0), 1u | 0x40u | 1u << 8 | 1u << 14);
  EXPECT_EQ(slp_i2c_dump_registers(dev()), 0);
}

TEST_F(Peripherals, WrapperRegisters) {
  ASSERT_EQ(slp_wrap_start(dev()), 0);
  EXPECT_EQ(d.chip->peek(0x10004010), 1u);
  slp_wrap_set_flag(dev(), 3);
  EXPECT_EQ(d.chip->peek(0x1000406C), 1u);
  slp_wrap_set_channel_values(dev(), 1, 0x1111111122222222ull, 0x3333333344444444ull);
  // Channels lie 20 bytes apart, and each holds the two 64-bit values as low word, high word, low
  // word, high word. For channel 1 the first low word is at offset 20 and the second value's high
  // word 12 bytes further on.
  EXPECT_EQ(d.chip->peek(0x100040CC + 20), 0x22222222u);
  EXPECT_EQ(d.chip->peek(0x100040CC + 20 + 12), 0x33333333u);
  slp_wrap_set_channel_bit1(dev(), 2, 1);
  // The channel's fifth word, 16 bytes after its values; channel 2 adds 2 * 20 = 40. It reads 0xA,
  // bits 1 and 3, and clearing bit 3 next must leave bit 1 alone.
  EXPECT_EQ(d.chip->peek(0x100040DC + 40), 0xAu);
  slp_wrap_set_channel_bit3(dev(), 2, 0);
  EXPECT_EQ(d.chip->peek(0x100040DC + 40), 0x2u);
  slp_wrap_set_ctrl_bit1(dev(), 1);
  EXPECT_EQ(d.chip->peek(0x1000416C), 2u);
  slp_wrap_set_slot_values(dev(), 1, 2, 3, 2);
  // Slot 2 shows as 1 << 2 = 4 here, and its values start 2 * 24 = 48 bytes into the array, 8
  // bytes apart.
  EXPECT_EQ(d.chip->peek(0x10004170), 4u);
  EXPECT_EQ(d.chip->peek(0x10004174 + 48), 3u);
  EXPECT_EQ(d.chip->peek(0x10004174 + 48 + 8), 1u);
  EXPECT_EQ(d.chip->peek(0x10004174 + 48 + 16), 2u);
  d.chip->script_reads(0x100040C4, {0xAAAA0000, 0x0000BBBB});
  uint32_t v[5];
  uint64_t w5, w6;
  slp_wrap_read_values(dev(), &v[0], &v[1], &v[2], &v[3], &v[4], &w5, &w6);
  // The first scripted word becomes the low half and the second the high half; swapped halves
  // would give 0xAAAA00000000BBBB.
  EXPECT_EQ(w5, 0x0000BBBBAAAA0000ull);
}

}  // namespace
