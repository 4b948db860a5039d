/*
 * Moves bit fields between arrays of 32-bit words, one bit at a time, and lays them out over a TAP
 * chain. The writers go through put_bit, which keeps the other bits of the word, so a stream can
 * be built piece by piece. build_chain_bits and extract_tap_bits walk the TAPs in the same order,
 * so a field is found again at the offset where it was laid.
 */
#include "JtagBits.hpp"

namespace tvx::wox::aux {

namespace {

bool bit_at(const uint32_t* array, uint32_t n) { return ((array[n / 32] >> (n % 32)) & 1u) != 0; }

void put_bit(uint32_t* array, uint32_t n, bool on) {
  const uint32_t mask = 1u << (n % 32);
  array[n / 32] = on ? (array[n / 32] | mask) : (array[n / 32] & ~mask);
}

}  // namespace

void set_bits(uint32_t* array, uint32_t value, uint32_t position, uint32_t count) {
  for (uint32_t i = 0; i < count && i < 32; ++i) put_bit(array, position + i, ((value >> i) & 1u) != 0);
}

void copy_bits(uint32_t* array, const uint32_t* words, uint32_t position, uint32_t count) {
  for (uint32_t i = 0; i < count; i += 32) {
    const uint32_t n = count - i < 32 ? count - i : 32;
    set_bits(array, words[i / 32], position + i, n);
  }
}

void extract_bits(const uint32_t* source, uint32_t* destination, uint32_t position, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) put_bit(destination, i, bit_at(source, position + i));
}

void reverse_bits(const uint32_t* source, uint32_t* destination, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) put_bit(destination, count - 1 - i, bit_at(source, i));
}

uint32_t build_chain_bits(uint32_t* array, uint32_t taps, uint32_t selected, const uint32_t* lengths, uint32_t mode,
                          uint32_t length, const uint32_t* field) {
  if (mode > 1) return 0;
  uint32_t p = 0;
  for (uint32_t t = taps; t-- > 0;) {
    if (t != selected) {
      const uint32_t ones = mode == 0 ? lengths[t] : 1;
      for (uint32_t i = 0; i < ones; ++i) put_bit(array, p + i, true);
      p += ones;
    } else {
      copy_bits(array, field, p, length);
      // Advances by the TAP's own length, not by `length`; a shorter field leaves the rest of its
      // slot as it was in the array.
      p += lengths[t];
    }
  }
  return p;
}

void extract_tap_bits(const uint32_t* array, uint32_t taps, uint32_t selected, const uint32_t* lengths,
                      uint32_t mode, uint32_t* field) {
  if (mode > 1) return;
  uint32_t p = 0;
  for (uint32_t t = taps; t-- > 0;) {
    if (t == selected) {
      extract_bits(array, field, p, lengths[t]);
      return;
    }
    // With three 7-bit TAPs and TAP 0 selected, mode 0 skips 14 bits and mode 1 skips 2.
    p += mode == 0 ? lengths[t] : 1;
  }
}

}  // namespace tvx::wox::aux
