/*
 * Describes where DDR fields sit, as constants that the setters in DdrFields.cpp turn into masked
 * writes. A field is given by register number, lowest bit and width, never by address. The three
 * shapes differ in how copies are found: a slice field is repeated at a fixed register stride, a
 * set lists the place of each copy, and a single field has one place and names its block. Slice
 * fields belong to PHY and sets to PI, so those two carry no block.
 */
#pragma once
// Named DDR fields: per data slice (the same field in each slice), per set
// (one field copied over several PI registers) and single fields.
#include <array>
#include <cstdint>

#include "sysapi/DdrRegisters.hpp"

namespace tvx::wox::zeldevice::sysapi::ddr {

// PHY register `reg` + 256k of data slice k.
struct SliceField {
  // Register number in slice 0; the setter adds the slice offset.
  uint16_t reg;
  uint8_t shift;
  uint8_t width;
};
// Both register and shift are kept for each copy, because copies of one field can sit at different
// bits.
struct SetEntry {
  uint16_t reg;
  uint8_t shift;
};
// PI fields of one width; entry i is copy i.
template <size_t N>
struct SetField {
  // Shared by all copies, so only fields of equal width can form one set.
  uint8_t width;
  std::array<SetEntry, N> entries;
};
struct SingleField {
  // Needed because single fields come from CTL, PI and PHY, and the same register number exists in
  // more than one of them.
  DdrBlock block;
  uint16_t reg;
  uint8_t shift;
  uint8_t width;
};

// The numbers in such names are the register and the lowest bit. This one is bits 0 to 15 of
// register 97; in slice 3 it is register 97 + 768 = 865.
inline constexpr SliceField PHY_SLICE_97_0{97, 0, 16};
inline constexpr SliceField PHY_SLICE_14_0{14, 0, 6};
inline constexpr SliceField PHY_SLICE_82_8{82, 8, 2};
inline constexpr SliceField PHY_SLICE_97_16{97, 16, 12};
// Start is bits 24 to 30 of register 81 and stop is bits 0 to 6 of register 82, so setting both
// ends takes two separate updates per slice.
inline constexpr SliceField PHY_DQ_VREF_START{81, 24, 7};
inline constexpr SliceField PHY_DQ_VREF_STOP{82, 0, 7};
inline constexpr SliceField PHY_SLICE_88_16{88, 16, 7};
inline constexpr SliceField PHY_SLICE_93_16{93, 16, 3};
inline constexpr SliceField PHY_SLICE_80_24{80, 24, 3};
inline constexpr SliceField PHY_SLICE_81_0{81, 0, 16};
inline constexpr SliceField PHY_SLICE_80_0{80, 0, 3};
inline constexpr SliceField PHY_SLICE_80_8{80, 8, 16};
inline constexpr SliceField PHY_SLICE_103_16{103, 16, 8};
inline constexpr SliceField PHY_SLICE_103_24{103, 24, 4};
inline constexpr SliceField PHY_SLICE_31_0{31, 0, 4};
inline constexpr SliceField PHY_SLICE_104_0{104, 0, 6};
inline constexpr SliceField PHY_SLICE_30_24{30, 24, 6};
inline constexpr SliceField PHY_SLICE_119_16{119, 16, 10};
inline constexpr SliceField PHY_SLICE_106_0{106, 0, 8};
inline constexpr SliceField PHY_SLICE_106_8{106, 8, 4};
inline constexpr SliceField PHY_SLICE_133_0{133, 0, 11};
inline constexpr SliceField PHY_SLICE_35_0{35, 0, 11};
inline constexpr SliceField PHY_SLICE_34_16{34, 16, 3};
inline constexpr SliceField PHY_SLICE_35_16{35, 16, 4};
inline constexpr SliceField PHY_SLICE_34_8{34, 8, 6};
inline constexpr SliceField PHY_SLICE_36_16{36, 16, 4};
inline constexpr SliceField PHY_SLICE_106_16{106, 16, 9};
// Bits 8 to 23, a range that includes PHY_SLICE_36_16. When both are written, the later write
// decides bits 16 to 19.
inline constexpr SliceField PHY_SLICE_36_8{36, 8, 16};
// Two delays share each register: DQ n is in register 115 + n / 2, at bit 0 for even n and bit 16
// for odd n. DQ5 is therefore register 117, bit 16.
inline constexpr SliceField PHY_WRDQ0_DELAY{115, 0, 11};
inline constexpr SliceField PHY_WRDQ1_DELAY{115, 16, 11};
inline constexpr SliceField PHY_WRDQ2_DELAY{116, 0, 11};
inline constexpr SliceField PHY_WRDQ3_DELAY{116, 16, 11};
inline constexpr SliceField PHY_WRDQ4_DELAY{117, 0, 11};
inline constexpr SliceField PHY_WRDQ5_DELAY{117, 16, 11};
inline constexpr SliceField PHY_WRDQ6_DELAY{118, 0, 11};
inline constexpr SliceField PHY_WRDQ7_DELAY{118, 16, 11};
// Continues the DQ pattern as if it were a ninth lane: register 115 + 8 / 2 = 119, bit 0.
inline constexpr SliceField PHY_WRDM_DELAY{119, 0, 11};
inline constexpr SliceField PHY_SLICE_107_8{107, 8, 4};
inline constexpr SliceField PHY_SLICE_108_0{108, 0, 10};
inline constexpr SliceField PHY_SLICE_32_16{32, 16, 2};
inline constexpr SliceField PHY_SLICE_32_8{32, 8, 4};
inline constexpr SliceField PHY_SLICE_32_0{32, 0, 6};
inline constexpr SliceField PHY_SLICE_134_0{134, 0, 10};
inline constexpr SliceField PHY_SLICE_129_16{129, 16, 10};
inline constexpr SliceField PHY_SLICE_130_0{130, 0, 4};
// DQ0 is the exception among the rise delays, at bit 8 of a register of its own. For n from 1 to 7
// the rise delay is at bit 16 of register 120 + n.
inline constexpr SliceField PHY_RDDQS_DQ0_RISE_DELAY{120, 8, 10};
inline constexpr SliceField PHY_RDDQS_DQ1_RISE_DELAY{121, 16, 10};
inline constexpr SliceField PHY_RDDQS_DQ2_RISE_DELAY{122, 16, 10};
inline constexpr SliceField PHY_RDDQS_DQ3_RISE_DELAY{123, 16, 10};
inline constexpr SliceField PHY_RDDQS_DQ4_RISE_DELAY{124, 16, 10};
inline constexpr SliceField PHY_RDDQS_DQ5_RISE_DELAY{125, 16, 10};
inline constexpr SliceField PHY_RDDQS_DQ6_RISE_DELAY{126, 16, 10};
inline constexpr SliceField PHY_RDDQS_DQ7_RISE_DELAY{127, 16, 10};
// The fall delay of DQ n is at bit 0 of register 121 + n, so it shares a register with the rise
// delay of the next lane. Register 121 holds DQ0 fall and DQ1 rise.
inline constexpr SliceField PHY_RDDQS_DQ0_FALL_DELAY{121, 0, 10};
inline constexpr SliceField PHY_RDDQS_DQ1_FALL_DELAY{122, 0, 10};
inline constexpr SliceField PHY_RDDQS_DQ2_FALL_DELAY{123, 0, 10};
inline constexpr SliceField PHY_RDDQS_DQ3_FALL_DELAY{124, 0, 10};
inline constexpr SliceField PHY_RDDQS_DQ4_FALL_DELAY{125, 0, 10};
inline constexpr SliceField PHY_RDDQS_DQ5_FALL_DELAY{126, 0, 10};
inline constexpr SliceField PHY_RDDQS_DQ6_FALL_DELAY{127, 0, 10};
inline constexpr SliceField PHY_RDDQS_DQ7_FALL_DELAY{128, 0, 10};
inline constexpr SliceField PHY_SLICE_89_0{89, 0, 10};
inline constexpr SliceField PHY_SLICE_89_16{89, 16, 10};
// Follows on from the DQ lanes: DM rise shares register 128 with DQ7 fall, and DM fall moves on to
// 129.
inline constexpr SliceField PHY_RDDQS_DM_RISE_DELAY{128, 16, 10};
inline constexpr SliceField PHY_RDDQS_DM_FALL_DELAY{129, 0, 10};
inline constexpr SliceField PHY_SLICE_32_24{32, 24, 5};
// The first of a run of 5-bit fields placed every 8 bits, from register 85 bit 16 to register 88
// bit 8.
inline constexpr SliceField PHY_SLICE_85_16{85, 16, 5};
inline constexpr SliceField PHY_SLICE_85_24{85, 24, 5};
inline constexpr SliceField PHY_SLICE_86_0{86, 0, 5};
inline constexpr SliceField PHY_SLICE_86_8{86, 8, 5};
inline constexpr SliceField PHY_SLICE_86_16{86, 16, 5};
inline constexpr SliceField PHY_SLICE_86_24{86, 24, 5};
inline constexpr SliceField PHY_SLICE_87_0{87, 0, 5};
inline constexpr SliceField PHY_SLICE_31_16{31, 16, 6};
inline constexpr SliceField PHY_SLICE_87_8{87, 8, 5};
inline constexpr SliceField PHY_SLICE_87_16{87, 16, 5};
inline constexpr SliceField PHY_SLICE_87_24{87, 24, 5};
inline constexpr SliceField PHY_SLICE_94_0{94, 0, 3};
inline constexpr SliceField PHY_SLICE_88_8{88, 8, 5};
inline constexpr SliceField PHY_SLICE_88_0{88, 0, 5};

// Interleaved with PI_SET3_188_8: copies 0 and 1 of both sets are in PI 188 and copy 2 of both is
// in PI 189.
inline constexpr SetField<3> PI_SET3_188_0{7, {{{188, 0}, {188, 16}, {189, 0}}}};
inline constexpr SetField<3> PI_SET3_188_8{7, {{{188, 8}, {188, 24}, {189, 8}}}};
inline constexpr SetField<3> PI_SET3_203_16{7, {{{203, 16}, {206, 16}, {209, 16}}}};
inline constexpr SetField<3> PI_SET3_203_24{7, {{{203, 24}, {206, 24}, {209, 24}}}};
inline constexpr SetField<3> PI_SET3_177_0{2, {{{177, 0}, {177, 8}, {177, 16}}}};
// Alternates with PI_SET3_166_16 across PI 166 and 167. In both sets copy 0 is in 166 and copies 1
// and 2 are in 167.
inline constexpr SetField<3> PI_SET3_166_24{2, {{{166, 24}, {167, 8}, {167, 24}}}};
inline constexpr SetField<3> PI_SET3_166_16{2, {{{166, 16}, {167, 0}, {167, 16}}}};
inline constexpr SetField<3> PI_SET3_204_8{2, {{{204, 8}, {207, 8}, {210, 8}}}};
// Copies 0 to 3 and copies 4 to 7 come from two groups of registers with different spacing, so
// look a copy up in its entry instead of computing it.
inline constexpr SetField<8> PI_SET8_338_0{8, {{{338, 0}, {365, 0}, {392, 0}, {419, 0}, {533, 0}, {541, 0}, {549, 0}, {557, 0}}}};
// Here the shift changes as well: copies 0 to 3 start at bit 0 and copies 4 to 7 at bit 16.
inline constexpr SetField<8> PI_SET8_347_0{8, {{{347, 0}, {374, 0}, {401, 0}, {428, 0}, {535, 16}, {543, 16}, {551, 16}, {559, 16}}}};
inline constexpr SetField<8> PI_SET8_356_0{8, {{{356, 0}, {383, 0}, {410, 0}, {437, 0}, {538, 0}, {546, 0}, {554, 0}, {562, 0}}}};
inline constexpr SetField<8> PI_SET8_338_16{8, {{{338, 16}, {365, 16}, {392, 16}, {419, 16}, {533, 16}, {541, 16}, {549, 16}, {557, 16}}}};
// Copy 2 is bits 16 to 23 of PI 401, which include the 3-bit pi401_16 field of the board wiring,
// so the later of the two writes stays.
inline constexpr SetField<8> PI_SET8_347_16{8, {{{347, 16}, {374, 16}, {401, 16}, {428, 16}, {536, 0}, {544, 0}, {552, 0}, {560, 0}}}};
inline constexpr SetField<8> PI_SET8_356_16{8, {{{356, 16}, {383, 16}, {410, 16}, {437, 16}, {538, 16}, {546, 16}, {554, 16}, {562, 16}}}};
inline constexpr SetField<8> PI_SET8_339_0{8, {{{339, 0}, {366, 0}, {393, 0}, {420, 0}, {534, 0}, {542, 0}, {550, 0}, {558, 0}}}};
inline constexpr SetField<8> PI_SET8_348_0{8, {{{348, 0}, {375, 0}, {402, 0}, {429, 0}, {536, 16}, {544, 16}, {552, 16}, {560, 16}}}};
inline constexpr SetField<8> PI_SET8_357_0{8, {{{357, 0}, {384, 0}, {411, 0}, {438, 0}, {539, 0}, {547, 0}, {555, 0}, {563, 0}}}};
// Copy 4 is at bit 24 while copies 5 to 7 are at bit 16; PI_SET8_334_0 has the same kind of step,
// from bit 16 to bit 8.
inline constexpr SetField<8> PI_SET8_337_24{8, {{{337, 24}, {364, 24}, {391, 24}, {418, 24}, {532, 24}, {540, 16}, {548, 16}, {556, 16}}}};
inline constexpr SetField<8> PI_SET8_334_0{8, {{{334, 0}, {361, 0}, {388, 0}, {415, 0}, {532, 16}, {540, 8}, {548, 8}, {556, 8}}}};
inline constexpr SetField<8> PI_SET8_343_0{8, {{{343, 0}, {370, 0}, {397, 0}, {425, 0}, {535, 0}, {543, 0}, {551, 0}, {559, 0}}}};
inline constexpr SetField<8> PI_SET8_352_0{8, {{{352, 0}, {379, 0}, {406, 0}, {433, 0}, {537, 16}, {545, 16}, {553, 16}, {561, 16}}}};
inline constexpr SetField<8> PI_SET8_346_24{8, {{{346, 24}, {373, 24}, {400, 24}, {427, 24}, {535, 8}, {543, 8}, {551, 8}, {559, 8}}}};
inline constexpr SetField<8> PI_SET8_355_24{8, {{{355, 24}, {382, 24}, {409, 24}, {436, 24}, {537, 24}, {545, 24}, {553, 24}, {561, 24}}}};

inline constexpr SingleField PHY_2669_0{DdrBlock::phy, 2669, 0, 12};
inline constexpr SingleField PI_68_16{DdrBlock::pi, 68, 16, 4};
inline constexpr SingleField PI_68_8{DdrBlock::pi, 68, 8, 1};
inline constexpr SingleField PI_72_24{DdrBlock::pi, 72, 24, 1};
inline constexpr SingleField PI_68_24{DdrBlock::pi, 68, 24, 4};
inline constexpr SingleField PI_74_0{DdrBlock::pi, 74, 0, 5};
inline constexpr SingleField PI_74_8{DdrBlock::pi, 74, 8, 5};
inline constexpr SingleField PI_82_8{DdrBlock::pi, 82, 8, 3};
inline constexpr SingleField PHY_2665_0{DdrBlock::phy, 2665, 0, 18};
inline constexpr SingleField PHY_2666_0{DdrBlock::phy, 2666, 0, 20};
inline constexpr SingleField PHY_2704_0{DdrBlock::phy, 2704, 0, 3};
// Takes the whole register, the widest field that ddr_field_write accepts.
inline constexpr SingleField PI_13_0{DdrBlock::pi, 13, 0, 32};
inline constexpr SingleField PI_12_8{DdrBlock::pi, 12, 8, 5};
inline constexpr SingleField CTL_175_0{DdrBlock::ctl, 175, 0, 2};
inline constexpr SingleField PI_START_SET{DdrBlock::pi, 0, 0, 1};
inline constexpr SingleField CTL_START_SET{DdrBlock::ctl, 0, 0, 1};
inline constexpr SingleField PHY_2624_0{DdrBlock::phy, 2624, 0, 13};
inline constexpr SingleField PHY_2626_8{DdrBlock::phy, 2626, 8, 3};
inline constexpr SingleField CTL_163_24{DdrBlock::ctl, 163, 24, 4};
inline constexpr SingleField CTL_161_16{DdrBlock::ctl, 161, 16, 6};
inline constexpr SingleField PHY_2610_0{DdrBlock::phy, 2610, 0, 18};

}  // namespace tvx::wox::zeldevice::sysapi::ddr
