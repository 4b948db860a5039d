#pragma once
// Bring-up fault injection from the daemon's environment: PROXY_FEATURE_FLAGS
// holds a mask of attempt counts in its low byte and the faults in bits 9
// and 10.
#include <cstdint>
#include <cstdlib>

namespace tvx::wox::proxy::device_manager {

inline constexpr uint32_t kFeatureDeviceInitFail = 0x200;
inline constexpr uint32_t kFeatureNnpBootTseTimeout = 0x400;

// 0 when the variable is absent; decimal, "0x" hexadecimal or leading-0 octal.
inline uint64_t proxy_feature_flags() {
  const char* text = std::getenv("PROXY_FEATURE_FLAGS");
  return text ? std::strtoull(text, nullptr, 0) : 0;
}

// Whether `fault` is asked for on the device made at `attempt_count`.
inline bool feature_fault_for(uint64_t flags, uint32_t fault, uint64_t attempt_count) {
  return (flags & fault) != 0 && attempt_count < 8 && ((flags & 0xFF) >> attempt_count & 1) != 0;
}

}  // namespace tvx::wox::proxy::device_manager
