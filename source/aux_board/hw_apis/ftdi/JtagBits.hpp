#pragma once
// Bit streams of the JTAG chain: arrays of 32-bit words, bit n at bit n % 32
// of word n / 32 (bit 0 is shifted first).
#include <cstdint>

namespace tvx::wox::aux {

// Writes the low `count` (0 to 32) bits of `value` at bit `position`.
void set_bits(uint32_t* array, uint32_t value, uint32_t position, uint32_t count);
// Writes `count` bits taken from `words` at bit `position`.
void copy_bits(uint32_t* array, const uint32_t* words, uint32_t position, uint32_t count);
// Copies `count` bits of `source` from bit `position` to `destination` from bit 0.
void extract_bits(const uint32_t* source, uint32_t* destination, uint32_t position, uint32_t count);
// Writes the `count`-bit string of `source` in reverse order.
void reverse_bits(const uint32_t* source, uint32_t* destination, uint32_t count);
// Lays `field` (`length` bits) out over the chain for the selected TAP, the
// other TAPs in bypass: mode 0 instruction (their lengths in ones), mode 1
// data (one 1-bit each), from TAP count - 1 down to 0. Gives the bits laid.
uint32_t build_chain_bits(uint32_t* array, uint32_t taps, uint32_t selected, const uint32_t* lengths, uint32_t mode,
                          uint32_t length, const uint32_t* field);
// The selected TAP's field (lengths[selected] bits) of a captured chain stream.
void extract_tap_bits(const uint32_t* array, uint32_t taps, uint32_t selected, const uint32_t* lengths,
                      uint32_t mode, uint32_t* field);

}  // namespace tvx::wox::aux
