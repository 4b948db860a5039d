// DDR PHY and PI programming over the emulated chip: field access, the
// register-table loaders and their refusals, drive and termination codes,
// and the presets' writes in order, checked against traces written by hand.
#include <gtest/gtest.h>

#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/DdrPhy.hpp"

namespace {

using namespace tvx::wox::emulator;

// CTL, PI and PHY start 0x2000 bytes apart. The register tables below use offsets from CTL 0, so
// offset 0x2000 is PI 0 and 0x4000 is PHY 0.
constexpr uint64_t ctl(uint32_t n) { return 0x10010000ull + 4ull * n; }
constexpr uint64_t pi(uint32_t n) { return 0x10012000ull + 4ull * n; }
constexpr uint64_t phy(uint32_t n) { return 0x10014000ull + 4ull * n; }

TEST(DdrPhyFields, PiFieldWriteKeepsTheRest) {
  EmulatedDevice d;
  d.chip->poke(0x100120F0, 0x00ABCDEF);  // PI 60
  d.chip->clear_log();
  // The arguments are register, lowest bit, width and value. 0x1FF is one bit too wide for 8 bits,
  // so only 0xFF may land in bits 24-31.
  ASSERT_EQ(ddr_pi_write_field(d.dev(), 60, 24, 8, 0x1FF), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x100120F0, 0xFFABCDEF}}));
  EXPECT_EQ(ddr_pi_read_field(d.dev(), 60, 24, 8), 0xFFu);
  // A field is returned shifted down to bit 0, and the earlier write has not disturbed the low
  // half.
  EXPECT_EQ(ddr_pi_read_field(d.dev(), 60, 0, 16), 0xCDEFu);
}

TEST(DdrPhyFields, Width32AndFieldsPastBit31) {
  EmulatedDevice d;
  d.chip->poke(phy(5), 0x12345678);
  // Width 32 needs its own care: shifting a 32-bit one by 32 is undefined in C++, so a mask made
  // as (1 << width) - 1 would not work here.
  ASSERT_EQ(ddr_phy_write_field(d.dev(), 5, 0, 32, 0xCAFEF00D), 0);
  EXPECT_EQ(d.chip->peek(phy(5)), 0xCAFEF00Du);
  EXPECT_EQ(ddr_phy_read_field(d.dev(), 5, 0, 32), 0xCAFEF00Du);
  // 32 bits at bit 8 cover bits 8-31 only.
  d.chip->poke(phy(6), 0x00000012);
  ASSERT_EQ(ddr_phy_write_field(d.dev(), 6, 8, 32, 0xFFFFFFFF), 0);
  EXPECT_EQ(d.chip->peek(phy(6)), 0xFFFFFF12u);
  // The read is cut in the same way: the 24 bits that exist come back in bits 0-23, with zeros
  // above.
  EXPECT_EQ(ddr_phy_read_field(d.dev(), 6, 8, 32), 0x00FFFFFFu);
  // A field that starts past bit 31 has no bits.
  ASSERT_EQ(ddr_phy_write_field(d.dev(), 6, 32, 4, 0xF), 0);
  EXPECT_EQ(d.chip->peek(phy(6)), 0xFFFFFF12u);
}

TEST(DdrPhyFields, WholeRegisterAccess) {
  EmulatedDevice d;
  d.chip->clear_log();
  ddr_pi_write(d.dev(), 1, 11);
  // The last two arguments are flags. The first selects PHY and is tested before the second, which
  // selects PI; with neither set the write goes to CTL.
  ddr_reg_write(d.dev(), 2, 22, 1, 0);  // PHY
  ddr_reg_write(d.dev(), 3, 33, 0, 1);  // PI
  ddr_reg_write(d.dev(), 4, 44, 0, 0);  // CTL
  ddr_reg_write(d.dev(), 5, 55, 1, 1);  // PHY wins
  EXPECT_TRUE(writes_are(*d.chip, {{pi(1), 11}, {phy(2), 22}, {pi(3), 33}, {ctl(4), 44}, {phy(5), 55}}));
  EXPECT_EQ(ddr_pi_read(d.dev(), 1), 11u);
  // The read takes only one flag: 0 reads CTL and 1 reads PHY.
  EXPECT_EQ(ddr_reg_read(d.dev(), 4, 0), 44u);
  EXPECT_EQ(ddr_reg_read(d.dev(), 2, 1), 22u);
}

TEST(DdrPhyBits, InsertExtractAndCommandCodes) {
  // The arguments are value, old word, highest bit and lowest bit. The highest bit is included, so
  // 7 and 0 cover eight bits.
  EXPECT_EQ(ddr_insert_bits(5, 0xFFFFFFFF, 7, 0), 0xFFFFFF05u);
  EXPECT_EQ(ddr_insert_bits(0x3, 0, 31, 30), 0xC0000000u);
  EXPECT_EQ(ddr_insert_bits(0xDEADBEEF, 0, 31, 0), 0xDEADBEEFu);
  // Unlike insertion, extraction leaves out the high bit: 16 and 8 take bits 8-15 of 0xABCD.
  // Passing 31 and 0 therefore returns 31 bits, not the whole word.
  EXPECT_EQ(ddr_extract_bits(0xABCD, 16, 8), 0xABu);
  EXPECT_EQ(ddr_extract_bits(0xFFFFFFFF, 31, 0), 0x7FFFFFFFu);  // width high - low
  // The low 16 bits are free and the part above must be 0xFAB. Both ends of the range are tested,
  // with the nearest value outside on each side.
  EXPECT_TRUE(ddr_is_command_code(0xFAB0031));
  EXPECT_TRUE(ddr_is_command_code(0xFAB0000));
  EXPECT_TRUE(ddr_is_command_code(0xFABFFFF));
  EXPECT_FALSE(ddr_is_command_code(0xFAAFFFF));
  EXPECT_FALSE(ddr_is_command_code(0xFAC0000));
  EXPECT_FALSE(ddr_is_command_code(0));
}

TEST(DdrPhyCodes, DriveAndTermination) {
  // The three arrays are read by the same index, so a new row must be added to each. The last two
  // inputs, 35 and 0, are not in the list of supported values: drive falls back to 0 and
  // termination to 4.
  const uint32_t ohms[] = {34, 40, 48, 60, 80, 120, 240, 35, 0};
  const uint32_t drive[] = {15, 12, 11, 8, 7, 4, 3, 0, 0};
  const uint32_t odt[] = {4, 6, 5, 4, 3, 2, 1, 4, 4};
  for (size_t i = 0; i < std::size(ohms); ++i) {
    EXPECT_EQ(ddr_drive_code(ohms[i]), drive[i]) << ohms[i];
    EXPECT_EQ(ddr_odt_code(ohms[i]), odt[i]) << ohms[i];
  }
}

TEST(DdrRegTable, EmptyAndTwoPairs) {
  EmulatedDevice d;
  d.chip->clear_log();
  // A table is a count word followed by offset and value pairs. The last argument is the number of
  // words present, so a count of 0 needs just one.
  const uint32_t empty[] = {0};
  EXPECT_EQ(ddr_load_reg_table(d.dev(), empty, 1), 0);
  EXPECT_TRUE(no_access(*d.chip));
  // Two pairs need 1 + 2 * 2 = 5 words. Offsets are added to 0x10010000.
  const uint32_t table[] = {2, 0x2000, 7, 0x4000, 9};
  EXPECT_EQ(ddr_load_reg_table(d.dev(), table, 5), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10012000, 7}, {0x10014000, 9}}));  // PI 0, then PHY 0
  d.chip->clear_log();
  // The last word of the wrapper is still a DDR register.
  const uint32_t wrapper[] = {1, 0x8FFC, 3};
  // Offset 0x8FFC is the highest that is accepted, since its four bytes end just before 0x9000.
  EXPECT_EQ(ddr_load_reg_table(d.dev(), wrapper, 3), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10018FFC, 3}}));
}

TEST(DdrRegTable, RefusedWholeWithNothingWritten) {
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
  };
  // The PCIe row has a good pair first, so a loader that checked and wrote pair by pair would
  // already have written PI 0. The last offset added to 0x10010000 gives 0x100010000, which would
  // be cut to 0x00010000 in 32 bits.
  const Case cases[] = {
      {"short table", {2, 0x2000, 7, 0x4000}},
      {"count far beyond the data", {0xFFFFFFFF, 0x2000, 7}},
      {"no count word", {}},
      {"PCIe controller after a good pair", {2, 0x2000, 7, 0xC000, 1}},      // 0x1001C000
      {"DMA engine", {1, 0x11000, 1}},                                          // 0x10021000
      {"just past the wrapper", {1, 0x9000, 1}},
      {"word reaching past the wrapper", {1, 0x8FFE, 1}},
      {"offset wrapping the address", {1, 0xF0000000, 1}},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->clear_log();
    // For the empty row, data() may be null, so the length must be checked before the count word
    // is read.
    EXPECT_EQ(ddr_load_reg_table(d.dev(), c.words.data(), c.words.size()), -3) << c.what;
    EXPECT_TRUE(no_access(*d.chip)) << c.what;
  }
}

TEST(DdrRegTable, FromDeviceMemory) {
  EmulatedDevice d;
  const uint32_t table[] = {2, 0x2000, 7, 0x4000, 9};
  // The table is copied into the emulated memory as bytes in host order, ready to be fetched word
  // by word.
  d.chip->poke_memory(0x80001000, reinterpret_cast<const uint8_t*>(table), sizeof(table));
  d.chip->clear_log();
  EXPECT_EQ(ddr_load_reg_table_from_device(d.dev(), 0x80001000), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10012000, 7}, {0x10014000, 9}}));

  const uint32_t bad[] = {2, 0x2000, 7, 0xC000, 1};
  d.chip->poke_memory(0x80002000, reinterpret_cast<const uint8_t*>(bad), sizeof(bad));
  d.chip->clear_log();
  EXPECT_EQ(ddr_load_reg_table_from_device(d.dev(), 0x80002000), -3);
  // Fetching the table is itself logged as access, so this checks for register writes only. The
  // good first pair must not have been applied.
  EXPECT_TRUE(register_writes(*d.chip).empty());

  const uint32_t huge[] = {0xFFFFFFFF};
  d.chip->poke_memory(0x80003000, reinterpret_cast<const uint8_t*>(huge), sizeof(huge));
  d.chip->clear_log();
  EXPECT_EQ(ddr_load_reg_table_from_device(d.dev(), 0x80003000), -3);
  // An impossible count has to be refused before the pairs are fetched; otherwise the loader would
  // go on reading device memory for billions of words.
  EXPECT_EQ(d.chip->log().size(), 1u);  // the count alone was read
}

TEST(DdrDrive, CommandOdtExample) {
  EmulatedDevice d;
  d.chip->clear_log();
  // Only the first CA entry is set. It appears as 0x20 in the first two copies, while the
  // termination code 4 sits in the low bits of all eight: 0x20 | 4 = 0x24.
  const uint32_t ca[4] = {1, 0, 0, 0};
  const uint32_t zero[4] = {0, 0, 0, 0};
  ASSERT_EQ(ddr_set_cmd_odt(d.dev(), ca, zero, zero, 4), 0);
  // MR22 copies: PI 357, 384, 411, 438, 539, 547, 555, 563 bits 0-7.
  EXPECT_TRUE(writes_are(*d.chip, {{pi(357), 0x24}, {pi(384), 0x24}, {pi(411), 0x04}, {pi(438), 0x04},
                                   {pi(539), 0x04}, {pi(547), 0x04}, {pi(555), 0x04}, {pi(563), 0x04}}));
}

TEST(DdrDrive, DefaultsCompose) {
  EmulatedDevice d;
  ASSERT_EQ(ddr_set_cmd_drive_default(d.dev()), 0);
  // The same 4-bit code goes into two neighbouring fields. 15 and 12 are the codes that
  // ddr_drive_code gives for 34 and 40 ohms.
  EXPECT_EQ(d.chip->peek(phy(2701)), (15u << 17) | (15u << 21));
  EXPECT_EQ(d.chip->peek(phy(2692)), 0xFFu);
  EXPECT_EQ(d.chip->peek(phy(2697)), (12u << 17) | (12u << 21));
  EXPECT_EQ(d.chip->peek(phy(2088)), 0xFFu);
  EXPECT_EQ(d.chip->peek(phy(2344)), 0xFFu);

  ASSERT_EQ(ddr_set_dq_drive_default(d.dev()), 0);
  for (uint32_t k = 0; k < 8; ++k) {
    // Read from bit 8 upward, one hex digit per field: 8, 0, 15, 15, so the word is 0x00FF0800.
    EXPECT_EQ(d.chip->peek(phy(80 + 256 * k)), 0xFF08u << 8) << k;  // rdq_odt 8, 0, wdq 15/15
    EXPECT_EQ(d.chip->peek(phy(81 + 256 * k)), 0x7708u) << k;       // rdqs_odt 8, 0, wdqs 7/7
  }
  ASSERT_EQ(ddr_set_odt_pair_default(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(pi(355)), 0x14u << 24);
  EXPECT_EQ(d.chip->peek(pi(561)), 0x14u << 24);
  ASSERT_EQ(ddr_set_rdq_drive_default(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(pi(352)), 0x31u);
  // The device is not reset between the defaults. PI 561 holds a termination byte in bits 24-31
  // and a drive byte in bits 16-23, so the later call must keep what the earlier one wrote.
  EXPECT_EQ(d.chip->peek(pi(561)), 0x14u << 24 | 0x31u << 16);
  ASSERT_EQ(ddr_set_cmd_odt_default(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(pi(357)), 0x04u);  // rank 0: CA off
  EXPECT_EQ(d.chip->peek(pi(411)), 0x24u);  // rank 1: CA on
}

TEST(DdrDrive, VrefThirdCopyOnly) {
  EmulatedDevice d;
  d.chip->clear_log();
  // 0x4A cut to 6 bits is 0x0A, and the range argument 1 adds bit 6, which happens to give 0x4A
  // again. The stop value shows it more plainly: 24 is 0x18 and becomes 0x58.
  ASSERT_EQ(ddr_set_ca_vref(d.dev(), 0x4A, 24, 1), 0);  // start cut to 6 bits
  EXPECT_TRUE(writes_are(*d.chip, {{pi(189), 0x4A}, {pi(189), 0x4A | (0x58u << 8)}, {pi(68), 1u << 16},
                                   {pi(68), 1u << 16 | 1u << 24}}));
  d.chip->clear_log();
  // The same coding applies: 10 becomes 0x4A and 26 becomes 0x5A, now in bits 16-22 and 24-30 of
  // PI 209. The two enable bits follow after the values, in PI 74.
  ASSERT_EQ(ddr_set_dq_vref_both(d.dev(), 10, 26, 1), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{pi(209), 0x4Au << 16}, {pi(209), 0x4Au << 16 | 0x5Au << 24}, {pi(74), 1},
                                   {pi(74), 1 | 1u << 8}}));
}

TEST(DdrPad, Lpddrpad4xTwoTouchesOnlyPhy137) {
  EmulatedDevice d;
  d.chip->clear_log();
  ASSERT_EQ(ddr_set_lpddrpad4x(d.dev(), 2), 0);
  std::vector<RegWrite> golden;
  // PHY 137 lies at 0x10014224, and the next slice is 0x400 bytes, or 256 registers, further on.
  for (uint32_t k = 0; k < 8; ++k) golden.push_back({0x10014224ull + 0x400ull * k, 0x0F0F0000});
  EXPECT_TRUE(writes_are(*d.chip, golden));
  d.chip->clear_log();
  ASSERT_EQ(ddr_set_lpddrpad4x(d.dev(), 0), 0);
  // The log was cleared, so these eight writes belong to mode 0 alone. Its word is the complement
  // of mode 2's in the upper half.
  EXPECT_EQ(register_writes(*d.chip).size(), 8u);
  EXPECT_EQ(d.chip->peek(phy(137 + 256 * 7)), 0xF0F00000u);
}

TEST(DdrPad, Lpddr4xOffOnlyClearsTheFourFields) {
  EmulatedDevice d;
  // With all bits set beforehand, 0xFFFE00FF shows that exactly bits 8-16 are cleared.
  for (uint32_t n : {2691u, 2699u, 2701u, 2697u}) d.chip->poke(phy(n), 0xFFFFFFFF);
  d.chip->clear_log();
  ASSERT_EQ(ddr_set_lpddr4x(d.dev(), 0), 0);
  // The order is part of the check and is not ascending: PHY 2697 comes last.
  EXPECT_TRUE(writes_are(*d.chip, {{phy(2691), 0xFFFE00FF}, {phy(2699), 0xFFFE00FF}, {phy(2701), 0xFFFE00FF},
                                   {phy(2697), 0xFFFE00FF}}));
}

TEST(DdrBoardPresets, M75InWriteOrder) {
  EmulatedDevice d;
  d.chip->clear_log();
  ASSERT_EQ(ddr_preset_board_m75(d.dev()), 0);
  // The list records intermediate words. PI 287 is written twice: first its low byte 0x13, then
  // the upper three bytes with 0x13 kept. PI 97 grows in the same way from 1 to 0x05040601, so
  // changing the order of the steps changes the trace even where the final state is equal.
  std::vector<RegWrite> golden = {
      {pi(94), 0x00010000},
      {pi(289), 0x02010000}, {pi(290), 3}, {pi(524), 0x07060504},
      {pi(286), 0x12111000}, {pi(287), 0x13}, {pi(522), 0x17161514},
      {pi(287), 0x0A0E0913}, {pi(288), 0xF}, {pi(523), 0x0C0B0D08},
      {pi(97), 1}, {pi(97), 0x05040601}, {pi(98), 7}, {pi(465), 0x02010300}, {pi(466), 0},
      {phy(2650), 0x30214657}, {phy(2651), 0x98},
      {phy(45), 1}, {phy(45 + 256), 1}, {phy(45 + 512), 0}, {phy(45 + 768), 0},
      {phy(45 + 1024), 0}, {phy(45 + 1280), 0}, {phy(45 + 1536), 1}, {phy(45 + 1792), 1},
  };
  for (uint32_t k = 0; k < 8; ++k) golden.push_back({phy(114 + 256 * k), 8});
  // Each word contains the hex digits 0 to 7 exactly once, one word per slice. An edit that
  // repeats a digit breaks that pattern.
  const uint32_t maps[8] = {0x26740513, 0x06752314, 0x41027563, 0x76213540,
                            0x67310245, 0x03756214, 0x04167352, 0x53461720};
  for (uint32_t k = 0; k < 8; ++k) golden.push_back({phy(113 + 256 * k), maps[k]});
  const std::vector<RegWrite> tail = {
      {phy(2062), 0xDCBA98}, {phy(2318), 0xDCBA98}, {phy(2319), 0xDCBA98},
      {phy(2080), 0x0A418820}, {phy(2336), 0x0A418820},
      {phy(2593), 0x04400002}, {phy(2594), 0x08200180}, {phy(2595), 0x00020110},
      {phy(2328), 0x33}, {phy(2329), 0xC},
  };
  golden.insert(golden.end(), tail.begin(), tail.end());
  EXPECT_TRUE(writes_are(*d.chip, golden));
}

TEST(DdrBoardPresets, Type45AndAlt) {
  // These writes come first in both presets. They differ from the M75 ones: PI 97 is written in
  // one go, and there is no write to PHY 2651 or PHY 114.
  std::vector<RegWrite> head = {
      {phy(2650), 0x30214657}, {pi(97), 0x06050700}, {pi(98), 4}, {pi(465), 0x00020100}, {pi(466), 3},
      {phy(45), 1}, {phy(45 + 256), 1}, {phy(45 + 512), 0}, {phy(45 + 768), 0},
      {phy(45 + 1024), 0}, {phy(45 + 1280), 0}, {phy(45 + 1536), 1}, {phy(45 + 1792), 1},
  };
  // Here the upper three bytes of PI 287 are written before its low byte, the reverse of M75, so
  // the first word ends in 00 and the second in 13.
  const std::vector<RegWrite> tail = {
      {pi(289), 0x02010000}, {pi(290), 3}, {pi(524), 0x07060504},
      {pi(287), 0x0A0E0900}, {pi(288), 0xF}, {pi(523), 0x0C0B0D08},
      {pi(286), 0x12111000}, {pi(287), 0x0A0E0913}, {pi(522), 0x17161514},
      {pi(94), 0x00010000},
      {phy(2593), 0x04400200}, {phy(2594), 0x08200180}, {phy(2595), 0x10},
      {phy(2328), 0x33}, {phy(2329), 0xC},
  };
  const uint32_t type45_maps[8] = {0x26740513, 0x06752314, 0x41027563, 0x76213540,
                                   0x67310245, 0x03756214, 0x04167352, 0x53461720};
  // Slice 0 has the same map as in the other preset; the remaining seven differ.
  const uint32_t alt_maps[8] = {0x26740513, 0x07652314, 0x42071563, 0x76103542,
                                0x46031275, 0x73046215, 0x73256041, 0x72460513};
  struct Case {
    int32_t (*preset)(zelio_handle);
    const uint32_t* maps;
  };
  // The two presets differ only in the slice maps, which come between the shared head and tail.
  for (const Case& c : {Case{ddr_preset_board_type45, type45_maps}, Case{ddr_preset_board_alt, alt_maps}}) {
    std::vector<RegWrite> golden = head;
    for (uint32_t k = 0; k < 8; ++k) golden.push_back({phy(113 + 256 * k), c.maps[k]});
    golden.insert(golden.end(), tail.begin(), tail.end());
    EmulatedDevice d;
    d.chip->clear_log();
    ASSERT_EQ(c.preset(d.dev()), 0);
    EXPECT_TRUE(writes_are(*d.chip, golden));
  }
}

TEST(DdrBoardPresets, AdjustType45) {
  EmulatedDevice d;
  // The filled low byte must survive: PI 523 ends as 0x080F09FF, with only its upper three bytes
  // replaced.
  d.chip->poke(pi(523), 0x000000FF);
  d.chip->clear_log();
  ASSERT_EQ(ddr_pi_adjust_type45(d.dev()), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{pi(97), 0x01000200}, {pi(98), 3}, {pi(465), 0x06050700}, {pi(466), 4},
                                   {pi(287), 0x0C0A0D00}, {pi(288), 0xB}, {pi(523), 0x080F09FF}}));
}

TEST(DdrTimingSets, SetsAAndB) {
  // Whole register words in write order: the CTL registers first, then the PI ones.
  const std::vector<RegWrite> common_a = {
      {ctl(73), 0x000E1003}, {ctl(75), 0x256}, {ctl(77), 0x256}, {ctl(80), 0x00050007}, {ctl(81), 0x012B0007},
      {ctl(82), 0x00012B11}, {ctl(83), 0x0011012B}, {ctl(84), 0x0007012B}, {ctl(85), 0x705},
      {ctl(86), 0x0011012B}, {ctl(87), 0x012B012B}, {ctl(88), 0x00012B11}, {ctl(97), 0x000F000F},
      {ctl(98), 0x02660266}, {ctl(99), 0x02660266}, {ctl(316), 0x01010202}, {ctl(317), 0x0FFF0000},
      {ctl(318), 0x0003FF00}, {ctl(319), 0x1FFF1000}, {ctl(320), 0x0003FF00}, {pi(79), 0x00080200},
      {pi(191), 0x000E4812}, {pi(193), 0x256}, {pi(195), 0x256}, {pi(267), 0xF}, {pi(272), 0x266},
      {pi(277), 0x01000266},
  };
  // Set B begins with seven PI registers that set A leaves alone. After them come the same
  // registers as in set A, in the same order, with other timings.
  const std::vector<RegWrite> set_b = {
      {pi(84), 0x01000001}, {pi(153), 0x13}, {pi(155), 0x2AC}, {pi(157), 0x32B}, {pi(244), 0x14},
      {pi(249), 0x2B9}, {pi(254), 0x0100033B},
      {ctl(73), 0x00131003}, {ctl(75), 0x2AC}, {ctl(77), 0x32B}, {ctl(80), 0x0005000A}, {ctl(81), 0x0156000A},
      {ctl(82), 0x0001560E}, {ctl(83), 0x00110196}, {ctl(84), 0x000A0196}, {ctl(85), 0xA05},
      {ctl(86), 0x000E0156}, {ctl(87), 0x01960156}, {ctl(88), 0x00019611}, {ctl(97), 0x00140014},
      {ctl(98), 0x02B902B9}, {ctl(99), 0x033B033B}, {ctl(316), 0x01010101}, {ctl(317), 0x1FFF0000},
      {ctl(318), 0x0003FF00}, {ctl(319), 0x3FFF2000}, {ctl(320), 0x0003FF00}, {pi(79), 0x00080100},
      {pi(191), 0x00134812}, {pi(193), 0x32B}, {pi(195), 0x32B}, {pi(267), 0x14}, {pi(272), 0x33B},
      {pi(277), 0x0100033B},
  };
  EmulatedDevice d;
  d.chip->clear_log();
  ASSERT_EQ(ddr_ctl_timing_set_a(d.dev()), 0);
  EXPECT_TRUE(writes_are(*d.chip, common_a));
  // The log has as many entries as there are expected writes, which leaves no room for a read. A
  // field-wise version would end with the same registers but fail here.
  EXPECT_EQ(d.chip->log().size(), common_a.size());  // whole words: no reads
  d.chip->clear_log();
  // Set B runs on the device that set A has already programmed, so old bits must not shine
  // through: merging 0x0E and 0x13 in CTL 73 would give 0x1F.
  ASSERT_EQ(ddr_ctl_timing_set_b(d.dev()), 0);
  EXPECT_TRUE(writes_are(*d.chip, set_b));
}

TEST(DdrTimingSets, SubsetsCDE) {
  struct Case {
    int32_t (*set)(zelio_handle);
    std::vector<RegWrite> golden;
  };
  // All three subsets write the same eight registers in the same order. For CTL 316-320 and PI 79,
  // set C repeats the values of set B and set D those of set A, so a change to one of them should
  // be compared with the other.
  const Case cases[] = {
      {ddr_ctl_timing_set_c,
       {{pi(84), 0x01000001}, {ctl(316), 0x01010101}, {ctl(317), 0x1FFF0000}, {ctl(318), 0x0003FF00},
        {ctl(319), 0x3FFF2000}, {ctl(320), 0x0003FF00}, {pi(79), 0x00080100}, {pi(99), 0x00010000}}},
      {ddr_ctl_timing_set_d,
       {{pi(84), 0x02000001}, {ctl(316), 0x01010202}, {ctl(317), 0x0FFF0000}, {ctl(318), 0x0003FF00},
        {ctl(319), 0x1FFF1000}, {ctl(320), 0x0003FF00}, {pi(79), 0x00080200}, {pi(99), 0x00010000}}},
      {ddr_ctl_timing_set_e,
       {{pi(84), 0x04000001}, {ctl(316), 0x01010404}, {ctl(317), 0x03FF0000}, {ctl(318), 0x00007F00},
        {ctl(319), 0x07FF0400}, {ctl(320), 0x00007F00}, {pi(79), 0}, {pi(99), 0x00010001}}},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->clear_log();
    ASSERT_EQ(c.set(d.dev()), 0);
    EXPECT_TRUE(writes_are(*d.chip, c.golden));
  }
}

TEST(DdrPresets, BoardSliceTablesSliceBySlice) {
  EmulatedDevice d;
  d.chip->clear_log();
  ASSERT_EQ(ddr_phy_board_table_b2(d.dev()), 0);
  const auto writes = register_writes(*d.chip);
  // A slice takes 14 writes and is finished before the next one begins. So entry 13 is the last
  // write of slice 0 and entry 14 the first of slice 1.
  ASSERT_EQ(writes.size(), 8u * 14u);
  EXPECT_EQ(writes[0], (RegWrite{phy(99), 0x0E000000}));
  EXPECT_EQ(writes[13], (RegWrite{phy(132), 0x00060000}));
  EXPECT_EQ(writes[14], (RegWrite{phy(99 + 256), 0x0E000000}));
  // Index 109 is the third write from the end, inside slice 7.
  EXPECT_EQ(writes[8 * 14 - 3], (RegWrite{phy(119 + 7 * 256), 0x000004A1}));
  // The second table is loaded over the first on the same device and checked at two sample
  // registers.
  ASSERT_EQ(ddr_phy_board_table_a(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(phy(106 + 3 * 256)), 0x01140120u);
  EXPECT_EQ(d.chip->peek(phy(129 + 5 * 256)), 0x001700A0u);
}

TEST(DdrPresets, SelectMemoryTypeWritesTheSecondTriple) {
  EmulatedDevice d;
  // The old contents show what is kept: the upper half of PI 12, the upper three bytes of PI 13
  // and bit 8 of CTL 175.
  d.chip->poke(pi(12), 0xABCD1234);
  d.chip->poke(pi(13), 0xFFFFFFFF);
  d.chip->poke(ctl(175), 0x00000100);
  d.chip->clear_log();
  ASSERT_EQ(ddr_select_memory_type(d.dev()), 0);
  // Each register is written once. PI 12 therefore gets both changes in its low half in a single
  // write, from 0x1234 to 0x0200.
  EXPECT_TRUE(writes_are(*d.chip, {{pi(12), 0xABCD0200}, {pi(13), 0xFFFFFF05}, {ctl(175), 0x00000102}}));
}

TEST(DdrPresets, SmallPresets) {
  EmulatedDevice d;
  // Bit 0 is set beforehand and must still be there after the preset has filled in the upper half.
  d.chip->poke(pi(209), 0x00000001);
  d.chip->clear_log();
  ddr_pi_set_bits_209(d.dev());
  // 0xF is cut to three bits, so PI 24 first becomes 7. Bit 8 follows in a write of its own,
  // giving 0x107.
  ddr_pi_set_24(d.dev(), 0xF);
  ddr_start_controller_bits(d.dev());
  ddr_phy_adjust_address_slice(d.dev());
  // The four calls share one log, so the list is their writes joined in call order. The
  // address-slice delays do not share a position: PHY 2089 takes its value at bit 16, PHY 2090 at
  // bit 8 and PHY 2091 at bit 0.
  EXPECT_TRUE(writes_are(*d.chip, {{pi(209), 0x28140001}, {pi(24), 7}, {pi(24), 0x107}, {pi(105), 0x100},
                                   {ctl(25), 0x01000000}, {ctl(25), 0x01000100}, {phy(2089), 764u << 16},
                                   {phy(2090), 768u << 8}, {phy(2091), 856}, {phy(2092), 780}, {phy(2093), 808},
                                   {phy(2094), 812}, {phy(2567), 1}}));
}

TEST(DdrLowPower, IdleEnablesAndState) {
  EmulatedDevice d;
  // All ones make the first write visible: the idle setup clears bit 8 of CTL 170 before it writes
  // the timers.
  d.chip->poke(ctl(170), 0xFFFFFFFF);
  d.chip->clear_log();
  // The arguments fill their fields: 255 in CTL 164 bits 16-23, then 1023 in bits 0-9, 255 in bits
  // 16-23 and 255 in bits 24-31 of CTL 165.
  ddr_ctl_set_lp_idle(d.dev(), 255, 1023, 255, 255);
  // The enables go to CTL 164 bits 0-3 and 8-10 and to CTL 163 bits 24-27. The timer in CTL 164
  // has to survive, as in 0x00FF070F.
  ddr_ctl_set_lp_enables(d.dev(), 15, 7, 15);
  EXPECT_TRUE(writes_are(*d.chip, {{ctl(170), 0xFFFFFEFF}, {ctl(164), 0x00FF0000}, {ctl(165), 0x3FF},
                                   {ctl(165), 0x00FF03FF}, {ctl(165), 0xFFFF03FF}, {ctl(164), 0x00FF000F},
                                   {ctl(164), 0x00FF070F}, {ctl(163), 0x0F000000}}));
  // Bits 15 and 31 are set as extra bits next to the state. Bits 8-15 then hold 0x92, and the
  // expected 0x12 shows that bit 15 is masked off; bit 31 must not appear in the second value.
  d.chip->poke(ctl(163), 0x00551200 | 0x80008000);
  uint32_t a = 0, b = 0;
  ddr_ctl_get_lp_state(d.dev(), &a, &b);
  EXPECT_EQ(a, 0x12u);
  EXPECT_EQ(b, 0x55u);
}

}  // namespace
