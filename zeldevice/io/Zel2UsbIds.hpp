#pragma once
// The chip's USB product id, matched by discovery beside the maker's vendor
// id. Not part of the USB seam: what sits behind the seam lists its own.
#include <cstdint>

namespace tvx::wox::zeldevice::io {

inline constexpr uint16_t ZEL2_USB_PRODUCT_ID = 2;

}  // namespace tvx::wox::zeldevice::io
