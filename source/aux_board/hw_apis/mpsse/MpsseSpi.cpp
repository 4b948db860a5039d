/*
 * Turns SPI transfers into MPSSE command strings and sends each string with one write to the
 * bridge. A channel is opened, then initialised, which sets the clock and the idle levels, and
 * only then written or read. Both directions wrap the shift commands in optional chip select
 * changes and reverse the bits of every data byte.
 */
#include "MpsseSpi.hpp"

#include <vector>

#include "FtdiDevice.hpp"

namespace tvx::wox::aux {

namespace {

namespace d2 = d2xx;

constexpr uint8_t SET_LOW = 0x80;
constexpr uint8_t BYTES_OUT_LSB = 0x19;  // data out on the falling edge
constexpr uint8_t BYTES_IN_LSB = 0x28;   // data in on the rising edge
constexpr uint8_t SEND_IMMEDIATE = 0x87;
constexpr uint8_t CS = 0x08;
constexpr uint8_t DIRECTION = 0x0B;  // clock, data out and chip select driven; data in read
constexpr uint32_t BASE_CLOCK = 30000000;
// Reads of the receive queue before a transfer counts as lost.
constexpr int READ_POLLS = 1000;
constexpr d2::D2xxStatus INVALID_PARAMETER = 6;

// The engine shifts least significant bit first; the memory wants the
// most significant first.
uint8_t reversed(uint8_t b) {
  // Swaps nibbles, then bit pairs, then neighbouring bits: 0x0B becomes 0xB0, 0xE0 and at last
  // 0xD0.
  b = static_cast<uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
  b = static_cast<uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
  return static_cast<uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

d2::D2xxStatus send(d2::D2xxHandle handle, const std::vector<uint8_t>& bytes) {
  uint32_t done = 0;
  const d2::D2xxStatus status =
      d2::d2xx_layer().write(handle, bytes.data(), static_cast<uint32_t>(bytes.size()), &done);
  if (status != d2::D2XX_OK) return status;
  return done == bytes.size() ? d2::D2XX_OK : d2::D2XX_IO_ERROR;
}

// Only appends, so chip select changes in order with the data commands around it.
void select(std::vector<uint8_t>& out, bool low) {
  out.insert(out.end(), {SET_LOW, static_cast<uint8_t>(low ? 0x00 : CS), DIRECTION});
}

}  // namespace

d2::D2xxStatus SPI_OpenChannel(uint32_t position, d2::D2xxHandle* handle) {
  return ftdi_open_channel(position, handle);
}

d2::D2xxStatus SPI_InitChannel(d2::D2xxHandle handle, const SpiChannelConfig& config) {
  // Zero would divide by zero below; above 30 MHz the quotient is 0 and taking off 1 would wrap.
  if (config.clock_rate == 0 || config.clock_rate > BASE_CLOCK) return INVALID_PARAMETER;
  d2::D2xxStatus status = ftdi_enter_mpsse(handle, config.latency_ms);
  if (status != d2::D2XX_OK) return status;
  // The engine runs at 30 MHz / (divisor + 1): 10 MHz gives 3 - 1 = 2, sent as 0x02, 0x00.
  const uint32_t divisor = BASE_CLOCK / config.clock_rate - 1;
  // No divide by 5, no three-phase clocking, no loop-back; the clock low and
  // chip select released while idle.
  return send(handle, {0x8A, 0x97, 0x8D, 0x86, static_cast<uint8_t>(divisor & 0xFF),
                       static_cast<uint8_t>(divisor >> 8), 0x85, SET_LOW, CS, DIRECTION});
}

d2::D2xxStatus SPI_Write(d2::D2xxHandle handle, const uint8_t* buffer, uint32_t count, uint32_t* done,
                         uint32_t options) {
  *done = 0;
  std::vector<uint8_t> out;
  if ((options & SPI_CS_ASSERT_AT_START) != 0) select(out, true);
  for (uint32_t at = 0; at < count; at += 65536) {
    const uint32_t n = count - at < 65536 ? count - at : 65536;
    // The 16-bit length field holds the count less one, hence pieces of at most 65536: 70000 bytes
    // go as 65536 (0xFF, 0xFF) and 4464 (0x6F, 0x11).
    out.insert(out.end(), {BYTES_OUT_LSB, static_cast<uint8_t>((n - 1) & 0xFF), static_cast<uint8_t>((n - 1) >> 8)});
    for (uint32_t i = 0; i < n; ++i) out.push_back(reversed(buffer[at + i]));
  }
  if ((options & SPI_CS_RELEASE_AT_END) != 0) select(out, false);
  const d2::D2xxStatus status = send(handle, out);
  if (status == d2::D2XX_OK) *done = count;
  return status;
}

d2::D2xxStatus SPI_Read(d2::D2xxHandle handle, uint8_t* buffer, uint32_t count, uint32_t* done, uint32_t options) {
  *done = 0;
  // A read is one command and is not split. Zero returns before any command is sent, so chip
  // select stays as it was whatever the options.
  if (count == 0 || count > 65536) return count == 0 ? d2::D2XX_OK : d2::D2XX_INSUFFICIENT_RESOURCES;
  std::vector<uint8_t> out;
  if ((options & SPI_CS_ASSERT_AT_START) != 0) select(out, true);
  out.insert(out.end(), {BYTES_IN_LSB, static_cast<uint8_t>((count - 1) & 0xFF), static_cast<uint8_t>((count - 1) >> 8)});
  if ((options & SPI_CS_RELEASE_AT_END) != 0) select(out, false);
  // Makes the bridge hand over a part-filled packet at once instead of holding it until the
  // latency timer ends.
  out.push_back(SEND_IMMEDIATE);
  d2::D2xxStatus status = send(handle, out);
  if (status != d2::D2XX_OK) return status;
  auto& layer = d2::d2xx_layer();
  uint32_t got = 0;
  for (int poll = 0; poll < READ_POLLS && got < count; ++poll) {
    uint32_t n = 0;
    status = layer.read(handle, buffer + got, count - got, &n);
    if (status != d2::D2XX_OK) return status;
    got += n;
  }
  for (uint32_t i = 0; i < got; ++i) buffer[i] = reversed(buffer[i]);
  *done = got;
  return got == count ? d2::D2XX_OK : d2::D2XX_IO_ERROR;
}

}  // namespace tvx::wox::aux
