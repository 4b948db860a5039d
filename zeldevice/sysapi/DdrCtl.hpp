#pragma once
// DDR controller programming: the masked update that every DDR operation
// rests on, CTL access, the controller's common and chip-select settings,
// board presets, the services of the wrapper's frequency-change and
// low-power requests, the wrapper's controls and waits, the DDR resets and
// the controller dumps. Functions return 0, -1, -2 or -3 as the chip system
// interface does; values outside their ranges give -3 before any access.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sysapi/DdrRegisters.hpp"
#include "sysapi/SysapiCommon.hpp"

// register = (value & mask) | (old & ~mask): one read and one write.
int32_t ddr_masked_write(zelio_handle dev, uint32_t addr, uint32_t value, uint32_t mask);
int32_t ddr_ctl_write(zelio_handle dev, uint32_t index, uint32_t value);
int32_t ddr_ctl_read(zelio_handle dev, uint32_t index, uint32_t* out);
// base^exponent modulo 2^32; 0 for base 0.
uint32_t ddr_pow(uint32_t base, uint32_t exponent);

namespace tvx::wox::zeldevice::sysapi {

// Masked update of the field of `width` bits at `shift` (width 32 allowed).
void ddr_field_write(zelio_handle dev, uint32_t addr, uint32_t shift, uint32_t width, uint32_t value);
// Applies preset writes in order.
void ddr_apply(zelio_handle dev, std::span<const ddr::DdrWrite> writes);

}  // namespace tvx::wox::zeldevice::sysapi
