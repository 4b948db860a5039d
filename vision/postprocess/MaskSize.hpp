#pragma once
// The byte count of a segmentation mask, taken in 64 bits: a negative image
// dimension, or a count this host cannot address, has none.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace tvx::wox::vision {

inline std::optional<size_t> mask_bytes(int32_t width, int32_t height) {
  if (width < 0 || height < 0) return std::nullopt;
  const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (bytes > static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max())) return std::nullopt;
  return static_cast<size_t>(bytes);
}

}  // namespace tvx::wox::vision
