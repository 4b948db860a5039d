#include "sysapi/DdrCtl.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::ddr;

int32_t ddr_masked_write(zelio_handle dev, uint32_t addr, uint32_t value, uint32_t mask) {
  const uint32_t old = zelio_reg_read(dev, addr);
  zelio_reg_write(dev, addr, (value & mask) | (old & ~mask));
  return SYSAPI_OK;
}

int32_t ddr_ctl_write(zelio_handle dev, uint32_t index, uint32_t value) {
  zelio_reg_write(dev, regs::ctl(index), value);
  return SYSAPI_OK;
}

int32_t ddr_ctl_read(zelio_handle dev, uint32_t index, uint32_t* out) {
  *out = zelio_reg_read(dev, regs::ctl(index));
  return SYSAPI_OK;
}

uint32_t ddr_pow(uint32_t base, uint32_t exponent) {
  if (base == 0) return 0;
  uint32_t result = 1;
  // Square and multiply: any exponent in 32 steps, wrapping like the 32-bit product.
  for (uint32_t b = base, e = exponent; e != 0; e >>= 1, b *= b) {
    if (e & 1u) result *= b;
  }
  return result;
}

namespace tvx::wox::zeldevice::sysapi {

void ddr_field_write(zelio_handle dev, uint32_t addr, uint32_t shift, uint32_t width, uint32_t value) {
  ddr_masked_write(dev, addr, regs::field_value(shift, width, value), regs::field_mask(shift, width));
}

void ddr_apply(zelio_handle dev, std::span<const regs::DdrWrite> writes) {
  for (const auto& w : writes) {
    const uint32_t copies = w.all_slices ? regs::NUM_DATA_SLICES : 1;
    for (uint32_t k = 0; k < copies; ++k) {
      const uint32_t addr = regs::reg_addr(w.block, w.index + k * regs::PHY_SLICE_STRIDE);
      if (w.whole) {
        zelio_reg_write(dev, addr, w.value);
      } else {
        ddr_masked_write(dev, addr, w.value, w.mask);
      }
    }
  }
}

}  // namespace tvx::wox::zeldevice::sysapi
