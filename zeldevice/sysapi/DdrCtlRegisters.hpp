/*
 * Builds at compile time the ordered lists of masked register updates that set up a board and its
 * DDR blocks. A BoardWiring value holds only numbers, and board_wiring turns it into updates with
 * fixed register and bit positions, so another board needs just another constant. The rank and
 * slice lists take nothing from the board. Some lists write the same fields, so the order in which
 * they are applied decides which value stays.
 */
#pragma once
// Controller-side presets: board wiring maps, the common and chip-select
// settings and the slice defaults, each a list of masked updates in order.
#include <array>
#include <cstdint>

#include "sysapi/DdrPhyRegisters.hpp"
#include "sysapi/DdrRegisters.hpp"

namespace tvx::wox::zeldevice::sysapi::ddr::preset {

// A board's command/address map, PI lane fields and per-slice DQ wiring.
struct BoardWiring {
  uint32_t ca_map;  // PHY 2586
  uint32_t pi97_bit0;
  uint32_t pi97_16, pi97_24;
  uint32_t pi98;
  uint32_t pi401_16, pi401_24;
  uint32_t pi402;
  // Entry k goes to data slice k. SLICE_DEFAULTS sets this same bit to 1 in the data slices, so
  // applying it after a board list would replace the zeros given here.
  std::array<uint32_t, 8> slice_flags;  // PHY 45 bit 0
  // In the presets below each word, like ca_map, uses every hex digit from 0 to 7 exactly once.
  std::array<uint32_t, 8> dq_maps;      // PHY 49
};

constexpr auto board_wiring(const BoardWiring& b) {
  return join(list({bits(PHY, 2586, 0, 31, b.ca_map), bits(PI, 97, 0, 0, b.pi97_bit0), bits(PI, 97, 16, 18, b.pi97_16),
                    bits(PI, 97, 24, 26, b.pi97_24), bits(PI, 98, 0, 2, b.pi98), bits(PI, 401, 16, 18, b.pi401_16),
                    bits(PI, 401, 24, 26, b.pi401_24), bits(PI, 402, 0, 2, b.pi402)}),
              per_slice_bits(45, 0, 0, b.slice_flags), per_slice_bits(49, 0, 31, b.dq_maps));
}

inline constexpr std::array<uint32_t, 8> COLVANE_DQ = {0x26740513, 0x07652314, 0x42071563, 0x76103542,
                                                       0x46031275, 0x73046215, 0x73256041, 0x72460513};
inline constexpr std::array<uint32_t, 8> COLVANE_ALT_DQ = {0x34570612, 0x31542706, 0x56021347, 0x53216470,
                                                           0x52761043, 0x27035614, 0x26153740, 0x76531402};
inline constexpr BoardWiring TARNEL{0x76543210, 0, 1, 2, 3, 5, 6, 7, {1, 0, 1, 0, 1, 0, 1, 0},
                                    {0x76543210, 0x76543210, 0x76543210, 0x76543210, 0x76543210, 0x76543210,
                                     0x76543210, 0x76543210}};
inline constexpr BoardWiring COLVANE{0x45670132, 1, 2, 0, 1, 6, 5, 4, {0, 1, 1, 0, 0, 1, 0, 1}, COLVANE_DQ};
// Differs from COLVANE in the DQ maps alone, so a change to the other fields of one probably
// belongs in both.
inline constexpr BoardWiring COLVANE_ALT{0x45670132, 1, 2, 0, 1, 6, 5, 4, {0, 1, 1, 0, 0, 1, 0, 1}, COLVANE_ALT_DQ};
inline constexpr BoardWiring M71{0x46573021, 1, 0, 1, 3, 5, 6, 4, {1, 1, 0, 0, 0, 0, 1, 1},
                                 {0x17640523, 0x76043215, 0x43021765, 0x76132450, 0x57130246, 0x13745206,
                                  0x73156240, 0x02453761}};
inline constexpr BoardWiring M73{0x45673201, 1, 0, 2, 3, 6, 5, 4, {0, 1, 1, 0, 0, 1, 0, 1},
                                 {0x53204167, 0x76043215, 0x27354106, 0x76132450, 0x57130246, 0x63421750,
                                  0x31572604, 0x02453761}};

// The six fields set to 0xFF here are the ones single_rank narrows to its chip-select mask. Apply
// this list first: applied after a single-rank list, it would widen those masks to 0xFF again.
inline constexpr auto COMMON_SETTINGS = list({
    bits(PI, 177, 0, 1, 1), bits(PI, 177, 8, 9, 1), bits(PI, 177, 16, 17, 1), bits(PI, 63, 16, 23, 0xFF),
    bits(PI, 159, 16, 17, 1), bits(PI, 159, 24, 25, 1), bits(PI, 160, 0, 1, 1), bits(PI, 33, 24, 31, 0xFF),
    bits(PI, 166, 24, 25, 1), bits(PI, 167, 8, 9, 1), bits(PI, 167, 24, 25, 1), bits(PI, 53, 8, 15, 0xFF),
    bits(PI, 166, 16, 17, 1), bits(PI, 167, 0, 1, 1), bits(PI, 167, 16, 17, 1), bits(PI, 53, 0, 7, 0xFF),
    bits(PI, 204, 8, 9, 1), bits(PI, 207, 8, 9, 1), bits(PI, 210, 8, 9, 1), bits(PI, 73, 24, 31, 0xFF),
    bits(PI, 15, 16, 23, 0xFF), bits(CTL, 325, 24, 25, 1),
});

// One rank of each chip-select pair in the training masks.
constexpr auto single_rank(uint32_t cs_mask) {
  return list({bits(CTL, 325, 24, 25, 1), slices(bits(PHY, 5, 24, 25, 1)), bits(PHY, 2574, 0, 7, cs_mask),
               bits(PI, 15, 16, 23, cs_mask), bits(PI, 33, 24, 31, cs_mask), bits(PI, 53, 0, 7, cs_mask),
               bits(PI, 53, 8, 15, cs_mask), bits(PI, 63, 16, 23, cs_mask), bits(PI, 73, 24, 31, cs_mask)});
}
// 0x55 is binary 01010101, which keeps bits 0, 2, 4 and 6; 0x05 below keeps bits 0 and 2 only.
inline constexpr auto SINGLE_RANK = single_rank(0x55);
inline constexpr auto SINGLE_RANK_05 = single_rank(0x05);

constexpr auto slice_defaults() {
  constexpr auto per_slice = list({bits(PHY, 45, 0, 1, 3), bits(PHY, 68, 8, 11, 1), bits(PHY, 48, 16, 20, 1),
                                   bits(PHY, 36, 8, 12, 1), bits(PHY, 36, 16, 20, 1), bits(PHY, 34, 0, 0, 1),
                                   bits(PHY, 39, 8, 11, 4)});
  // One selector write plus the per-slice updates: with 8 slices and 7 updates each, 57 entries.
  std::array<DdrWrite, 1 + NUM_DATA_SLICES * per_slice.size()> out{};
  // Clears the PHY register-copy selector first, so that the slice writes after it go to copy 0.
  out[0] = masked(PHY, 2561, 0x30100, 0);
  for (uint32_t k = 0; k < NUM_DATA_SLICES; ++k) {
    for (size_t i = 0; i < per_slice.size(); ++i) {
      DdrWrite w = per_slice[i];
      // Moves the slice 0 register to slice k. With a stride of 256, register 68 for k = 2 becomes
      // 580 and lands in out[1 + 14 + 1], which is out[16].
      w.index = static_cast<uint16_t>(w.index + PHY_SLICE_STRIDE * k);
      out[1 + k * per_slice.size() + i] = w;
    }
  }
  return out;
}
inline constexpr auto SLICE_DEFAULTS = slice_defaults();

}  // namespace tvx::wox::zeldevice::sysapi::ddr::preset
