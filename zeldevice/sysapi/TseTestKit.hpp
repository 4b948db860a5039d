#pragma once
// Test support for streaming-engine transfers: the 8-bit pattern and the
// 31-bit PRBS, fills of device memory along a transfer's walks, golden-model
// checks of what a transfer wrote, random memory slots and random transfer
// geometries. The PRBS state and the generators' factor scratch are one per
// process and unlocked: meant for one thread at a time.
//
// Returns: 0, -3 for a bad argument (before any device access), -1 for a
// mismatch or when no solution exists. A walk whose bytes cannot be held in a
// host buffer (above 1 GiB, or when the allocation fails) is a bad argument.
// Access flags (0 or 1) are checked and otherwise not used: the bridge's
// block transfers take none. Local memories (0x11000000..0x117FFFFF) are
// moved as buffers, since the bridge's block transfer treats that range as a
// port and would hit one address.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// State = value's low 31 bits.
void tse_prbs_seed(uint32_t value);
// Steps the x^31 + x^28 + 1 generator and returns the new state.
uint32_t tse_prbs_next();
uint32_t tse_prbs_state();

// Seed above 255: -3.
int32_t tse_pattern_make(uint8_t* buf, uint32_t length, uint32_t seed);
int32_t tse_pattern_make_seeded(uint32_t seed, uint8_t* buf, uint32_t length);
// Length 0 or seed above 255: -3; 0 when the buffer holds the pattern, else -1.
int32_t tse_pattern_verify(const uint8_t* buf, uint32_t length, uint32_t seed);

// Patterns and plain buffers.
// Seed above 255 or flag above 1: -3. The pattern at the address; with a
// mask, at address + 0x11000000 + k * 0x100000 for every bit k of it.
int32_t tse_pattern_fill(zelio_handle dev, uint64_t addr, uint32_t length, uint32_t seed, uint32_t flag);
int32_t tse_pattern_fill_masked(zelio_handle dev, uint64_t addr, uint32_t mask, uint32_t length, uint32_t seed,
                                uint32_t flag);
// 0 when the bytes at the address hold the pattern of the seed's low byte, else -1.
int32_t tse_pattern_check(zelio_handle dev, uint64_t addr, uint32_t length, uint32_t seed, uint32_t flag);
// buf[i] = start + i (8-bit).
int32_t tse_make_ramp(uint8_t start, uint8_t* buf, uint32_t length);
// words[0] = start; from 8 bytes on each further word is one above (direction
// 1) or below the last, byte count / 4 words in all.
int32_t tse_make_word_ramp(uint32_t start, uint32_t* words, uint32_t direction, uint32_t bytes);
// Length 0: -3; 0 when equal (a negative length compares nothing), else -1.
int32_t tse_compare_buffers(zelio_handle ignored, const uint8_t* first, const uint8_t* second, int32_t length);
// bytes / 4 words at random in [lo, hi); lo >= hi: -3.
int32_t tse_random_words(uint32_t lo, uint32_t hi, uint32_t* words, uint32_t bytes);
// Compared signed when is_signed is 1; its low byte above 1: -3.
int32_t tse_min32(uint32_t* out, uint32_t a, uint32_t b, uint32_t is_signed);
int32_t tse_max32(uint32_t* out, uint32_t a, uint32_t b, uint32_t is_signed);

// Fills along a walk (transfer descriptors only), one block write per run.
// Stream bytes 0, 1, 2, ... (mod 256) into the source runs.
int32_t tse_fill_src_counting(zelio_handle dev, const uint8_t* desc, uint32_t flag);
// Mode 1 the counting stream, any other mode the low bytes of successive PRBS values.
int32_t tse_fill_src(zelio_handle dev, const uint8_t* desc, uint32_t mode, uint32_t flag);
int32_t tse_fill_dst(zelio_handle dev, const uint8_t* desc, uint32_t mode, uint32_t flag);

// Checks of a transfer whose two sides move the same number of bytes.
// Destination mask 0: -3. The destination walk in every local memory of the
// mask equals the source stream: 0; -1 at the first copy that differs.
int32_t tse_check_transfer_copies(zelio_handle dev, const uint8_t* desc, uint32_t flag);
// Golden model: the source holds the seed's pattern of `period` bytes
// repeated by address; the transfer must have written it into the window of
// `window` bytes around the destination address (bytes it does not write
// read 0), in device memory or in each local memory of the mask. Seed 1..255.
int32_t tse_check_transfer(zelio_handle dev, const uint8_t* desc, uint32_t seed, uint32_t period, uint32_t window,
                           uint32_t flag);
// As above; returns, and stores, the number of differing bytes of the first
// window that differs. With retry 1 and mask 0 a differing byte is re-read as
// part of its word up to 5 times and counts as equal when one read matches.
int32_t tse_check_transfer_count(zelio_handle dev, uint32_t* mismatches, const uint8_t* desc, uint32_t seed,
                                 uint32_t period, uint32_t window, uint32_t retry, uint32_t flag);
// The data check of tse_check_transfer; the expected reduction of the source
// words and the engine's reduction results are logged beside it, not judged.
int32_t tse_check_transfer_reduce(zelio_handle dev, const uint8_t* desc, uint32_t seed, uint32_t period,
                                  uint32_t window, uint32_t initial_min, uint32_t initial_max, uint32_t pkt_flag,
                                  uint32_t flag);
// Host only: the window that the transfer makes of the periodic source image
// equals `expected` (window bytes): 0, else -1.
int32_t tse_model_transfer(const uint8_t* desc, const uint8_t* src_image, const uint8_t* expected, uint32_t period,
                           uint32_t window);
// Host only, by offsets from each side's base: the stream gathered from the
// source image and scattered into `length` zeroed bytes equals the expected
// image. Takes both images (from malloc) and frees them. A run outside the
// expected image, or at a negative offset, is a mismatch.
int32_t tse_model_transfer_linear(const uint8_t* desc, uint8_t* src_image, uint8_t* expected, uint32_t length);
// The stream of the first image (period p1) along the source walk equals the
// second image (period p2) along the destination walk: 0, else -1.
int32_t tse_compare_views(zelio_handle ignored, const uint8_t* desc, const uint8_t* first, uint32_t p1,
                          const uint8_t* second, uint32_t p2, uint32_t flag);
// Minimum and maximum of the source stream's 32-bit words, signed when bit 6
// of byte 12 is set; unchanged from their starting values below 4 bytes.
int32_t tse_src_minmax(zelio_handle dev, const uint8_t* desc, uint32_t* min, uint32_t* max, uint32_t flag);

// Random regions. Local slots are `rows` rows of eight entries (one per
// processor), row-major; pools are entry arrays; an entry is free at 0 and
// set to 1 once chosen. Kinds: 0 local, 1 shared memory, 2 DDR.
int32_t tse_slots_free_local(const uint8_t* local, uint32_t rows);
int32_t tse_slots_free_unicast(const uint8_t* local, uint32_t rows, const uint8_t* multicast);
int32_t tse_slots_free_count(const uint8_t* pool, uint32_t count);
int32_t tse_slots_free_count_b(const uint8_t* pool, uint32_t count);
// Picks a source and a destination of an allowed kind pair (pairs[3 * s + d]
// non-zero) from free entries: 0, or -1 with nothing marked.
int32_t tse_random_regions(uint8_t* local, uint32_t rows, uint32_t local_size, uint8_t* multicast, uint8_t* shm,
                           uint32_t shm_count, uint32_t shm_size, uint8_t* ddr, uint32_t ddr_count, uint32_t ddr_size,
                           const uint8_t* pairs, uint64_t* src, uint64_t* dst, uint32_t* mask, uint32_t* src_kind,
                           uint32_t* dst_kind);
// A total from [lo0, hi0) with at least three prime factors and two distinct
// divisors of it from [lo1, hi1) and [lo2, hi2); all three lo0 when none.
int32_t tse_random_sizes(uint32_t lo1, uint32_t hi1, uint32_t lo2, uint32_t hi2, uint32_t lo0, uint32_t hi0,
                         uint32_t* first_divisor, uint32_t* second_divisor, uint32_t* total);

// Random geometries for a transfer descriptor whose type and addresses are
// set. A run of 0 is left to the generator; negative 1 allows negative
// strides (the base then moves up so the walk stays above it). The PRBS is
// seeded with `seed` first. 0, -1 when no geometry fits, -3 for a bad argument.
int32_t tse_random_geometry(uint32_t src_run, uint32_t dst_run, uint32_t total, uint32_t src_extent,
                            uint32_t dst_extent, uint32_t seed, uint32_t negative, uint8_t* desc);
// Stride mode 0 dense, 1 multiples of 16, 2 free.
int32_t tse_random_geometry_mode(uint32_t src_run, uint32_t dst_run, uint32_t total, uint32_t src_extent,
                                 uint32_t dst_extent, uint32_t seed, uint32_t negative, uint32_t mode, uint8_t* desc);
int32_t tse_random_geometry_words(uint32_t src_run, uint32_t dst_run, uint32_t total, uint32_t src_extent,
                                  uint32_t dst_extent, uint32_t seed, uint32_t negative, uint8_t* desc);
// Source runs that never cross a 2048-byte block; sets bit 2 of byte 12.
int32_t tse_random_geometry_2k(uint32_t src_run, uint32_t dst_run, uint32_t total, uint32_t src_extent,
                               uint32_t dst_extent, uint32_t seed, uint32_t negative, uint8_t* desc);
// Source strides for counts c1..c4 inside the extent whose runs stay inside
// 2048-byte blocks from `base`: 0, or -1 with all four 0.
int32_t tse_random_strides_2k(uint32_t base, uint32_t extent, uint32_t run, int32_t* s1, uint32_t c1, int32_t* s2,
                              uint32_t c2, int32_t* s3, uint32_t c3, int32_t* s4, uint32_t c4);
// 1 when every run of the walk lies inside one 2048-byte block (16-bit arithmetic), else 0.
int32_t tse_runs_fit_2k(uint32_t base, uint32_t run, int32_t s1, uint32_t c1, int32_t s2, uint32_t c2, int32_t s3,
                        uint32_t c3, int32_t s4, uint32_t c4);
// Places the factor scratch's prime factors from number `depth` on into its
// free dimensions, none above 65536: 0 placed, 1 impossible.
int32_t tse_distribute_factors(uint32_t depth);

namespace tvx::wox::zeldevice::sysapi::tse_kit {

// Swaps entry i, for each i of 0..n-1 in turn, with entry (next PRBS mod m).
void prbs_shuffle(uint32_t* entries, uint32_t n, uint32_t m);

// The factor scratch for one side: the prime factors of `count`, five
// dimensions starting as (first, 1, 1, 1, 1) with the first fixed or not,
// and `type` dimensions in use (2..5).
void prepare_factors(uint64_t count, uint32_t type, uint32_t first, bool first_fixed);
// The scratch's dimensions L, C1..C4.
const uint32_t* factor_dims();

}  // namespace tvx::wox::zeldevice::sysapi::tse_kit
