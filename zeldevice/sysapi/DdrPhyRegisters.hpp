/*
 * Builds arrays of DdrWrite records at compile time and touches no hardware itself; code such as
 * ddr_apply in DdrTrain.cpp carries such lists out. Small helpers make the pieces: list for
 * hand-written entries, per_slice_bits and per_slice_words for values that differ by data slice,
 * and join to string pieces together. Board, timing and mode-register functions build on these, so
 * that variants share one sequence and differ just in their arguments. Position in an array is the
 * order of the writes, so where two entries hit the same field the later one decides the final
 * value. Masked entries keep the neighbouring bits, while whole-word entries replace the register.
 */
#pragma once
// Built-in PI, PHY and controller presets: board wiring, per-slice PHY
// tables, controller timing sets and pad settings, each a list of writes in
// the order the hardware is given them.
#include <algorithm>
#include <array>
#include <cstdint>

#include "sysapi/DdrRegisters.hpp"

namespace tvx::wox::zeldevice::sysapi::ddr::preset {

inline constexpr DdrBlock CTL = DdrBlock::ctl;
inline constexpr DdrBlock PI = DdrBlock::pi;
inline constexpr DdrBlock PHY = DdrBlock::phy;

// The result's length is the sum of the parts' lengths, taken from their types. The comma fold
// runs left to right, so `at` has moved past one part before the next is copied and the argument
// order becomes the write order. Entries are neither merged nor sorted. At least one part is
// needed, because a fold over + has no value for an empty pack.
template <size_t... N>
constexpr auto join(const std::array<DdrWrite, N>&... parts) {
  std::array<DdrWrite, (N + ...)> out{};
  size_t at = 0;
  ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
  return out;
}
// Taking the array by reference lets the compiler count the braced entries. The std::array copy
// can then be returned from functions and handed to join, which a raw array could not.
template <size_t N>
constexpr auto list(const DdrWrite (&writes)[N]) {
  return std::to_array(writes);
}
// PHY n bits lo..hi of data slice k = values[k], slice 0 first.
constexpr std::array<DdrWrite, NUM_DATA_SLICES> per_slice_bits(uint16_t n, uint32_t lo, uint32_t hi,
                                                               std::array<uint32_t, NUM_DATA_SLICES> values) {
  std::array<DdrWrite, NUM_DATA_SLICES> out{};
  // The register number grows by 256 per slice: for n = 45, slice 0 uses PHY 45 and slice 7 uses
  // PHY 45 + 1792 = 1837.
  for (uint32_t k = 0; k < NUM_DATA_SLICES; ++k) out[k] = bits(PHY, n + PHY_SLICE_STRIDE * k, lo, hi, values[k]);
  return out;
}
// Unlike per_slice_bits, this replaces the full register in each slice, so `values` must hold all
// 32 bits and not just the field of interest.
constexpr std::array<DdrWrite, NUM_DATA_SLICES> per_slice_words(uint16_t n,
                                                                std::array<uint32_t, NUM_DATA_SLICES> values) {
  std::array<DdrWrite, NUM_DATA_SLICES> out{};
  for (uint32_t k = 0; k < NUM_DATA_SLICES; ++k) out[k] = word(PHY, n + PHY_SLICE_STRIDE * k, values[k]);
  return out;
}

// Board wiring of the quennet / m75 boards and of board types 4 and 5.
inline constexpr std::array<uint32_t, 8> M75_SLICE_FLAGS = {1, 1, 0, 0, 0, 0, 1, 1};
// Each word is a permutation, holding the hex digits 0 to 7 once each. An edited entry has to stay
// one, or two positions would share a number and another would be lost.
inline constexpr std::array<uint32_t, 8> M75_DQ_MAPS = {0x26740513, 0x06752314, 0x41027563, 0x76213540,
                                                        0x67310245, 0x03756214, 0x04167352, 0x53461720};
// Also one permutation per slice. Only slice 0 has the same word as in M75_DQ_MAPS.
inline constexpr std::array<uint32_t, 8> ALT_DQ_MAPS = {0x26740513, 0x07652314, 0x42071563, 0x76103542,
                                                        0x46031275, 0x73046215, 0x73256041, 0x72460513};
inline constexpr uint32_t BOARD_CA_MAP = 0x30214657;  // PHY 2650

// Eight five-bit fields that run on across three registers. Here PI 289 bytes 1 to 3 take 0, 1, 2,
// PI 290 takes 3 and PI 524 takes 4 to 7 from its low byte up. Byte 0 of PI 289 lies outside the
// mask and keeps its value.
inline constexpr auto INDEX_GROUP_1 = list({masked(PI, 289, 0x1F1F1F00, 0x02010000), bits(PI, 290, 0, 4, 3),
                                            masked(PI, 524, 0x1F1F1F1F, 0x07060504)});
// Numbers 0x10 to 0x17 in plain order. It shares PI 287 with INDEX_GROUP_3: this group owns bits
// 0-4 and that one bytes 1 to 3, so the two may be applied in either order, as the two board lists
// do.
inline constexpr auto INDEX_GROUP_2 = list({masked(PI, 286, 0x1F1F1F00, 0x12111000), bits(PI, 287, 0, 4, 0x13),
                                            masked(PI, 522, 0x1F1F1F1F, 0x17161514)});
// Numbers 8 to 15, but out of order: read by field they are 9, 14, 10, 15, then 8, 13, 11, 12.
inline constexpr auto INDEX_GROUP_3 = list({masked(PI, 287, 0x1F1F1F00, 0x0A0E0900), bits(PI, 288, 0, 4, 0xF),
                                            masked(PI, 523, 0x1F1F1F1F, 0x0C0B0D08)});
inline constexpr auto PI94 = list({bits(PI, 94, 16, 16, 1)});
inline constexpr auto PHY_2328_2329 = list({bits(PHY, 2328, 0, 19, 0x33), bits(PHY, 2329, 0, 19, 0xC)});

// The three-bit fields of PI 97, 98, 465 and 466 receive 6, 4, 5, 7, 3, 1, 2, 0, again each number
// once. Bit 0 of PI 97 needs its own entry because the mask 0x07070700 does not cover it.
inline constexpr auto BOARD_M75 = join(
    PI94, INDEX_GROUP_1, INDEX_GROUP_2, INDEX_GROUP_3,
    list({bits(PI, 97, 0, 0, 1), masked(PI, 97, 0x07070700, 0x05040600), bits(PI, 98, 0, 2, 7),
          masked(PI, 465, 0x07070700, 0x02010300), bits(PI, 466, 0, 2, 0), word(PHY, 2650, BOARD_CA_MAP),
          bits(PHY, 2651, 0, 7, 0x98)}),
    per_slice_bits(45, 0, 0, M75_SLICE_FLAGS), list({slices(bits(PHY, 114, 0, 3, 8))}), per_slice_words(113, M75_DQ_MAPS),
    list({bits(PHY, 2062, 0, 23, 0xDCBA98), bits(PHY, 2318, 0, 23, 0xDCBA98), bits(PHY, 2319, 0, 23, 0xDCBA98),
          bits(PHY, 2080, 0, 29, 0x0A418820), bits(PHY, 2336, 0, 29, 0x0A418820), word(PHY, 2593, 0x04400002),
          word(PHY, 2594, 0x08200180), word(PHY, 2595, 0x00020110)}),
    PHY_2328_2329);

// The DQ maps are the one thing that varies between the boards built here, so any other change
// reaches BOARD_TYPE45 and BOARD_ALT alike. The PI 97, 98, 465 and 466 fields become 7, 5, 6, 4,
// 1, 2, 0, 3.
constexpr auto board_type45(const std::array<uint32_t, 8>& dq_maps) {
  return join(list({word(PHY, 2650, BOARD_CA_MAP), masked(PI, 97, 0x07070700, 0x06050700), bits(PI, 98, 0, 2, 4),
                    masked(PI, 465, 0x07070700, 0x00020100), bits(PI, 466, 0, 2, 3)}),
              per_slice_bits(45, 0, 0, M75_SLICE_FLAGS), per_slice_words(113, dq_maps), INDEX_GROUP_1, INDEX_GROUP_3,
              INDEX_GROUP_2, PI94,
              list({bits(PHY, 2593, 8, 31, 0x44002), word(PHY, 2594, 0x08200180), bits(PHY, 2595, 0, 7, 0x10)}),
              PHY_2328_2329);
}
inline constexpr auto BOARD_TYPE45 = board_type45(M75_DQ_MAPS);
inline constexpr auto BOARD_ALT = board_type45(ALT_DQ_MAPS);
// Meant to go on top of BOARD_TYPE45. PI 97 and 98 change from 7, 5, 6, 4 to 2, 0, 1, 3, and PI
// 465 and 466 from 1, 2, 0, 3 to 7, 5, 6, 4, so the low and high halves of the numbering trade
// places.
inline constexpr auto PI_ADJUST_TYPE45 =
    list({masked(PI, 97, 0x07070700, 0x01000200), bits(PI, 98, 0, 2, 3), masked(PI, 465, 0x07070700, 0x06050700),
          bits(PI, 466, 0, 2, 4), masked(PI, 287, 0x1F1F1F00, 0x0C0A0D00), bits(PI, 288, 0, 4, 0xB),
          masked(PI, 523, 0x1F1F1F00, 0x080F0900)});

// Per-slice PHY tables: register, table a, table b; the same word in every slice.
struct SliceWord {
  // Register number within slice 0; the copy for slice k is reg + 256 * k.
  uint16_t reg;
  uint32_t a;
  uint32_t b;
};
// These rows are not DdrWrite records: whoever applies them has to choose column a or b and repeat
// the word over the slices. The columns differ in every row, so a mix of both would match neither
// table.
inline constexpr std::array<SliceWord, 14> BOARD_SLICE_TABLE = {{
    {99, 0x0C000000, 0x0E000000},
    {100, 0x000C0B0B, 0x000E0D0D},
    {103, 0x010C073E, 0x010C083E},
    {104, 0x000F0C31, 0x000F0C37},
    {106, 0x01140120, 0x01470120},
    {108, 0x000002CC, 0x00000322},
    {112, 0x000C2010, 0x000E2010},
    {115, 0x044C044C, 0x04A104A1},
    {116, 0x044C044C, 0x04A104A1},
    {117, 0x044C044C, 0x04A104A1},
    {118, 0x044C044C, 0x04A104A1},
    {119, 0x0000044C, 0x000004A1},
    {129, 0x001700A0, 0x01C200A0},
    {132, 0x00040000, 0x00060000},
}};

// Controller timing sets: whole words in this order.
inline constexpr auto TIMING_SET_A = list({
    word(CTL, 73, 0x000E1003), word(CTL, 75, 0x256), word(CTL, 77, 0x256), word(CTL, 80, 0x00050007),
    word(CTL, 81, 0x012B0007), word(CTL, 82, 0x00012B11), word(CTL, 83, 0x0011012B), word(CTL, 84, 0x0007012B),
    word(CTL, 85, 0x705), word(CTL, 86, 0x0011012B), word(CTL, 87, 0x012B012B), word(CTL, 88, 0x00012B11),
    word(CTL, 97, 0x000F000F), word(CTL, 98, 0x02660266), word(CTL, 99, 0x02660266), word(CTL, 316, 0x01010202),
    word(CTL, 317, 0x0FFF0000), word(CTL, 318, 0x0003FF00), word(CTL, 319, 0x1FFF1000), word(CTL, 320, 0x0003FF00),
    word(PI, 79, 0x00080200), word(PI, 191, 0x000E4812), word(PI, 193, 0x256), word(PI, 195, 0x256),
    word(PI, 267, 0xF), word(PI, 272, 0x266), word(PI, 277, 0x01000266),
});
// Covers each register of TIMING_SET_A and adds PI 84, 153, 155, 157, 244, 249 and 254. Applying B
// after A therefore replaces all of A, while A after B leaves those seven PI words at B's values.
inline constexpr auto TIMING_SET_B = list({
    word(PI, 84, 0x01000001), word(PI, 153, 0x13), word(PI, 155, 0x2AC), word(PI, 157, 0x32B),
    word(PI, 244, 0x14), word(PI, 249, 0x2B9), word(PI, 254, 0x0100033B),
    word(CTL, 73, 0x00131003), word(CTL, 75, 0x2AC), word(CTL, 77, 0x32B), word(CTL, 80, 0x0005000A),
    word(CTL, 81, 0x0156000A), word(CTL, 82, 0x0001560E), word(CTL, 83, 0x00110196), word(CTL, 84, 0x000A0196),
    word(CTL, 85, 0xA05), word(CTL, 86, 0x000E0156), word(CTL, 87, 0x01960156), word(CTL, 88, 0x00019611),
    word(CTL, 97, 0x00140014), word(CTL, 98, 0x02B902B9), word(CTL, 99, 0x033B033B), word(CTL, 316, 0x01010101),
    word(CTL, 317, 0x1FFF0000), word(CTL, 318, 0x0003FF00), word(CTL, 319, 0x3FFF2000), word(CTL, 320, 0x0003FF00),
    word(PI, 79, 0x00080100), word(PI, 191, 0x00134812), word(PI, 193, 0x32B), word(PI, 195, 0x32B),
    word(PI, 267, 0x14), word(PI, 272, 0x33B), word(PI, 277, 0x0100033B),
});
// Fixes the registers and their order, so sets C, D and E can replace one another without
// leftovers. In all three, the top byte of PI 84 and the two low bytes of CTL 316 carry the same
// number: 1, 2 or 4.
constexpr auto timing_subset(uint32_t pi84, std::array<uint32_t, 5> ctl316, uint32_t pi79, uint32_t pi99) {
  return list({word(PI, 84, pi84), word(CTL, 316, ctl316[0]), word(CTL, 317, ctl316[1]), word(CTL, 318, ctl316[2]),
               word(CTL, 319, ctl316[3]), word(CTL, 320, ctl316[4]), word(PI, 79, pi79), word(PI, 99, pi99)});
}
// Has the same PI 84, CTL 316-320 and PI 79 words as TIMING_SET_B, without the rest of that set.
inline constexpr auto TIMING_SET_C =
    timing_subset(0x01000001, {0x01010101, 0x1FFF0000, 0x0003FF00, 0x3FFF2000, 0x0003FF00}, 0x00080100, 0x00010000);
// The CTL 316-320 and PI 79 words equal those of TIMING_SET_A.
inline constexpr auto TIMING_SET_D =
    timing_subset(0x02000001, {0x01010202, 0x0FFF0000, 0x0003FF00, 0x1FFF1000, 0x0003FF00}, 0x00080200, 0x00010000);
// The one subset with PI 79 at zero and with bit 0 of PI 99 set.
inline constexpr auto TIMING_SET_E =
    timing_subset(0x04000001, {0x01010404, 0x03FF0000, 0x00007F00, 0x07FF0400, 0x00007F00}, 0, 0x00010001);

// Pad settings.
inline constexpr auto PAD_CLEAR_8_16 = list({bits(PHY, 2691, 8, 16, 0), bits(PHY, 2699, 8, 16, 0),
                                             bits(PHY, 2701, 8, 16, 0), bits(PHY, 2697, 8, 16, 0)});
inline constexpr auto LPDDR4X = list({
    bits(PHY, 2688, 6, 9, 9), bits(PHY, 2689, 6, 9, 9), bits(PHY, 2690, 14, 17, 9), bits(PHY, 2692, 14, 17, 7),
    bits(PHY, 2700, 14, 17, 9), bits(PHY, 2696, 14, 17, 6), bits(PHY, 2698, 14, 17, 6),
    slices(bits(PHY, 97, 24, 27, 9)), bits(PHY, 2624, 0, 12, 151), bits(PHY, 2636, 0, 7, 6),
    bits(PHY, 2665, 12, 17, 16), bits(PHY, 2665, 6, 11, 16), bits(PHY, 2699, 21, 24, 0), bits(PHY, 2697, 21, 24, 0),
});
// Sets only bits 4-7 and 9-12 of PHY 2624, so the outcome depends on what was there: over
// LPDDR4X's 151 (0x97) the field becomes 0xCA7. It also leaves PHY 2636, 2697 and 2699 as LPDDR4X
// set them.
inline constexpr auto PAD_640 = list({
    bits(PHY, 2688, 6, 9, 10), bits(PHY, 2689, 6, 9, 10), bits(PHY, 2690, 14, 17, 10), bits(PHY, 2692, 14, 17, 10),
    bits(PHY, 2700, 14, 17, 10), bits(PHY, 2696, 14, 17, 10), bits(PHY, 2698, 14, 17, 10),
    slices(bits(PHY, 97, 8, 11, 10)), bits(PHY, 2624, 4, 7, 10), bits(PHY, 2624, 9, 12, 6),
    bits(PHY, 2665, 12, 17, 11), bits(PHY, 2665, 6, 11, 11),
});
inline constexpr auto PAD_137_OFF = list({slices(bits(PHY, 137, 16, 31, 0xF0F0))});
// The exact complement of PAD_137_OFF in the same upper half-word, so either list fully undoes the
// other; bits 0-15 are kept.
inline constexpr auto PAD_137_ON = list({slices(bits(PHY, 137, 16, 31, 0x0F0F))});
// PHY 2088 and 2344 are the same register, number 40, in the two address slices that begin at 2048
// and 2304.
inline constexpr auto ADDR_SLICE_16_26 = list({bits(PHY, 2088, 16, 26, 2), bits(PHY, 2344, 16, 26, 2)});
// The value 0x10404 spans three six-bit fields: 4 in bits 0-5, 16 in bits 6-11 and 16 in bits
// 12-17. The upper two match what LPDDR4X writes there.
inline constexpr auto PAD_2665_2666 = list({bits(PHY, 2665, 0, 17, 0x10404), bits(PHY, 2666, 0, 19, 2)});
inline constexpr auto LPDDRPAD4X = join(
    list({bits(PHY, 2686, 0, 30, 0x4BFCC), bits(PHY, 2636, 0, 7, 6)}),
    per_slice_bits(88, 16, 22, {2, 2, 2, 2, 0, 0, 0, 0}), ADDR_SLICE_16_26, PAD_2665_2666);
// Writes wider fields that enclose those of LPDDR4X. For example, 0x27F in PHY 2688 puts the same
// 9 into bits 6-9 but also fixes the bits around it, and PHY 2636 ends at 0 where LPDDR4X gives 6.
inline constexpr auto LPDDR4X_EXT = join(
    list({bits(PHY, 2688, 0, 11, 0x27F), bits(PHY, 2689, 0, 11, 0x27F), bits(PHY, 2690, 0, 19, 0x27F11),
          bits(PHY, 2700, 0, 19, 0x27F11), bits(PHY, 2692, 0, 19, 0x27FFF), bits(PHY, 2696, 0, 19, 0x27F11),
          bits(PHY, 2698, 0, 19, 0x27F11), bits(PHY, 2669, 0, 11, 0x9A5), slices(bits(PHY, 97, 16, 27, 0x9A5)),
          slices(bits(PHY, 97, 0, 11, 0x9A5)), bits(PHY, 2624, 0, 12, 151), bits(PHY, 2636, 0, 7, 0)}),
    list({bits(PHY, 88, 16, 22, 2), bits(PHY, 88 + 256, 16, 22, 2), bits(PHY, 88 + 512, 16, 22, 2),
          bits(PHY, 88 + 768, 16, 22, 2), bits(PHY, 88 + 1024, 16, 22, 2), bits(PHY, 88 + 1280, 16, 22, 2),
          bits(PHY, 88 + 1536, 16, 22, 2)}),
    ADDR_SLICE_16_26, PAD_2665_2666, list({bits(PHY, 2638, 0, 23, 0xC98C98)}));

// Mode-register value presets in the PI.
inline constexpr auto ODT_44 = list({
    bits(PI, 375, 0, 7, 0x2C), bits(PI, 384, 0, 7, 0x2C), bits(PI, 429, 0, 7, 0x2C), bits(PI, 438, 0, 7, 0x2C),
    bits(PI, 544, 8, 15, 0x2C), bits(PI, 560, 8, 15, 0x2C), bits(PI, 547, 0, 7, 0x2C), bits(PI, 563, 0, 7, 0x2C),
    bits(PI, 348, 0, 7, 4), bits(PI, 357, 0, 7, 4), bits(PI, 402, 0, 7, 4), bits(PI, 411, 0, 7, 4),
    bits(PI, 536, 16, 23, 4), bits(PI, 552, 16, 23, 4), bits(PI, 539, 0, 7, 4), bits(PI, 555, 0, 7, 4),
});
// Sets four fields to 0x2C that ODT_44 sets to 4: PI 402, 411, 552 and 555. The other four agree
// with ODT_44, so the order of the two lists matters for those first four alone.
inline constexpr auto ODT_44B = list({
    bits(PI, 375, 0, 7, 0x2C), bits(PI, 402, 0, 7, 0x2C), bits(PI, 429, 0, 7, 0x2C), bits(PI, 384, 0, 7, 0x2C),
    bits(PI, 411, 0, 7, 0x2C), bits(PI, 438, 0, 7, 0x2C), bits(PI, 552, 16, 23, 0x2C), bits(PI, 555, 0, 7, 0x2C),
});
// For chip select and set r: the MR11 (value `mr11`) and MR1/MR2 (0x11) rows.
constexpr auto mr_rows(uint16_t r, uint32_t mr11) {
  // Two strides are at work: 27 registers per r for the first pair of each kind and 8 for the
  // second. With r = 1 the `mr11` value goes to PI 373, 382, 543 and 545. Callers here use r from
  // 0 to 3.
  return list({bits(PI, 346 + 27 * r, 24, 31, mr11), bits(PI, 355 + 27 * r, 24, 31, mr11),
               bits(PI, 535 + 8 * r, 8, 15, mr11), bits(PI, 537 + 8 * r, 24, 31, mr11),
               bits(PI, 347 + 27 * r, 0, 7, 0x11), bits(PI, 356 + 27 * r, 0, 7, 0x11),
               bits(PI, 535 + 8 * r, 16, 23, 0x11), bits(PI, 538 + 8 * r, 0, 7, 0x11)});
}
// Same strides as mr_rows: r = 1 gives PI 375, 384, 544 and 547. No bits overlap with mr_rows, so
// the two can be joined in either order.
constexpr auto mr3_rows(uint16_t r) {
  return list({bits(PI, 348 + 27 * r, 0, 7, 4), bits(PI, 357 + 27 * r, 0, 7, 4), bits(PI, 536 + 8 * r, 16, 23, 4),
               bits(PI, 539 + 8 * r, 0, 7, 4)});
}
inline constexpr auto CA_VREF_LEVELS = list({bits(PI, 188, 24, 30, 28), bits(PI, 188, 16, 22, 10),
                                             bits(PI, 189, 8, 14, 28), bits(PI, 189, 0, 6, 10)});
// Writes 4 into the fields of all four r values, which undoes any 0x2C that ODT_44 or ODT_44B left
// in them.
inline constexpr auto MR_VALUES_A =
    join(mr3_rows(0), mr_rows(0, 0x34), mr3_rows(1), mr_rows(1, 0x34), mr3_rows(2), mr_rows(2, 0x34), mr3_rows(3),
         mr_rows(3, 0x34), CA_VREF_LEVELS);
inline constexpr auto MR_VALUES_B = join(
    list({bits(PI, 348, 0, 7, 4), bits(PI, 357, 0, 7, 4), bits(PI, 375, 0, 7, 0x2C), bits(PI, 384, 0, 7, 0x2C),
          bits(PI, 402, 0, 7, 0x2C), bits(PI, 411, 0, 7, 0x2C), bits(PI, 429, 0, 7, 0x2C), bits(PI, 438, 0, 7, 0x2C),
          bits(PI, 536, 16, 23, 4), bits(PI, 544, 16, 23, 4), bits(PI, 539, 0, 7, 4), bits(PI, 547, 0, 7, 4),
          bits(PI, 552, 16, 23, 0x2C), bits(PI, 555, 0, 7, 0x2C), bits(PI, 560, 0, 7, 4), bits(PI, 563, 0, 7, 4)}),
    mr_rows(0, 0x64), mr_rows(1, 0x64), mr_rows(2, 0x64), mr_rows(3, 0x64), CA_VREF_LEVELS);

// Other presets.
inline constexpr auto DQ_TIMING = list({
    word(PHY, 2675, 0x03340368), word(PHY, 2676, 0x038B03C3), word(PHY, 2677, 0x036803AD),
    word(PHY, 2678, 0x034F0374), word(PHY, 2679, 0x0368038D), word(PHY, 2680, 0x03AD0334),
    word(PHY, 2089, 0x02DB0003), word(PHY, 2090, 0x00036000), word(PHY, 2091, 0x32B),
    word(PHY, 2092, 0x388), word(PHY, 2093, 0x33D), word(PHY, 2094, 0x0400039C),
    word(PHY, 2345, 0x037E0003), word(PHY, 2346, 0x00034C00), word(PHY, 2347, 0x331),
    word(PHY, 2348, 0x336), word(PHY, 2349, 0x324), word(PHY, 2350, 0x04000374),
});
// The PI 177 entries put 1 into the three mode fields that ddr_pi_set_training_modes fills from
// its first argument, so a later call of that method overrides them.
inline constexpr auto SLICES_A = list({
    bits(CTL, 88, 24, 27, 1), slices(bits(PHY, 85, 8, 11, 1)), slices(bits(PHY, 81, 24, 30, 0x15)),
    bits(PHY, 2624, 0, 12, 118), word(PHY, 2625, 4096), bits(PI, 74, 16, 16, 1), bits(PI, 177, 0, 1, 1),
    bits(PI, 177, 8, 9, 1), bits(PI, 177, 16, 17, 1),
});
inline constexpr auto SLICES_B = list({
    slices(bits(PHY, 85, 8, 11, 1)), bits(PI, 74, 16, 16, 1), bits(PHY, 2624, 0, 12, 118), word(PHY, 2625, 4096),
    bits(PI, 204, 0, 3, 2), bits(PI, 207, 0, 3, 2), bits(PI, 210, 0, 3, 2),
});
// Both bits set give 3 << 8 = 768 in place.
inline constexpr auto SLICE_BITS_768 = list({slices(bits(PHY, 82, 8, 9, 3))});
inline constexpr auto COMMON_FIELDS = list({
    bits(PHY, 2568, 0, 10, 64), bits(PHY, 2060, 16, 26, 64), bits(PHY, 2575, 16, 19, 7), bits(PHY, 2574, 8, 18, 64),
    bits(PHY, 2669, 24, 27, 7), bits(PHY, 2669, 16, 19, 7),
});
inline constexpr auto ENABLE_2567 = list({bits(PHY, 2567, 0, 0, 1)});
// The values use the same bit positions as the first six ADDR_DELAY_REGS in DdrTrain.cpp, at
// shifts 16, 8, 0, 0, 0, 0. Bit 0 of PHY 2567 comes last, after the new values are in the
// registers.
inline constexpr auto ADJUST_ADDRESS_SLICE = join(
    list({bits(PHY, 2089, 16, 26, 764), bits(PHY, 2090, 8, 18, 768), bits(PHY, 2091, 0, 10, 856),
          bits(PHY, 2092, 0, 10, 780), bits(PHY, 2093, 0, 10, 808), bits(PHY, 2094, 0, 10, 812)}),
    ENABLE_2567);
inline constexpr auto START_CONTROLLER_BITS =
    list({bits(PI, 105, 8, 8, 1), bits(CTL, 25, 24, 24, 1), bits(CTL, 25, 8, 8, 1)});
// Mask and value are equal, so bits 18, 20, 27 and 29 are set and nothing is cleared.
inline constexpr auto PI_BITS_209 = list({masked(PI, 209, 0x28140000, 0x28140000)});

// Memory-type triples (PI 12 bits 0-15, PI 13 bits 0-7, CTL 175 bits 0-7).
struct MemoryType {
  // The number sits in bits 8-12: 0x100 means 1 and 0x200 means 2, the same number that ctl175
  // holds in those two presets.
  uint32_t pi12;
  uint32_t pi13;
  uint32_t ctl175;
};
inline constexpr MemoryType MEMORY_TYPE_FIRST{0x100, 3, 1};
inline constexpr MemoryType MEMORY_TYPE_SECOND{0x200, 5, 2};
inline constexpr MemoryType MEMORY_TYPE_NONE{0, 1, 0};

}  // namespace tvx::wox::zeldevice::sysapi::ddr::preset
