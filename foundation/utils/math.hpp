#pragma once

namespace tvx::wox::math {

// Smallest multiple of `alignment` (a power of two) not below `value`.
// Computed unsigned so values near the int limits wrap instead of overflowing.
constexpr int ceil_pot(int value, int alignment) {
  const auto v = static_cast<unsigned>(value);
  const auto a = static_cast<unsigned>(alignment);
  const unsigned up = (v & (a - 1u)) != 0u ? a : 0u;
  return static_cast<int>((v & (0u - a)) + up);
}

}  // namespace tvx::wox::math
