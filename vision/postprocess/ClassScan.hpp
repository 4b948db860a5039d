#pragma once
// The class scans of the detection decoders, 16 bytes at a time on the NEON
// path: a compare against the threshold marks the candidates and only the
// marked lanes are looked at, lowest first.
#include <cstddef>
#include <cstdint>

#include "SimdPath.hpp"

namespace tvx::wox::vision {

struct ClassBest {
  int32_t value = -128;
  int32_t index = 0;
};

// The largest of the n values that are at least `threshold`, the lowest
// index among equals; {-128, 0} when no value is larger than -128.
ClassBest best_class_at_least(const int8_t* values, size_t n, int32_t threshold, SimdPath path);

// The first index from `from` on whose value is at least `threshold`, or n.
size_t next_at_least(const uint8_t* values, size_t from, size_t n, uint8_t threshold, SimdPath path);

}  // namespace tvx::wox::vision
