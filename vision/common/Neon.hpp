#pragma once
// The NEON intrinsics: native on aarch64, elsewhere through SIMDe's
// implementation of the same names (the build finds SIMDe off aarch64), so
// that one source serves both and CI runs the vector code.
#if defined(__aarch64__)
#include <arm_neon.h>
#else
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/arm/neon.h>
#endif

#include <cstdint>

namespace tvx::wox::vision {

// Four bits per lane of a compare result (lane L at bits 4L..4L+3), so that
// the marked lanes can be walked lowest first.
inline uint64_t lane_nibbles(uint8x16_t mask) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(mask), 4)), 0);
}

}  // namespace tvx::wox::vision
