#pragma once
// The SPI master of the auxiliary board's channel B, made of MPSSE commands
// over the bridge interface: mode 0, most significant bit first, chip select
// on line 3 active low. Transfers name whether chip select is asserted at
// the start and released at the end.
#include <cstdint>

#include "d2xx/D2xx.hpp"

namespace tvx::wox::aux {

inline constexpr uint32_t SPI_CS_ASSERT_AT_START = 0x02;
inline constexpr uint32_t SPI_CS_RELEASE_AT_END = 0x04;

struct SpiChannelConfig {
  uint32_t clock_rate = 0;
  uint8_t latency_ms = 0;
  uint32_t options = 0;
  uint32_t pins = 0;
};

// `position`: the MPSSE channel of the layer's channel list.
d2xx::D2xxStatus SPI_OpenChannel(uint32_t position, d2xx::D2xxHandle* handle);
d2xx::D2xxStatus SPI_InitChannel(d2xx::D2xxHandle handle, const SpiChannelConfig& config);
d2xx::D2xxStatus SPI_Write(d2xx::D2xxHandle handle, const uint8_t* buffer, uint32_t count, uint32_t* done,
                           uint32_t options);
d2xx::D2xxStatus SPI_Read(d2xx::D2xxHandle handle, uint8_t* buffer, uint32_t count, uint32_t* done,
                          uint32_t options);

}  // namespace tvx::wox::aux
