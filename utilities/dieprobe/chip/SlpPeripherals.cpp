/*
 * Operates an I2C controller, a UART, a real-time clock, configurable units and a group of wrapper
 * registers on one device. The first four use block-relative accessors that return a code, while
 * the wrapper functions access registers by full address and report success in every case. The I2C
 * and UART configuration functions OR their bits into the current register, so they can set bits
 * but not clear them. Clock setters open the control register, write, check the status and close
 * again only when the check passes. No state is kept between calls.
 */
#include "chip/SlpPeripherals.hpp"

namespace {

// I2C registers and control values.
constexpr uint32_t I2C_CONTROL = 0;
constexpr uint32_t I2C_STATUS = 4;
constexpr uint32_t I2C_TARGET = 8;
constexpr uint32_t I2C_DATA = 12;
constexpr uint32_t I2C_STATUS_WORD = 16;
constexpr uint32_t I2C_TRANSFER = 20;
constexpr uint32_t I2C_CLEAR_READ = 32;
constexpr uint32_t I2C_CLEAR_WRITE = 36;
// The control words differ by single bits: I2C_READ adds bit 0 to I2C_START and I2C_NEXT adds bit
// 6.
constexpr uint32_t I2C_START = 0x2C0E;
constexpr uint32_t I2C_READ = 0x2C0F;
constexpr uint32_t I2C_NEXT = 0x2C4E;

// UART registers and status bits.
constexpr uint32_t UART_CONTROL = 0;
constexpr uint32_t UART_MODE = 4;
constexpr uint32_t UART_REG8 = 8;
constexpr uint32_t UART_REG20 = 20;
constexpr uint32_t UART_REG24 = 24;
constexpr uint32_t UART_CHANNEL_STATUS = 44;
constexpr uint32_t UART_FIFO = 48;
constexpr uint32_t UART_BYTE_STATUS = 72;
constexpr uint32_t UART_RX_EMPTY = 1u << 1;
constexpr uint32_t UART_STATUS_BIT2 = 1u << 2;
constexpr uint32_t UART_TX_BUSY = 1u << 4;
constexpr uint32_t UART_TX_FULL = 1u << 14;
constexpr int32_t UART_WAIT_READS = 65535;

// Clock registers.
constexpr uint32_t RTC_CONTROL = 0;
constexpr uint32_t RTC_REG4 = 4;
constexpr uint32_t RTC_TIME = 8;
constexpr uint32_t RTC_DATE = 12;
constexpr uint32_t RTC_STATUS = 44;
constexpr uint32_t RTC_VALID = 0x3;

// Bits 12 to 23 of a unit's offset 0 that the unit requires set this way.
constexpr uint32_t UNIT_REQUIRED_PATTERN = 0x000u << 12;

// Wrapper registers.
constexpr uint64_t WRAP_START = 0x10004010;
constexpr uint64_t WRAP_FLAG = 0x1000406C;
// The blocks follow one another: the five words end at 0x100040C0, the wide pair takes the next
// two registers, and the channel records begin right after.
constexpr uint64_t WRAP_VALUES = 0x100040B0;  // five words
constexpr uint64_t WRAP_WIDE = 0x100040C4;    // two 64-bit values, one register each
constexpr uint64_t WRAP_CHANNEL_VALUES = 0x100040CC;
constexpr uint64_t WRAP_CHANNEL_CONTROL = 0x100040DC;
// A channel record is two 64-bit values and a control word, 16 + 4 bytes. Channel 1 has its values
// at 0x100040E0 and its control word at 0x100040F0.
constexpr uint64_t WRAP_CHANNEL_STRIDE = 20;
constexpr uint64_t WRAP_CTRL = 0x1000416C;
constexpr uint64_t WRAP_SLOT_SELECT = 0x10004170;
constexpr uint64_t WRAP_SLOT_VALUES = 0x10004174;
// Three 64-bit values for each slot, so slot 1 starts at 0x1000418C.
constexpr uint64_t WRAP_SLOT_STRIDE = 24;

// Read, OR in `bits`, write back: the failed read's code, else the write's.
template <typename Read, typename Write>
int32_t read_or_write(Read read, Write write, uint32_t bits) {
  uint32_t value = 0;
  const int32_t rc = read(&value);
  // Stopping here keeps a value that was never read from being written back.
  if (rc != SYSAPI_OK) return rc;
  return write(value | bits);
}

int32_t i2c_rmw(zelio_handle dev, uint32_t offset, uint32_t bits) {
  return read_or_write([&](uint32_t* v) { return slp_i2c_reg_read(dev, offset, v); },
                       [&](uint32_t v) { return slp_i2c_reg_write(dev, offset, v); }, bits);
}

int32_t uart_rmw(zelio_handle dev, uint32_t offset, uint32_t bits) {
  return read_or_write([&](uint32_t* v) { return slp_uart_reg_read(dev, offset, v); },
                       [&](uint32_t v) { return slp_uart_reg_write(dev, offset, v); }, bits);
}

// Runs the steps in order; the first non-zero code ends it.
template <typename... Steps>
int32_t in_order(Steps... steps) {
  // The comma fold visits the steps from left to right. Once rc is non-zero the remaining steps
  // are not called, and the trailing 0 just gives both branches the same type. Steps that capture
  // by reference can hand a value on to later ones.
  int32_t rc = SYSAPI_OK;
  ((rc == SYSAPI_OK ? (rc = steps(), 0) : 0), ...);
  return rc;
}

int32_t uart_status_wait(zelio_handle dev, uint32_t expected, uint32_t mask) {
  const int32_t rc = slp_reg_poll(dev, UART_CHANNEL_STATUS, SLP_BLOCK_UART, expected, mask, UART_WAIT_READS - 1);
  return rc;
}

// Ten reads follow the command. Their values are dropped, but a failed one ends the sequence with
// its code.
int32_t uart_control_sequence(zelio_handle dev, uint32_t command) {
  int32_t rc = slp_uart_reg_write(dev, UART_CONTROL, command);
  if (rc != SYSAPI_OK) return rc;
  for (int i = 0; i < 10; ++i) {
    uint32_t value = 0;
    rc = slp_uart_reg_read(dev, UART_CONTROL, &value);
    if (rc != SYSAPI_OK) return rc;
  }
  return SYSAPI_OK;
}

// Two decimal digits, one in each half of a byte: 59 gives 0x59. The tens digit fits its four bits
// only for values up to 99.
constexpr uint32_t bcd(uint32_t value) { return ((value / 10) << 4) | (value % 10); }
// The reverse of bcd, with a mask on the tens so that bits above a narrow field stay out. For
// 0x4500 with units at 8, tens at 12 and width 3 the result is 4 x 10 + 5 = 45.
constexpr uint32_t digits(uint32_t word, uint32_t units_at, uint32_t tens_at, uint32_t tens_width) {
  return ((word >> tens_at) & ((1u << tens_width) - 1)) * 10 + ((word >> units_at) & 0xF);
}

// Each part has its own byte, hundredths lowest and hours highest: 0x23595907 splits into 23, 59,
// 59 and 7. The tens widths are just enough for 59 minutes or seconds and 23 hours.
void split_time(uint32_t t, uint32_t* hours, uint32_t* minutes, uint32_t* seconds, uint32_t* hundredths) {
  *hundredths = digits(t, 0, 4, 4);
  *seconds = digits(t, 8, 12, 3);
  *minutes = digits(t, 16, 20, 3);
  *hours = digits(t, 24, 28, 2);
}

// The low byte packs the weekday in bits 0 to 2, the month's units in bits 3 to 6 and its tens in
// bit 7. The wide form takes four bits instead of two for the tens of day and century; for words
// built by slp_rtc_write_date both forms give the same result.
void split_date(uint32_t d, bool wide, uint32_t* century, uint32_t* year, uint32_t* month, uint32_t* day,
                uint32_t* weekday) {
  *weekday = d & 0x7;
  *month = ((d >> 7) & 1u) * 10 + ((d >> 3) & 0xF);
  *day = digits(d, 8, 12, wide ? 4 : 2);
  *year = digits(d, 16, 20, 4);
  *century = digits(d, 24, 28, wide ? 4 : 2);
}

void wrap_write_bit(zelio_handle dev, uint64_t addr, uint32_t bit, uint32_t value, uint32_t also) {
  uint32_t word = zelio_reg_read(dev, addr);
  // The target bit is cleared first so that a value of 0 takes effect. The bits in `also` are
  // added last and end up set; the others keep what was read.
  word = (word & ~(1u << bit)) | ((value & 1u) << bit) | also;
  zelio_reg_write(dev, addr, word);
}

// The low half goes to the lower address and is written first.
void write_wide(zelio_handle dev, uint64_t addr, uint64_t value) {
  zelio_reg_write(dev, addr, static_cast<uint32_t>(value));
  zelio_reg_write(dev, addr + 4, static_cast<uint32_t>(value >> 32));
}

uint64_t channel_control(uint32_t channel) { return WRAP_CHANNEL_CONTROL + WRAP_CHANNEL_STRIDE * channel; }

}  // namespace

// I2C.

int32_t slp_i2c_configure(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                          uint32_t g, uint32_t h) {
  // Only h is masked. The arguments a to f must be 0 or 1 and g must fit bits 8 to 13, or they
  // spill into their neighbours. Bit 6 is set by each call, and an argument of 0 leaves a bit that
  // is already set as it was.
  return i2c_rmw(dev, I2C_CONTROL,
                 a | b << 1 | c << 2 | d << 3 | e << 4 | f << 5 | 0x40 | g << 8 | (h & 0xFFFFFF) << 14);
}

int32_t slp_i2c_set_target(zelio_handle dev, uint32_t address) { return slp_i2c_reg_write(dev, I2C_TARGET, address); }
int32_t slp_i2c_write_data(zelio_handle dev, uint32_t byte) { return slp_i2c_reg_write(dev, I2C_DATA, byte); }
int32_t slp_i2c_read_data(zelio_handle dev, uint32_t* word) { return slp_i2c_reg_read(dev, I2C_DATA, word); }

int32_t slp_i2c_dump_registers(zelio_handle dev) {
  // The values are dropped; the result tells just whether these registers could be read.
  for (uint32_t offset : {4u, 8u, 12u, 16u, 20u, 24u, 28u}) {
    uint32_t value = 0;
    const int32_t rc = slp_i2c_reg_read(dev, offset, &value);
    if (rc != SYSAPI_OK) return rc;
  }
  return SYSAPI_OK;
}

int32_t slp_i2c_clear_status(zelio_handle dev) {
  uint32_t value = 0;
  // Two reads of one register surround the write of all 16 low bits to the next one; a failed step
  // skips the rest.
  return in_order([&] { return slp_i2c_reg_read(dev, I2C_CLEAR_READ, &value); },
                  [&] { return slp_i2c_reg_write(dev, I2C_CLEAR_WRITE, 0xFFFF); },
                  [&] { return slp_i2c_reg_read(dev, I2C_CLEAR_READ, &value); });
}

int32_t slp_i2c_write(zelio_handle dev, uint32_t device, uint32_t reg, const uint8_t* bytes, uint32_t length) {
  uint32_t address = reg & 0xFFFF;
  // Each byte is sent with its own 16-bit address. The loop ends inside its body, after one more
  // control write: a length of 2 gives start, byte 0, next, byte 1, next, return. A length of 0
  // writes I2C_START once and sends nothing.
  for (uint32_t i = 0;; ++i) {
    int32_t rc = slp_i2c_reg_write(dev, I2C_CONTROL, i == 0 ? I2C_START : I2C_NEXT);
    if (rc != SYSAPI_OK || i == length) return rc;
    // Carries the status word from its read to the write that follows, which returns the same bits
    // to the register. The other reads into it are not used.
    uint32_t value = 0;
    // The address goes out high byte first, then the data byte, all through the same data
    // register.
    rc = in_order([&] { return slp_i2c_reg_write(dev, I2C_CONTROL, I2C_START); },
                  [&] { return slp_i2c_reg_write(dev, I2C_DATA, (address >> 8) & 0xFF); },
                  [&] { return slp_i2c_reg_write(dev, I2C_DATA, address & 0xFF); },
                  [&] { return slp_i2c_reg_write(dev, I2C_DATA, bytes[i]); },
                  [&] { return slp_i2c_reg_read(dev, I2C_TRANSFER, &value); },
                  [&] {
                    // Unlike the other steps, a failure of this write does not end the sequence.
                    slp_i2c_reg_write(dev, I2C_TARGET, device & 0xFF);
                    return SYSAPI_OK;
                  },
                  [&] { return slp_i2c_reg_read(dev, I2C_TRANSFER, &value); },
                  [&] { return slp_i2c_reg_read(dev, I2C_STATUS_WORD, &value); },
                  [&] { return slp_i2c_reg_write(dev, I2C_STATUS_WORD, value); },
                  [&] { return slp_i2c_reg_read(dev, I2C_STATUS_WORD, &value); },
                  [&] { return slp_i2c_reg_read(dev, I2C_STATUS, &value); },
                  [&] { return slp_i2c_reg_read(dev, I2C_TRANSFER, &value); });
    if (rc != SYSAPI_OK) return rc;
    address = (address + 1) & 0xFFFF;
  }
}

int32_t slp_i2c_read(zelio_handle dev, uint32_t device, uint32_t reg, uint8_t* buffer, uint32_t length) {
  // One full sequence for each byte: the address is written under I2C_START, then the control word
  // changes to I2C_READ and the byte is fetched. A length of 0 touches no register. After a
  // failure the bytes already read stay in the buffer.
  for (uint32_t i = 0; i < length; ++i) {
    // The register address wraps within 16 bits, so 0xFFFF is followed by 0.
    const uint32_t address = (reg + i) & 0xFFFF;
    uint32_t value = 0;
    uint32_t byte = 0;
    // The status word is read last into `value` and written back at once, so these two steps must
    // stay together at the end.
    const int32_t rc = in_order([&] { return slp_i2c_reg_write(dev, I2C_CONTROL, I2C_START); },
                                [&] { return slp_i2c_reg_write(dev, I2C_DATA, (address >> 8) & 0xFF); },
                                [&] { return slp_i2c_reg_write(dev, I2C_DATA, address & 0xFF); },
                                [&] { return slp_i2c_reg_write(dev, I2C_TARGET, device & 0xFF); },
                                [&] { return slp_i2c_reg_write(dev, I2C_TRANSFER, 1); },
                                [&] { return slp_i2c_reg_write(dev, I2C_CONTROL, I2C_READ); },
                                [&] { return slp_i2c_reg_write(dev, I2C_TARGET, device & 0xFF); },
                                [&] { return slp_i2c_reg_read(dev, I2C_STATUS_WORD, &value); },
                                [&] { return slp_i2c_reg_read(dev, I2C_DATA, &byte); },
                                [&] { return slp_i2c_reg_read(dev, I2C_STATUS, &value); },
                                [&] { return slp_i2c_reg_read(dev, I2C_STATUS_WORD, &value); },
                                [&] { return slp_i2c_reg_write(dev, I2C_STATUS_WORD, value); });
    if (rc != SYSAPI_OK) return rc;
    buffer[i] = static_cast<uint8_t>(byte);
  }
  return SYSAPI_OK;
}

// UART.

int32_t slp_uart_set_mode(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t f,
                          uint32_t g, uint32_t h) {
  // The fields are a in bits 0 and 1, b in 2, c in 3 to 5, d in 6 and 7, e in 8 and 9, f in 10, g
  // in 11 and h from 12. Only h is masked, so a larger argument reaches into the next field.
  return uart_rmw(dev, UART_MODE, a | b << 2 | c << 3 | d << 6 | e << 8 | f << 10 | g << 11 | (h & 0xFFFFFF) << 12);
}

// Adds to bits 12 to 19, the same place as the low byte of h in slp_uart_set_mode. An argument of
// 0 changes nothing.
int32_t slp_uart_set_mode_high(zelio_handle dev, uint32_t a) { return uart_rmw(dev, UART_MODE, (a & 0xFF) << 12); }

int32_t slp_uart_set_control(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                             uint32_t f, uint32_t g, uint32_t h, uint32_t l) {
  // The arguments a to h take one bit each and must be 0 or 1; the 24 bits kept of l fill the
  // register exactly from bit 8 to 31.
  return uart_rmw(dev, UART_CONTROL,
                  a | b << 1 | c << 2 | d << 3 | e << 4 | f << 5 | g << 6 | h << 7 | (l & 0xFFFFFF) << 8);
}

int32_t slp_uart_control_sequence_1(zelio_handle dev) { return uart_control_sequence(dev, 0x12); }
int32_t slp_uart_control_sequence_2(zelio_handle dev) { return uart_control_sequence(dev, 0x25); }
int32_t slp_uart_set_reg8_all(zelio_handle dev) { return slp_uart_reg_write(dev, UART_REG8, 0xFFFF); }
int32_t slp_uart_set_reg24(zelio_handle dev, uint32_t value) { return slp_uart_reg_write(dev, UART_REG24, value); }

// All twenty writes are made whatever they return. The checked form below stops at the first
// failure and reports it.
int32_t slp_uart_zero_reg24(zelio_handle dev) {
  for (int i = 0; i < 20; ++i) slp_uart_reg_write(dev, UART_REG24, 0);
  return SYSAPI_OK;
}

int32_t slp_uart_zero_reg24_checked(zelio_handle dev) {
  int32_t rc = SYSAPI_OK;
  for (int i = 0; i < 20 && rc == SYSAPI_OK; ++i) rc |= slp_uart_reg_write(dev, UART_REG24, 0);
  return rc;
}

int32_t slp_uart_read_reg20(zelio_handle dev, uint32_t* word) { return slp_uart_reg_read(dev, UART_REG20, word); }
int32_t slp_uart_fifo_write(zelio_handle dev, uint32_t byte) { return slp_uart_reg_write(dev, UART_FIFO, byte); }
int32_t slp_uart_fifo_read(zelio_handle dev, uint32_t* word) { return slp_uart_reg_read(dev, UART_FIFO, word); }

// Ready means neither busy nor full. A failed read leaves the flag as the caller set it.
int32_t slp_uart_tx_ready(zelio_handle dev, uint32_t* flag) {
  uint32_t status = 0;
  const int32_t rc = slp_uart_reg_read(dev, UART_CHANNEL_STATUS, &status);
  if (rc != SYSAPI_OK) return rc;
  *flag = (status & (UART_TX_BUSY | UART_TX_FULL)) == 0 ? 1 : 0;
  return SYSAPI_OK;
}

int32_t slp_uart_rx_ready(zelio_handle dev, uint32_t* flag) {
  uint32_t status = 0;
  const int32_t rc = slp_uart_reg_read(dev, UART_CHANNEL_STATUS, &status);
  if (rc != SYSAPI_OK) return rc;
  *flag = (status & UART_RX_EMPTY) == 0 ? 1 : 0;
  return SYSAPI_OK;
}

// Waits for the full bit alone, a weaker condition than slp_uart_tx_ready, which needs the busy
// bit clear as well.
int32_t slp_uart_wait_tx_space(zelio_handle dev) { return uart_status_wait(dev, 0, UART_TX_FULL); }
int32_t slp_uart_wait_status_bit2(zelio_handle dev) { return uart_status_wait(dev, UART_STATUS_BIT2, UART_STATUS_BIT2); }

int32_t slp_uart_read_byte_status(zelio_handle dev, uint32_t* word) {
  return slp_uart_reg_read(dev, UART_BYTE_STATUS, word);
}

int32_t slp_uart_send(zelio_handle dev, const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t ready = 0;
    int32_t rc = slp_uart_tx_ready(dev, &ready);
    if (rc != SYSAPI_OK) return rc;
    // A transmitter that is busy but not full goes through the wait and then takes the byte.
    // Whatever code the wait fails with, the caller gets a time-out.
    if (ready == 0 && slp_uart_wait_tx_space(dev) != SYSAPI_OK) return SYSAPI_TIMEOUT;
    rc = slp_uart_fifo_write(dev, bytes[i]);
    if (rc != SYSAPI_OK) return rc;
  }
  return SYSAPI_OK;
}

int32_t slp_uart_receive(zelio_handle dev, uint8_t* buffer, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    uint32_t ready = 0;
    int32_t rc = slp_uart_rx_ready(dev, &ready);
    if (rc != SYSAPI_OK) return rc;
    // There is no waiting: when the receiver is empty this position is skipped, buffer[i] keeps
    // its old content and the loop moves on. The final code does not show how many bytes arrived.
    if (ready == 0) continue;
    uint32_t status = 0;
    uint32_t word = 0;
    // The second test ignores bit 5, so 0x04 and 0x24 both match. In these cases two words are
    // read and the second is kept.
    rc = slp_uart_read_byte_status(dev, &status);
    // A byte marked this way is preceded by one to drop.
    if (status == 0x924 || (status & ~0x20u) == 0x04) rc |= slp_uart_fifo_read(dev, &word);
    rc |= slp_uart_fifo_read(dev, &word);
    // The codes of up to three reads are merged with OR, so rc is non-zero if one failed but need
    // not equal that one's code.
    if (rc != SYSAPI_OK) return rc;
    buffer[i] = static_cast<uint8_t>(word);
  }
  return SYSAPI_OK;
}

// Real-time clock.

int32_t slp_rtc_set_control(zelio_handle dev, uint32_t a, uint32_t b) {
  uint32_t value = 0;
  // The value read is not used. The write replaces the whole register, so (1, 1) leaves 3 and (0,
  // 0) leaves 0.
  slp_rtc_reg_read(dev, RTC_CONTROL, &value);
  slp_rtc_reg_write(dev, RTC_CONTROL, a | b << 1);
  return SYSAPI_OK;
}

int32_t slp_rtc_set_reg4(zelio_handle dev, uint32_t value) {
  uint32_t old = 0;
  slp_rtc_reg_read(dev, RTC_REG4, &old);
  slp_rtc_reg_write(dev, RTC_REG4, value);
  return SYSAPI_OK;
}

int32_t slp_rtc_write_time(zelio_handle dev, uint32_t hours, uint32_t minutes, uint32_t seconds,
                           uint32_t hundredths) {
  // Checked before a register is touched, and it also keeps each argument within the two digits
  // bcd can hold.
  if (hours > 23 || minutes > 59 || seconds > 59 || hundredths > 99) return SYSAPI_BAD_ARG;
  uint32_t old = 0;
  // The old time is not used, but a failed read prevents the write.
  const int32_t rc = slp_rtc_reg_read(dev, RTC_TIME, &old);
  if (rc != SYSAPI_OK) return rc;
  // For 23, 5, 9 and 40 the word is 0x23050940.
  return slp_rtc_reg_write(dev, RTC_TIME, bcd(hours) << 24 | bcd(minutes) << 16 | bcd(seconds) << 8 | bcd(hundredths));
}

int32_t slp_rtc_write_date(zelio_handle dev, uint32_t century, uint32_t year, uint32_t month, uint32_t day,
                           uint32_t weekday) {
  // Century runs from 10 to 29, so its tens digit fits the two bits read by the narrow form of
  // split_date. The day is limited to 31 whatever the month.
  if (weekday >= 7 || day >= 32 || month >= 13 || year > 99 || century < 10 || century > 29) return SYSAPI_BAD_ARG;
  // The month is split by hand because its tens have a single bit: month 12 with weekday 2 gives
  // 0x80 | 0x10 | 0x02 = 0x92 in the low byte.
  const uint32_t word = bcd(century) << 24 | bcd(year) << 16 | bcd(day) << 8 | (month / 10) << 7 | (month % 10) << 3 |
                        weekday;
  return slp_rtc_reg_write(dev, RTC_DATE, word);
}

int32_t slp_rtc_check_valid(zelio_handle dev) {
  uint32_t status = 0;
  const int32_t rc = slp_rtc_reg_read(dev, RTC_STATUS, &status);
  // Both bits must be set; with one alone the answer is -3. Otherwise the code of the read is
  // passed on.
  return (status & RTC_VALID) == RTC_VALID ? rc : SYSAPI_BAD_ARG;
}

// Control goes to 3 before the write and back to 0 only after a good check, so a failed check
// leaves it at 3. The result is that of the check alone.
int32_t slp_rtc_set_time(zelio_handle dev, uint32_t hours, uint32_t minutes, uint32_t seconds, uint32_t hundredths) {
  slp_rtc_set_control(dev, 1, 1);
  slp_rtc_set_reg4(dev, 1);
  slp_rtc_write_time(dev, hours, minutes, seconds, hundredths);
  const int32_t rc = slp_rtc_check_valid(dev);
  if (rc == SYSAPI_OK) slp_rtc_set_control(dev, 0, 0);
  return rc;
}

// The same order as slp_rtc_set_time, but register 4 is not written.
int32_t slp_rtc_set_date(zelio_handle dev, uint32_t century, uint32_t year, uint32_t month, uint32_t day,
                         uint32_t weekday) {
  slp_rtc_set_control(dev, 1, 1);
  slp_rtc_write_date(dev, century, year, month, day, weekday);
  const int32_t rc = slp_rtc_check_valid(dev);
  if (rc == SYSAPI_OK) slp_rtc_set_control(dev, 0, 0);
  return rc;
}

int32_t slp_rtc_set_date_time(zelio_handle dev, uint32_t century, uint32_t year, uint32_t month, uint32_t day,
                              uint32_t weekday, uint32_t hours, uint32_t minutes, uint32_t seconds,
                              uint32_t hundredths) {
  // One opening of the control register covers both words, and a single check follows the second.
  slp_rtc_set_control(dev, 1, 1);
  slp_rtc_write_date(dev, century, year, month, day, weekday);
  slp_rtc_write_time(dev, hours, minutes, seconds, hundredths);
  const int32_t rc = slp_rtc_check_valid(dev);
  if (rc == SYSAPI_OK) slp_rtc_set_control(dev, 0, 0);
  return rc;
}

int32_t slp_rtc_get_time(zelio_handle dev, uint32_t* hours, uint32_t* minutes, uint32_t* seconds,
                         uint32_t* hundredths) {
  uint32_t t = 0;
  slp_rtc_reg_read(dev, RTC_TIME, &t);
  split_time(t, hours, minutes, seconds, hundredths);
  return SYSAPI_OK;
}

int32_t slp_rtc_get_date(zelio_handle dev, uint32_t* century, uint32_t* year, uint32_t* month, uint32_t* day,
                         uint32_t* weekday) {
  uint32_t d = 0;
  slp_rtc_reg_read(dev, RTC_DATE, &d);
  // The wide form, so bits 14, 15, 30 and 31 count toward the tens here, while
  // slp_rtc_get_date_time leaves them out.
  split_date(d, true, century, year, month, day, weekday);
  return SYSAPI_OK;
}

int32_t slp_rtc_get_date_time(zelio_handle dev, uint32_t* hours, uint32_t* minutes, uint32_t* seconds,
                              uint32_t* hundredths, uint32_t* century, uint32_t* year, uint32_t* month,
                              uint32_t* day, uint32_t* weekday) {
  uint32_t t = 0;
  uint32_t d = 0;
  slp_rtc_reg_read(dev, RTC_TIME, &t);
  slp_rtc_reg_read(dev, RTC_DATE, &d);
  split_time(t, hours, minutes, seconds, hundredths);
  split_date(d, false, century, year, month, day, weekday);
  return SYSAPI_OK;
}

// Units.

int32_t slp_unit_configure(zelio_handle dev, uint32_t unit, uint32_t b, uint32_t c, uint32_t d, uint32_t e,
                           uint32_t f, uint32_t g, uint32_t h, uint32_t l) {
  // A negative block means there is no such unit, and nothing is read or written.
  if (slp_unit_block(unit) < 0) return SYSAPI_BAD_ARG;
  uint32_t value = 0;
  // The value is not used, since offset 0 is built anew below; a failed read still stops the
  // function before it writes.
  int32_t rc = slp_unit_reg_read(dev, unit, 0, &value);
  if (rc != SYSAPI_OK) return rc;
  const uint32_t word0 = e << 1 | c << 2 | g << 3 | f << 4 | d << 7 | (h & 0xFFFFFF) << 9 | 1u | UNIT_REQUIRED_PATTERN;
  rc = slp_unit_reg_write(dev, unit, 0, word0);
  if (rc != SYSAPI_OK) return rc;
  // Offset 4 keeps its earlier bits and gains new ones: l from bit 0, b from bit 2, and bits 9, 12
  // and 15 on each call. A bit set by an earlier call therefore stays set.
  return read_or_write([&](uint32_t* v) { return slp_unit_reg_read(dev, unit, 4, v); },
                       [&](uint32_t v) { return slp_unit_reg_write(dev, unit, 4, v); }, l | b << 2 | 0x9200);
}

// Wrapper registers.

int32_t slp_wrap_start(zelio_handle dev) {
  zelio_reg_write(dev, WRAP_START, 1);
  return SYSAPI_OK;
}

int32_t slp_wrap_set_flag(zelio_handle dev, uint32_t a) {
  wrap_write_bit(dev, WRAP_FLAG, 0, a, 0);
  return SYSAPI_OK;
}

int32_t slp_wrap_read_values(zelio_handle dev, uint32_t* v0, uint32_t* v1, uint32_t* v2, uint32_t* v3, uint32_t* v4,
                             uint64_t* v5, uint64_t* v6) {
  // Pairs the output pointers with consecutive registers, v0 with the first. All seven pointers
  // are written through and must be valid.
  uint32_t* narrow[5] = {v0, v1, v2, v3, v4};
  for (size_t i = 0; i < 5; ++i) *narrow[i] = zelio_reg_read(dev, WRAP_VALUES + 4 * i);
  uint64_t* wide[2] = {v5, v6};
  for (size_t i = 0; i < 2; ++i) {
    // The same register is read twice: the first read gives the low half, the second the high
    // half, so their order must not change. Reads of 5 and then 1 give 0x100000005.
    const uint64_t low = zelio_reg_read(dev, WRAP_WIDE + 4 * i);
    const uint64_t high = zelio_reg_read(dev, WRAP_WIDE + 4 * i);
    *wide[i] = high << 32 | low;
  }
  return SYSAPI_OK;
}

int32_t slp_wrap_set_channel_values(zelio_handle dev, uint32_t channel, uint64_t value1, uint64_t value2) {
  // Channel is not checked here and must be below 8: eight records of 20 bytes fill the space from
  // the first channel value up to WRAP_CTRL.
  const uint64_t base = WRAP_CHANNEL_VALUES + WRAP_CHANNEL_STRIDE * channel;
  write_wide(dev, base, value1);
  write_wide(dev, base + 8, value2);
  return SYSAPI_OK;
}

// The setters of bits 0, 1 and 2 also set bit 3, even when b is 0. A caller that wants bit 3 clear
// must call slp_wrap_set_channel_bit3 with 0 after them.
int32_t slp_wrap_set_channel_bit0(zelio_handle dev, uint32_t channel, uint32_t b) {
  wrap_write_bit(dev, channel_control(channel), 0, b, 1u << 3);
  return SYSAPI_OK;
}
int32_t slp_wrap_set_channel_bit1(zelio_handle dev, uint32_t channel, uint32_t b) {
  wrap_write_bit(dev, channel_control(channel), 1, b, 1u << 3);
  return SYSAPI_OK;
}
int32_t slp_wrap_set_channel_bit2(zelio_handle dev, uint32_t channel, uint32_t b) {
  wrap_write_bit(dev, channel_control(channel), 2, b, 1u << 3);
  return SYSAPI_OK;
}
int32_t slp_wrap_set_channel_bit3(zelio_handle dev, uint32_t channel, uint32_t b) {
  wrap_write_bit(dev, channel_control(channel), 3, b, 0);
  return SYSAPI_OK;
}
int32_t slp_wrap_set_ctrl_bit0(zelio_handle dev, uint32_t a) {
  wrap_write_bit(dev, WRAP_CTRL, 0, a, 0);
  return SYSAPI_OK;
}
int32_t slp_wrap_set_ctrl_bit1(zelio_handle dev, uint32_t a) {
  wrap_write_bit(dev, WRAP_CTRL, 1, a, 0);
  return SYSAPI_OK;
}

int32_t slp_wrap_set_slot_values(zelio_handle dev, uint64_t value1, uint64_t value2, uint64_t value3, uint32_t slot) {
  // One bit selects the slot, written before its values; the mask keeps the shift defined. For
  // slot 1 the word is 2.
  zelio_reg_write(dev, WRAP_SLOT_SELECT, 1u << (slot & 31));
  const uint64_t base = WRAP_SLOT_VALUES + WRAP_SLOT_STRIDE * slot;
  // The third argument goes to the lowest address, followed by the first and the second.
  write_wide(dev, base, value3);
  write_wide(dev, base + 8, value1);
  write_wide(dev, base + 16, value2);
  return SYSAPI_OK;
}
