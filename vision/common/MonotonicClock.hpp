#pragma once
// The library's statistics clock: monotonic, in microseconds.
#include <time.h>

#include <cstdint>

namespace tvx::wox::vision {

inline uint64_t monotonic_us() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace tvx::wox::vision
