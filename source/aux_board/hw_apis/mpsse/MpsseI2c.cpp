/*
 * Runs I2C master transfers on an FTDI chip's MPSSE engine by gathering engine commands in a byte
 * vector and sending them in one write. A channel is found by its position among the capable ones,
 * opened and initialized, and only then can it transfer. A transfer sends the optional start with
 * the address byte and stops there unless the target acknowledges. Data then goes byte by byte,
 * each answer checked before the next, or as one long string with a fast option. The helpers only
 * append commands; exchange() sends them, empties the vector for the next step and collects the
 * answers.
 */
#include "MpsseI2c.hpp"

#include <cstring>
#include <vector>

#include "FtdiDevice.hpp"

namespace tvx::wox::aux {

namespace {

namespace d2 = d2xx;

// Followed by two bytes: the pin levels, then the directions, where a set bit makes the pin an
// output.
constexpr uint8_t SET_LOW = 0x80;
constexpr uint8_t BYTES_OUT_MSB = 0x11;  // data out on the falling edge
constexpr uint8_t BITS_OUT_MSB = 0x13;
constexpr uint8_t BYTES_IN_MSB = 0x20;  // data in on the rising edge
constexpr uint8_t BITS_IN_MSB = 0x22;
constexpr uint8_t SEND_IMMEDIATE = 0x87;
constexpr uint8_t SCL = 0x01;
constexpr uint8_t SDA = 0x02;
// Three-phase clocking stretches the period by half: 60 MHz / 3 per divisor step.
constexpr uint32_t BASE_CLOCK = 20000000;
constexpr uint32_t MAX_CLOCK = 3400000;
// Each start and stop step is held for this many pin writes.
constexpr int HOLD = 4;
// Limits the number of read calls in one exchange, not the time they take.
constexpr int READ_POLLS = 1000;
constexpr d2::D2xxStatus INVALID_PARAMETER = 6;

// On the FT4232H and FT2232H the channel is told by the last letter of its description, and only A
// and B have the engine. An empty description gives no letter and is refused for these types.
bool mpsse_capable(uint32_t type, const char* description) {
  const size_t n = std::strlen(description);
  const char last = n > 0 ? description[n - 1] : '\0';
  if (type == d2::D2XX_TYPE_FT4232H || type == d2::D2XX_TYPE_FT2232H) return last == 'A' || last == 'B';
  return type == d2::D2XX_TYPE_FT2232C;
}

// `sda`: driven low (false) or released (true, pulled up).
void lines(std::vector<uint8_t>& out, bool scl, bool sda) {
  // The data line is pulled low as an output or let go as an input, and its level bit stays 0 in
  // both cases. High clock with data low is 80 01 03; with data released it is 80 01 01.
  out.insert(out.end(), {SET_LOW, static_cast<uint8_t>(scl ? SCL : 0), static_cast<uint8_t>(sda ? SCL : SCL | SDA)});
}

// The engine runs its commands in order, so repeating the same pin write stretches the time the
// lines stay in that state.
void hold(std::vector<uint8_t>& out, bool scl, bool sda) {
  for (int i = 0; i < HOLD; ++i) lines(out, scl, sda);
}

// A start is the data line falling while the clock is high. The clock is then lowered so that the
// first data bit can be set up.
void start(std::vector<uint8_t>& out) {
  hold(out, true, true);
  hold(out, true, false);
  lines(out, false, false);
}

void stop(std::vector<uint8_t>& out) {
  // Data must be low before the clock rises, or its later rise, which is the stop itself, would
  // not happen.
  lines(out, false, false);
  hold(out, true, false);
  hold(out, true, true);
}

// A byte out, then the target's acknowledge read with the data line released:
// one answer byte, acknowledged when its bit 0 is low.
void byte_out(std::vector<uint8_t>& out, uint8_t byte, bool bitwise) {
  // The previous byte left the data line released, so it is made an output again before shifting,
  // with the clock low.
  out.insert(out.end(), {SET_LOW, 0x00, SCL | SDA});
  if (bitwise) {
    // The engine takes lengths less one: 0x07 is eight bits, and the 0x00 0x00 of the byte form is
    // one byte.
    out.insert(out.end(), {BITS_OUT_MSB, 0x07, byte});
  } else {
    out.insert(out.end(), {BYTES_OUT_MSB, 0x00, 0x00, byte});
  }
  // Lets go of the data line so that the target can pull it low during the ninth clock.
  lines(out, false, true);
  out.insert(out.end(), {BITS_IN_MSB, 0x00});
}

// A byte in with the data line released, then the master's acknowledge (or
// NACK): one answer byte.
void byte_in(std::vector<uint8_t>& out, bool nack, bool bitwise) {
  lines(out, false, true);
  if (bitwise) {
    out.insert(out.end(), {BITS_IN_MSB, 0x07});
  } else {
    out.insert(out.end(), {BYTES_IN_MSB, 0x00, 0x00});
  }
  // Here the master answers, so the data line becomes an output again, already at the level of the
  // acknowledge before its clock comes.
  out.insert(out.end(), {SET_LOW, static_cast<uint8_t>(nack ? SDA : 0), SCL | SDA});
  // One bit, most significant first, so the bit that goes out is the top one: 0x80 sends a one,
  // the NACK.
  out.insert(out.end(), {BITS_OUT_MSB, 0x00, static_cast<uint8_t>(nack ? 0x80 : 0x00)});
  lines(out, false, true);
}

// The other seven bits are masked off because only one bit was clocked in.
bool acknowledged(uint8_t answer) { return (answer & 1) == 0; }

// Sends the commands and collects `expected` answer bytes.
d2::D2xxStatus exchange(d2::D2xxHandle handle, std::vector<uint8_t>& out, size_t expected,
                        std::vector<uint8_t>& in) {
  auto& layer = d2::d2xx_layer();
  // Makes the chip return its answers at once instead of waiting for the latency timer. It is
  // pointless when no answer is due.
  if (expected > 0) out.push_back(SEND_IMMEDIATE);
  uint32_t done = 0;
  const auto size = static_cast<uint32_t>(out.size());
  d2::D2xxStatus status = layer.write(handle, out.data(), size, &done);
  // Emptied before the status is looked at, so a failed send leaves no old commands for the next
  // one.
  out.clear();
  if (status != d2::D2XX_OK) return status;
  if (done != size) return d2::D2XX_IO_ERROR;
  in.assign(expected, 0);
  size_t got = 0;
  // A read may bring only part of the answers, so they are added up until complete. With none
  // expected the loop is skipped and the result is OK.
  for (int poll = 0; poll < READ_POLLS && got < expected; ++poll) {
    uint32_t n = 0;
    status = layer.read(handle, in.data() + got, static_cast<uint32_t>(expected - got), &n);
    if (status != d2::D2XX_OK) return status;
    got += n;
  }
  return got == expected ? d2::D2XX_OK : d2::D2XX_IO_ERROR;
}

// The address byte alone: acknowledged or not. On a NACK the bus is freed.
d2::D2xxStatus address_phase(d2::D2xxHandle handle, std::vector<uint8_t>& out, uint8_t byte, bool bitwise) {
  // The vector may already hold a start, which then leaves in the same write as the address.
  byte_out(out, byte, bitwise);
  std::vector<uint8_t> in;
  const d2::D2xxStatus status = exchange(handle, out, 1, in);
  if (status != d2::D2XX_OK) return status;
  if (acknowledged(in[0])) return d2::D2XX_OK;
  stop(out);
  std::vector<uint8_t> none;
  // The status of this stop is dropped, so the caller learns of the NACK and not of a later
  // failure.
  exchange(handle, out, 0, none);
  return I2C_ADDRESS_NACK;
}

}  // namespace

d2::D2xxStatus I2C_GetNumChannels(uint32_t* count) {
  *count = 0;
  auto& layer = d2::d2xx_layer();
  uint32_t listed = 0;
  const d2::D2xxStatus status = layer.create_device_info_list(&listed);
  if (status != d2::D2XX_OK) return status;
  for (uint32_t i = 0; i < listed; ++i) {
    uint32_t type = 0;
    char description[d2::D2XX_DESCRIPTION_SIZE] = {};
    // An entry that cannot be read is passed over without failing the count.
    if (layer.get_device_info_detail(i, nullptr, &type, nullptr, nullptr, nullptr, description, nullptr) !=
        d2::D2XX_OK) {
      continue;
    }
    if (mpsse_capable(type, description)) ++*count;
  }
  return d2::D2XX_OK;
}

// The position counts capable channels only. With a single FT4232H listed first, positions 0 and 1
// are its channels A and B, and position 2 falls on the next capable device. The device list must
// have been built before, as I2C_GetNumChannels does.
d2::D2xxStatus I2C_GetChannelInfo(uint32_t position, d2::D2xxNode* node) {
  auto& layer = d2::d2xx_layer();
  uint32_t seen = 0;
  for (uint32_t i = 0;; ++i) {
    d2::D2xxNode n{};
    const d2::D2xxStatus status = layer.get_device_info_detail(i, &n.flags, &n.type, &n.id, &n.location_id, n.serial,
                                                               n.description, &n.handle);
    if (status != d2::D2XX_OK) return status;  // past the end of the list
    // Guarantees the end of the string, since mpsse_capable measures it with strlen.
    n.description[d2::D2XX_DESCRIPTION_SIZE - 1] = '\0';
    if (!mpsse_capable(n.type, n.description)) continue;
    if (seen++ == position) {
      *node = n;
      return d2::D2XX_OK;
    }
  }
}

d2::D2xxStatus I2C_OpenChannel(uint32_t position, d2::D2xxHandle* handle) {
  return ftdi_open_channel(position, handle);
}

d2::D2xxStatus I2C_InitChannel(d2::D2xxHandle handle, const I2cChannelConfig& config) {
  // Zero has to be refused before it is used as a divisor below.
  if (config.clock_rate == 0 || config.clock_rate > MAX_CLOCK) return INVALID_PARAMETER;
  d2::D2xxStatus status = ftdi_enter_mpsse(handle, config.latency_ms);
  if (status != d2::D2XX_OK) return status;
  // For 400000 Hz this is 50 - 1 = 49, sent as the low byte 0x31 and the high byte 0x00.
  const uint32_t divisor = BASE_CLOCK / config.clock_rate - 1;
  // No divide by 5, no adaptive clocking, three-phase clocking (data holds
  // across the clock's fall), no loop-back; both lines idle high.
  std::vector<uint8_t> out{0x8A, 0x97, 0x8C, 0x86, static_cast<uint8_t>(divisor & 0xFF),
                           static_cast<uint8_t>(divisor >> 8), 0x85};
  lines(out, true, true);
  std::vector<uint8_t> none;
  return exchange(handle, out, 0, none);
}

// Counts acknowledged data bytes in done, which stays 0 when the address fails. The 7-bit address
// is shifted up with bit 0 clear for a write, so 0x50 goes out as 0xA0. A refused address frees
// the bus whether or not a stop was asked for.
d2::D2xxStatus I2C_DeviceWrite(d2::D2xxHandle handle, uint8_t address, uint32_t count, const uint8_t* buffer,
                               uint32_t* done, uint32_t options) {
  *done = 0;
  if (address > 0x7F) return INVALID_PARAMETER;
  const bool fast = (options & (I2C_FAST_BYTES | I2C_FAST_BITS)) != 0;
  const bool bitwise = (options & I2C_FAST_BITS) != 0;
  const bool brk = (options & I2C_BREAK_ON_NACK) != 0;
  std::vector<uint8_t> out;
  std::vector<uint8_t> in;
  if ((options & I2C_START_BIT) != 0) start(out);
  d2::D2xxStatus status = address_phase(handle, out, static_cast<uint8_t>(address << 1), bitwise);
  if (status != d2::D2XX_OK) return status;
  if (fast) {
    // The acknowledgements are looked at once the whole string has gone.
    for (uint32_t i = 0; i < count; ++i) byte_out(out, buffer[i], bitwise);
    if ((options & I2C_STOP_BIT) != 0) stop(out);
    status = exchange(handle, out, count, in);
    if (status != d2::D2XX_OK) return status;
    for (uint32_t i = 0; i < count; ++i) {
      // Counting ends at the first NACK even when it is not reported. If only the third of four
      // bytes is refused, done is 2 here, while the byte-by-byte path without the break option
      // goes on and ends with 3.
      if (!acknowledged(in[i])) return brk ? I2C_DATA_NACK : d2::D2XX_OK;
      ++*done;
    }
    return d2::D2XX_OK;
  }
  for (uint32_t i = 0; i < count; ++i) {
    byte_out(out, buffer[i], false);
    status = exchange(handle, out, 1, in);
    if (status != d2::D2XX_OK) return status;
    // Breaking off frees the bus even without the stop option, since the caller gets no later
    // chance in this call.
    if (!acknowledged(in[0]) && brk) {
      stop(out);
      exchange(handle, out, 0, in);
      return I2C_DATA_NACK;
    }
    if (acknowledged(in[0])) ++*done;
  }
  if ((options & I2C_STOP_BIT) != 0) {
    stop(out);
    status = exchange(handle, out, 0, in);
  }
  return status;
}

// Bit 0 of the address byte is set for a read, so 0x50 goes out as 0xA1.
d2::D2xxStatus I2C_DeviceRead(d2::D2xxHandle handle, uint8_t address, uint32_t count, uint8_t* buffer,
                              uint32_t* done, uint32_t options) {
  *done = 0;
  if (address > 0x7F) return INVALID_PARAMETER;
  const bool fast = (options & (I2C_FAST_BYTES | I2C_FAST_BITS)) != 0;
  const bool bitwise = (options & I2C_FAST_BITS) != 0;
  const bool nack_last = (options & I2C_NACK_LAST_BYTE) != 0;
  std::vector<uint8_t> out;
  std::vector<uint8_t> in;
  if ((options & I2C_START_BIT) != 0) start(out);
  d2::D2xxStatus status = address_phase(handle, out, static_cast<uint8_t>(address << 1 | 1), bitwise);
  if (status != d2::D2XX_OK) return status;
  if (fast) {
    // Only the final byte can get the NACK that tells the target to stop sending: with a count of
    // 3 that is index 2.
    for (uint32_t i = 0; i < count; ++i) byte_in(out, nack_last && i + 1 == count, bitwise);
    if ((options & I2C_STOP_BIT) != 0) stop(out);
    status = exchange(handle, out, count, in);
    if (status != d2::D2XX_OK) return status;
    // Reached only when all the answers have come, so a failed fast read leaves the buffer
    // untouched and done at 0.
    std::memcpy(buffer, in.data(), count);
    *done = count;
    return d2::D2XX_OK;
  }
  for (uint32_t i = 0; i < count; ++i) {
    byte_in(out, nack_last && i + 1 == count, false);
    status = exchange(handle, out, 1, in);
    if (status != d2::D2XX_OK) return status;
    buffer[i] = in[0];
    // Bytes are stored as they arrive, so after a failure done says how many of them in the buffer
    // are valid.
    ++*done;
  }
  if ((options & I2C_STOP_BIT) != 0) {
    stop(out);
    status = exchange(handle, out, 0, in);
  }
  return status;
}

}  // namespace tvx::wox::aux
