/*
 * Finds scores that reach a threshold, either the best one of a row or the next position that
 * qualifies. On the NEON path whole blocks of 16 go first and the scalar loop finishes the
 * remainder; on another path the scalar loop does all the work from the same index, so both paths
 * give the same answer.
 */
#include "ClassScan.hpp"

#include <algorithm>

#include "Neon.hpp"

namespace tvx::wox::vision {

namespace {

void consider(ClassBest& best, int32_t value, size_t index) {
  // Strictly greater keeps the lowest index among equals, because candidates arrive in ascending
  // order.
  if (value > best.value) {
    best.value = value;
    best.index = static_cast<int32_t>(index);
  }
}

}  // namespace

ClassBest best_class_at_least(const int8_t* values, size_t n, int32_t threshold, SimdPath path) {
  ClassBest best;
  size_t i = 0;
  if (path == SimdPath::neon) {
    // No byte reaches a threshold above 127; every byte one below -128.
    if (threshold > 127) return best;
    const int8x16_t limit = vdupq_n_s8(static_cast<int8_t>(std::max(threshold, -128)));
    for (; i + 16 <= n; i += 16) {
      const int8x16_t v = vld1q_s8(values + i);
      uint64_t marked = lane_nibbles(vcgeq_s8(v, limit));
      while (marked != 0) {
        // Four mask bits belong to each lane: a lowest set bit of 20 is lane 5.
        const unsigned lane = static_cast<unsigned>(__builtin_ctzll(marked)) / 4;
        consider(best, values[i + lane], i + lane);
        marked &= ~(uint64_t{0xF} << (lane * 4));
      }
    }
  }
  for (; i < n; ++i) {
    if (values[i] >= threshold) consider(best, values[i], i);
  }
  return best;
}

size_t next_at_least(const uint8_t* values, size_t from, size_t n, uint8_t threshold, SimdPath path) {
  size_t i = from;
  if (path == SimdPath::neon) {
    const uint8x16_t limit = vdupq_n_u8(threshold);
    for (; i + 16 <= n; i += 16) {
      const uint64_t marked = lane_nibbles(vcgeq_u8(vld1q_u8(values + i), limit));
      if (marked != 0) return i + static_cast<unsigned>(__builtin_ctzll(marked)) / 4;
    }
  }
  for (; i < n; ++i) {
    if (values[i] >= threshold) return i;
  }
  return n;
}

}  // namespace tvx::wox::vision
