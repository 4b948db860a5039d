#pragma once
// Float to integer truncation toward zero with the aarch64 conversion's
// results for every input (saturating, not a number gives 0), so that the
// decoders' thresholds come out the same on every host and no out-of-range
// value reaches a C++ conversion.
#include <cstdint>

namespace tvx::wox::vision {

inline int32_t trunc_to_i32(float v) {
  if (!(v == v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

inline uint32_t trunc_to_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

}  // namespace tvx::wox::vision
