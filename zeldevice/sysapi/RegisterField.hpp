#pragma once
// A field of a 32-bit register, bits lo..hi with both ends included, checked
// at compile time.
#include <cstdint>

namespace tvx::wox::zeldevice::sysapi {

struct RegField {
  uint32_t lo;
  uint32_t hi;

  constexpr RegField(uint32_t low, uint32_t high) : lo(low), hi(high) {
    if (low > high || high > 31) throw "register field out of a 32-bit word";
  }
  constexpr uint32_t width() const { return hi - lo + 1; }
  constexpr uint32_t mask() const { return static_cast<uint32_t>(((uint64_t{1} << width()) - 1) << lo); }
  constexpr uint32_t max() const { return mask() >> lo; }
  constexpr uint32_t get(uint32_t reg) const { return (reg & mask()) >> lo; }
  // The value placed in the field; bits beyond the field's width are dropped.
  constexpr uint32_t prep(uint32_t value) const { return (value << lo) & mask(); }
  constexpr uint32_t replace(uint32_t reg, uint32_t value) const { return (reg & ~mask()) | prep(value); }
};

constexpr RegField bit_field(uint32_t bit) { return RegField(bit, bit); }

}  // namespace tvx::wox::zeldevice::sysapi
