// The named DDR field accessors over the emulated chip: the write flag and
// masks, values wider than their field, and the registers and bits of a few
// entries of every form, including each mode-register copy that the DDR
// bring-up writes. Addresses are worked out by hand from the register map:
// PI n at 0x10012000 + 4n, PHY n at 0x10014000 + 4n, slice k 1024 bytes on.
#include <gtest/gtest.h>

#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/DdrFields.hpp"

namespace {

using namespace tvx::wox::emulator;

using SliceAccessor = int32_t (*)(zelio_handle, uint32_t, const uint32_t*, uint32_t);
using SingleAccessor = int32_t (*)(zelio_handle, uint32_t, const uint32_t*);

constexpr uint64_t pi(uint32_t n) { return 0x10012000ull + 4ull * n; }
constexpr uint64_t phy(uint32_t n) { return 0x10014000ull + 4ull * n; }

// Entry i belongs to copy or slice i. The values all differ and none is zero, so a swapped or
// skipped copy shows up in the trace.
const uint32_t kValues[8] = {1, 2, 3, 4, 5, 6, 7, 8};

TEST(DdrFields, WriteFlagZeroOrMaskZeroWritesNothing) {
  const SliceAccessor accessors[] = {ddr_phy_dq_vref_start, ddr_phy_wrdq3_delay, ddr_pi_set3_188_0,
                                     ddr_pi_set8_357_0};
  // Each accessor gets a fresh device, so one that writes by mistake cannot affect the next.
  for (auto accessor : accessors) {
    EmulatedDevice d;
    d.chip->clear_log();
    EXPECT_EQ(accessor(d.dev(), 0, kValues, 0xFF), 0);
    EXPECT_EQ(accessor(d.dev(), 2, kValues, 0xFF), 0);  // only bit 0 of the flag counts
    // The flag allows writing here, but an empty mask selects no copy.
    EXPECT_EQ(accessor(d.dev(), 1, kValues, 0), 0);
    EXPECT_TRUE(no_access(*d.chip));
  }
  EmulatedDevice d;
  d.chip->clear_log();
  const uint32_t value = 5;
  // Single-field accessors take the flag but no mask, so the flag alone must stop them.
  EXPECT_EQ(ddr_pi_13_0(d.dev(), 0, &value), 0);
  EXPECT_EQ(ddr_phy_2088_26(d.dev(), 0, kValues, 3), 0);
  EXPECT_EQ(ddr_phy_2686_block(d.dev(), 0, kValues), 0);
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(DdrFields, OverWideValueStaysInItsField) {
  EmulatedDevice d;
  // PHY 80 bits 0-2 of slice 1; PI 82 bits 8-10; PHY 2669 bits 0-11.
  d.chip->poke(phy(80 + 256), 0xAAAAAAAA);
  d.chip->poke(pi(82), 0x12345678);
  d.chip->poke(phy(2669), 0xFFFFFFFF);
  // Mask 0x02 selects slice 1, so only entry 1 is used. Its 32 ones must be cut to the three bits
  // of the field.
  const uint32_t wide[8] = {0, 0xFFFFFFFF, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(ddr_phy_slice_80_0(d.dev(), 1, wide, 0x02), 0);
  // The lowest digit 0xA is binary 1010. Setting bits 0-2 makes it 1111, and bit 3 was already
  // set.
  EXPECT_EQ(d.chip->peek(phy(80 + 256)), 0xAAAAAAAFu);
  const uint32_t v = 0xFFFFFFF8;  // low three bits clear
  EXPECT_EQ(ddr_pi_82_8(d.dev(), 1, &v), 0);
  // Only bits 8-10 change: the byte 0x56 (0101 0110) loses its low three bits and becomes 0x50.
  // The high bits of the value must not reach bit 11 or above.
  EXPECT_EQ(d.chip->peek(pi(82)), 0x12345078u);
  const uint32_t code = 0x12345;
  EXPECT_EQ(ddr_phy_2669_0(d.dev(), 1, &code), 0);
  // 0x12345 is cut to 12 bits, 0x345, and the upper 20 bits of the register stay set.
  EXPECT_EQ(d.chip->peek(phy(2669)), 0xFFFFF345u);
}

TEST(DdrFields, DqVrefStartWritesEachSliceInOrder) {
  EmulatedDevice d;
  // The kept bits lie on both sides of the field's low end, so a write that replaced the whole
  // word would lose them.
  d.chip->poke(0x10014144, 0x00FF00FF);  // PHY 81: keep the bits outside 24-30
  d.chip->clear_log();
  ASSERT_EQ(ddr_phy_dq_vref_start(d.dev(), 1, kValues, 0xFF), 0);
  // Slice addresses step by 0x400 bytes. Slice 0 combines 1 << 24 with the old 0x00FF00FF; the
  // others start at zero.
  EXPECT_TRUE(writes_are(*d.chip, {{0x10014144, 0x01FF00FF},
                                   {0x10014544, 0x02000000},
                                   {0x10014944, 0x03000000},
                                   {0x10014D44, 0x04000000},
                                   {0x10015144, 0x05000000},
                                   {0x10015544, 0x06000000},
                                   {0x10015944, 0x07000000},
                                   {0x10015D44, 0x08000000}}));
  // One read for slice 0 shows that its field is changed by a single read, modify and write.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10014144), 1u);

  EmulatedDevice e;
  e.chip->clear_log();
  // Mask 0x05 selects slices 0 and 2. Values are indexed by slice and not packed, so slice 2 gets
  // entry 2, which is 3.
  ASSERT_EQ(ddr_phy_dq_vref_start(e.dev(), 1, kValues, 0x05), 0);
  EXPECT_TRUE(writes_are(*e.chip, {{0x10014144, 0x01000000}, {0x10014944, 0x03000000}}));
}

TEST(DdrFields, Phy2088PairFollowsTheSelector) {
  EmulatedDevice d;
  d.chip->clear_log();
  const uint32_t values[2] = {0x11, 0x3F};
  // The last argument is a bit mask over the pair: 2 selects the second register, PHY 2344 (2088 +
  // 256), and takes values[1]. 0x3F << 26 is 0xFC000000.
  ASSERT_EQ(ddr_phy_2088_26(d.dev(), 1, values, 2), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x100164A0, 0xFC000000}}));  // PHY 2344 only
  d.chip->clear_log();
  // Selector 1 takes values[0]. The register is otherwise zero, so this also shows that the call
  // before left PHY 2088 alone.
  ASSERT_EQ(ddr_phy_2088_8(d.dev(), 1, values, 1), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x100160A0, 0x00000100}}));  // PHY 2088 bits 8-10 = 1 (0x11 cut)
}

// One row gives the register number in slice 0 and the lowest bit of the field; the test derives
// slice 7 by adding 7 * 256.
struct SliceCase {
  SliceAccessor accessor;
  uint32_t reg;  // in slice 0
  uint32_t shift;
};

TEST(DdrFields, PerSliceRegistersAndBits) {
  const SliceCase cases[] = {
      {ddr_phy_dq_vref_stop, 82, 0},          {ddr_phy_slice_88_16, 88, 16},
      {ddr_phy_slice_93_16, 93, 16},          {ddr_phy_slice_119_16, 119, 16},
      {ddr_phy_wrdq0_delay, 115, 0},          {ddr_phy_wrdq7_delay, 118, 16},
      {ddr_phy_wrdm_delay, 119, 0},           {ddr_phy_rddqs_dq0_rise_delay, 120, 8},
      {ddr_phy_rddqs_dq7_rise_delay, 127, 16}, {ddr_phy_rddqs_dq0_fall_delay, 121, 0},
      {ddr_phy_rddqs_dq7_fall_delay, 128, 0}, {ddr_phy_rddqs_dm_rise_delay, 128, 16},
      {ddr_phy_rddqs_dm_fall_delay, 129, 0},  {ddr_phy_slice_130_0, 130, 0},
      {ddr_phy_slice_97_16, 97, 16},          {ddr_phy_slice_36_8, 36, 8},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->clear_log();
    // Mask 0x81 selects the first and last slices. A 9 in the trace would mean that a masked slice
    // was written.
    const uint32_t ends[8] = {1, 9, 9, 9, 9, 9, 9, 3};  // slices 1-6 are masked out
    ASSERT_EQ(c.accessor(d.dev(), 1, ends, 0x81), 0);
    EXPECT_TRUE(writes_are(*d.chip, {{phy(c.reg), 1u << c.shift}, {phy(c.reg + 7 * 256), 3u << c.shift}}))
        << "PHY " << c.reg;
  }
}

// The golden list is in write order and holds whole register words, not field values.
struct SetCase {
  SliceAccessor accessor;
  std::vector<RegWrite> golden;  // values 1..8 into empty registers
};

// The mode-register copies of the bring-up, and a few more.
TEST(DdrFields, PerSetCopies) {
  // Copies are not evenly spaced: in the first row the first four are 27 registers apart, then
  // come 539, 547, 555 and 563. Where two copies share a register, the second write must repeat
  // the first one's bits, as for PI 188: 1, then 1 | 2 << 16.
  const SetCase cases[] = {
      // MR22: PI 357, 384, 411, 438, 539, 547, 555, 563 bits 0-7.
      {ddr_pi_set8_357_0,
       {{pi(357), 1}, {pi(384), 2}, {pi(411), 3}, {pi(438), 4}, {pi(539), 5}, {pi(547), 6}, {pi(555), 7},
        {pi(563), 8}}},
      // MR11: PI 355, 382, 409, 436, 537, 545, 553, 561 bits 24-31.
      {ddr_pi_set8_355_24,
       {{pi(355), 1u << 24}, {pi(382), 2u << 24}, {pi(409), 3u << 24}, {pi(436), 4u << 24}, {pi(537), 5u << 24},
        {pi(545), 6u << 24}, {pi(553), 7u << 24}, {pi(561), 8u << 24}}},
      // MR3: PI 352, 379, 406, 433 bits 0-7 and PI 537, 545, 553, 561 bits 16-23.
      {ddr_pi_set8_352_0,
       {{pi(352), 1}, {pi(379), 2}, {pi(406), 3}, {pi(433), 4}, {pi(537), 5u << 16}, {pi(545), 6u << 16},
        {pi(553), 7u << 16}, {pi(561), 8u << 16}}},
      {ddr_pi_set8_356_0,
       {{pi(356), 1}, {pi(383), 2}, {pi(410), 3}, {pi(437), 4}, {pi(538), 5}, {pi(546), 6}, {pi(554), 7},
        {pi(562), 8}}},
      {ddr_pi_set8_356_16,
       {{pi(356), 1u << 16}, {pi(383), 2u << 16}, {pi(410), 3u << 16}, {pi(437), 4u << 16}, {pi(538), 5u << 16},
        {pi(546), 6u << 16}, {pi(554), 7u << 16}, {pi(562), 8u << 16}}},
      // The uneven one: entry 3 at PI 425, entries 4-7 in bits 0-7.
      {ddr_pi_set8_343_0,
       {{pi(343), 1}, {pi(370), 2}, {pi(397), 3}, {pi(425), 4}, {pi(535), 5}, {pi(543), 6}, {pi(551), 7},
        {pi(559), 8}}},
      {ddr_pi_set8_337_24,
       {{pi(337), 1u << 24}, {pi(364), 2u << 24}, {pi(391), 3u << 24}, {pi(418), 4u << 24}, {pi(532), 5u << 24},
        {pi(540), 6u << 16}, {pi(548), 7u << 16}, {pi(556), 8u << 16}}},
      // CA VREF start and stop: PI 188 bits 0-6 and 16-22, PI 189 bits 0-6; 8-14, 24-30, 8-14.
      {ddr_pi_set3_188_0, {{0x100122F0, 1}, {0x100122F0, 1 | 2u << 16}, {0x100122F4, 3}}},
      {ddr_pi_set3_188_8, {{pi(188), 1u << 8}, {pi(188), 1u << 8 | 2u << 24}, {pi(189), 3u << 8}}},
      // DQ VREF start and stop: PI 203, 206, 209 bits 16-22 and 24-30.
      {ddr_pi_set3_203_16, {{pi(203), 1u << 16}, {pi(206), 2u << 16}, {0x10012344, 3u << 16}}},
      {ddr_pi_set3_203_24, {{pi(203), 1u << 24}, {pi(206), 2u << 24}, {pi(209), 3u << 24}}},
      {ddr_pi_set3_166_24, {{pi(166), 1u << 24}, {pi(167), 2u << 8}, {pi(167), 2u << 8 | 3u << 24}}},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->clear_log();
    // The full mask also goes to the three-copy accessors, which make three writes and ignore the
    // mask bits above bit 2.
    ASSERT_EQ(c.accessor(d.dev(), 1, kValues, 0xFF), 0);
    EXPECT_TRUE(writes_are(*d.chip, c.golden)) << describe(c.golden);
  }
}

// The copy-2-only writes of the LPDDR4X values: PI 209 and PI 189 alone.
TEST(DdrFields, OneCopyOfAThreeCopyField) {
  EmulatedDevice d;
  d.chip->clear_log();
  // Mask 4 is bit 2, so only the third entry is used. The zeros would appear as extra writes if
  // the mask were ignored.
  const uint32_t start[3] = {0, 0, 16};
  const uint32_t stop[3] = {0, 0, 37};
  ddr_pi_set3_203_16(d.dev(), 1, start, 4);
  ddr_pi_set3_203_24(d.dev(), 1, stop, 4);
  const uint32_t ca_start[3] = {0, 0, 12};
  const uint32_t ca_stop[3] = {0, 0, 35};
  ddr_pi_set3_188_0(d.dev(), 1, ca_start, 4);
  ddr_pi_set3_188_8(d.dev(), 1, ca_stop, 4);
  // Start and stop share a register, so the second write of each pair must keep the first: PI 209
  // goes from 16 << 16 to that value with 37 << 24 added.
  EXPECT_TRUE(writes_are(*d.chip, {{pi(209), 16u << 16}, {pi(209), 16u << 16 | 37u << 24}, {pi(189), 12}, {pi(189), 12 | 35u << 8}}));
}

struct SingleCase {
  SingleAccessor accessor;
  uint64_t addr;
  uint32_t value;     // written over 0xFFFFFFFF
  uint32_t expected;  // register after
};

// Writing 0 over all ones makes the cleared bits trace the field exactly: 0xFFFFE0FF for PI 12
// means bits 8-12. The first row covers a whole word, so it uses a mixed pattern instead.
TEST(DdrFields, SingleFields) {
  const SingleCase cases[] = {
      {ddr_pi_13_0, pi(13), 0x12345678, 0x12345678},           // the whole word
      {ddr_pi_start_set, 0x10012000, 0, 0xFFFFFFFE},           // PI 0 bit 0
      {ddr_ctl_start_set, 0x10010000, 0, 0xFFFFFFFE},          // CTL 0 bit 0
      {ddr_ctl_163_24, 0x1001028C, 0, 0xF0FFFFFF},             // CTL 163 bits 24-27
      {ddr_ctl_175_0, 0x100102BC, 0, 0xFFFFFFFC},              // CTL 175 bits 0-1
      {ddr_phy_2666_0, phy(2666), 0, 0xFFF00000},              // PHY 2666 bits 0-19
      {ddr_phy_2704_0, phy(2704), 0, 0xFFFFFFF8},              // PHY 2704 bits 0-2
      {ddr_pi_12_8, pi(12), 0, 0xFFFFE0FF},                    // PI 12 bits 8-12
      {ddr_phy_2610_0, phy(2610), 0, 0xFFFC0000},              // PHY 2610 bits 0-17
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->poke(c.addr, 0xFFFFFFFF);
    d.chip->clear_log();
    ASSERT_EQ(c.accessor(d.dev(), 1, &c.value), 0);
    // The list has one entry, so a second write to the same or another register fails too.
    EXPECT_TRUE(writes_are(*d.chip, {{c.addr, c.expected}})) << std::hex << c.addr;
  }
}

TEST(DdrFields, AddressSliceRecordAndBlock) {
  EmulatedDevice d;
  d.chip->poke(phy(2053), 0xFFFFFFFF);
  d.chip->clear_log();
  // Entries 0 and 1 go to bit 0 of PHY 2053 and 2309, entries 2 and 3 to the low byte of PHY 2088
  // and 2344. 0x1FF is cut to 0xFF, and there is no write flag here.
  const uint32_t record[4] = {0, 1, 0x1FF, 0x5A};
  ASSERT_EQ(ddr_phy_addr_slice_set(d.dev(), record), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{phy(2053), 0xFFFFFFFE}, {phy(2309), 1}, {phy(2088), 0xFF}, {phy(2344), 0x5A}}));

  uint32_t block[16];
  // The value carries the entry index, so a shifted entry is visible in the trace.
  for (uint32_t i = 0; i < 16; ++i) block[i] = 0x100 + i;
  d.chip->clear_log();
  ASSERT_EQ(ddr_phy_2686_block(d.dev(), 1, block), 0);
  const auto writes = register_writes(*d.chip);
  ASSERT_EQ(writes.size(), 16u);
  EXPECT_EQ(writes[0], (RegWrite{phy(2686), 0x100}));
  EXPECT_EQ(writes[7], (RegWrite{phy(2693), 0x107}));
  // The block has a hole: entry 7 goes to PHY 2693 and entry 8 to PHY 2696. A plain run of 16
  // registers would write 2694 and 2695 by mistake.
  EXPECT_EQ(writes[8], (RegWrite{phy(2696), 0x108}));
  EXPECT_EQ(writes[15], (RegWrite{phy(2703), 0x10F}));
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, phy(2686)), 0u);  // whole words, no read
}

TEST(DdrFields, TrainGroupEnableAndDisable) {
  EmulatedDevice d;
  ASSERT_EQ(ddr_pi_train_group_enable(d.dev()), 0);
  // The device starts empty, so these words show exactly the bits that the enable sets: here bits
  // 0, 8 and 16.
  EXPECT_EQ(d.chip->peek(pi(177)), 0x00010101u);
  EXPECT_EQ(d.chip->peek(pi(166)), 0x01010000u);
  EXPECT_EQ(d.chip->peek(pi(167)), 0x01010101u);
  EXPECT_EQ(d.chip->peek(pi(204)), 0x100u);
  EXPECT_EQ(d.chip->peek(pi(207)), 0x100u);
  EXPECT_EQ(d.chip->peek(pi(210)), 0x100u);
  EXPECT_EQ(d.chip->peek(pi(82)), 0x100u);
  EXPECT_EQ(d.chip->peek(pi(68)), 0x100u);
  EXPECT_EQ(d.chip->peek(pi(72)), 0x01000000u);
  // Bits 8 and 9 are set in every slice, not only in slice 0.
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(d.chip->peek(phy(82 + 256 * k)), 0x300u) << k;
  ASSERT_EQ(ddr_pi_train_group_disable(d.dev()), 0);
  // Disabling must bring the words back to zero. This list is a sample: PI 207 and 210 and slices
  // 1-6 of PHY 82 are not read back.
  for (uint64_t addr : {pi(177), pi(166), pi(167), pi(204), pi(82), pi(68), pi(72), phy(82), phy(82 + 7 * 256)}) {
    EXPECT_EQ(d.chip->peek(addr), 0u) << std::hex << addr;
  }
}

}  // namespace
