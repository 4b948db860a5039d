#pragma once
// The I2C master of the auxiliary board's channel A, made of MPSSE commands
// over the bridge interface: clock on line 0, data out on line 1, data in on
// line 2. The quad bridge cannot drive a line low only, so the data line is
// released by turning it into an input (the board pulls it up) whenever a
// target may drive it. Also the list of MPSSE-capable channels the I2C and
// SPI masters open by position.
#include <cstdint>

#include "d2xx/D2xx.hpp"

namespace tvx::wox::aux {

// Transfer options.
inline constexpr uint32_t I2C_START_BIT = 0x01;
inline constexpr uint32_t I2C_STOP_BIT = 0x02;
inline constexpr uint32_t I2C_BREAK_ON_NACK = 0x04;
inline constexpr uint32_t I2C_NACK_LAST_BYTE = 0x08;
// The transfer goes as one command string and one read-back, its bytes
// clocked as bytes (0x10) or bit by bit (0x20); without either every byte
// is a round trip of its own.
inline constexpr uint32_t I2C_FAST_BYTES = 0x10;
inline constexpr uint32_t I2C_FAST_BITS = 0x20;

// The address went unacknowledged; a data byte refused with break on NACK.
inline constexpr d2xx::D2xxStatus I2C_ADDRESS_NACK = d2xx::D2XX_DEVICE_NOT_FOUND;
inline constexpr d2xx::D2xxStatus I2C_DATA_NACK = d2xx::D2XX_IO_ERROR;

struct I2cChannelConfig {
  uint32_t clock_rate = 0;  // Hz, at most 3.4 MHz
  uint8_t latency_ms = 0;
  uint32_t options = 0;
};

// The MPSSE-capable channels in list order: A and B of each hi-speed
// bridge, every channel of an older one. The node is that of the bridge
// list; its id is vendor << 16 | product.
d2xx::D2xxStatus I2C_GetNumChannels(uint32_t* count);
d2xx::D2xxStatus I2C_GetChannelInfo(uint32_t position, d2xx::D2xxNode* node);

// `position`: the MPSSE channel of the layer's channel list.
d2xx::D2xxStatus I2C_OpenChannel(uint32_t position, d2xx::D2xxHandle* handle);
d2xx::D2xxStatus I2C_InitChannel(d2xx::D2xxHandle handle, const I2cChannelConfig& config);
// `address`: the 7-bit device address. `done`: bytes acknowledged (written)
// or received (read).
d2xx::D2xxStatus I2C_DeviceWrite(d2xx::D2xxHandle handle, uint8_t address, uint32_t count, const uint8_t* buffer,
                                 uint32_t* done, uint32_t options);
d2xx::D2xxStatus I2C_DeviceRead(d2xx::D2xxHandle handle, uint8_t address, uint32_t count, uint8_t* buffer,
                                uint32_t* done, uint32_t options);

}  // namespace tvx::wox::aux
