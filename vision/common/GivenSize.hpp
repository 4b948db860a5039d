#pragma once
// The size a caller gives with a buffer it hands in: 0 says nothing (the
// caller vouches for the layout), anything else must cover what is read.
#include <cstdint>

#include "zel_vision_inference.h"

namespace tvx::wox::vision {

inline bool given_size_too_small(const zel_buffer& buffer, uint64_t needed) {
  return buffer.size != 0 && buffer.size < needed;
}

}  // namespace tvx::wox::vision
