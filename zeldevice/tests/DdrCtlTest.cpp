// DDR controller programming over the emulated chip: the masked update, the
// common and single-rank settings and the board presets in their write
// order, the controller fields, the DDR resets and the controller dumps.
// Golden traces are written by hand from the register tables.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "DdrTestSupport.hpp"
#include "EmulatedDevice.hpp"
#include "LogLimits.hpp"
#include "TempDir.hpp"
#include "TraceAssert.hpp"
#include "sysapi/DdrCtl.hpp"

namespace {

using namespace tvx::wox::emulator;
namespace fs = std::filesystem;

using namespace zel::testing::ddr;

// A zero mask changes no bits but still costs one read and one write of the old value. Callers
// that need the bus access can rely on it not being skipped.
TEST(DdrMaskedWrite, MaskZeroRewritesTheRegister) {
  EmulatedDevice d;
  d.chip->poke(ctl(7), 0x12345678);
  d.chip->clear_log();
  EXPECT_EQ(ddr_masked_write(d.dev(), 0x1001001C, 0xFFFFFFFF, 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x1001001C, 0x12345678}}));
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x1001001C), 1u);
  d.chip->clear_log();
  // Takes the upper half from the new value and the lower half from the register: 0xABCD0000 |
  // 0x5678. The 0x00FF outside the mask is dropped.
  EXPECT_EQ(ddr_masked_write(d.dev(), 0x1001001C, 0xABCD00FF, 0xFFFF0000), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x1001001C, 0xABCD5678}}));
}

TEST(DdrMaskedWrite, PowAndCtlAccess) {
  EXPECT_EQ(ddr_pow(2, 8), 256u);
  EXPECT_EQ(ddr_pow(7, 0), 1u);
  // A zero base gives 0 for any exponent tested, including 0, which differs from the usual
  // convention that anything to the power 0 is 1.
  EXPECT_EQ(ddr_pow(0, 0), 0u);
  EXPECT_EQ(ddr_pow(0, 5), 0u);
  EXPECT_EQ(ddr_pow(2, 32), 0u);  // wraps like the 32-bit product
  EXPECT_EQ(ddr_pow(3, 4), 81u);
  EmulatedDevice d;
  // Register numbers count 32-bit words: 797 * 4 = 0xC74 on top of the controller base 0x10010000.
  EXPECT_EQ(ddr_ctl_write(d.dev(), 797, 0x55), 0);
  EXPECT_EQ(d.chip->peek(0x10010C74), 0x55u);
  uint32_t v = 0;
  EXPECT_EQ(ddr_ctl_read(d.dev(), 797, &v), 0);
  EXPECT_EQ(v, 0x55u);
}

// The golden values are whole registers after each field update, so a register that is updated
// several times appears with its bits building up: PI 177 goes 1, 0x101, 0x10101. Merging these
// into one write would give the same end state and still fail the test.
TEST(DdrSettings, CommonSettingsInOrder) {
  EmulatedDevice d;
  d.chip->clear_log();
  ASSERT_EQ(ddr_ctl_common_settings(d.dev()), 0);
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {pi(177), 0x00000001}, {pi(177), 0x00000101}, {pi(177), 0x00010101},
                                      {pi(63), 0x00FF0000},  {pi(159), 0x00010000}, {pi(159), 0x01010000},
                                      {pi(160), 0x00000001}, {pi(33), 0xFF000000},  {pi(166), 0x01000000},
                                      {pi(167), 0x00000100}, {pi(167), 0x01000100}, {pi(53), 0x0000FF00},
                                      {pi(166), 0x01010000}, {pi(167), 0x01000101}, {pi(167), 0x01010101},
                                      {pi(53), 0x0000FFFF},  {pi(204), 0x00000100}, {pi(207), 0x00000100},
                                      {pi(210), 0x00000100}, {pi(73), 0xFF000000},  {pi(15), 0x00FF0000},
                                      {ctl(325), 0x01000000},
                                  }));
}

TEST(DdrSettings, SingleRankOverTheCommonSettings) {
  EmulatedDevice d;
  // The bytes around bits 16-23 are filled to show that they survive. The common settings turn the
  // register into 0x12FFAB34 and the single-rank ones into 0x1255AB34.
  d.chip->poke(pi(15), 0x1200AB34);
  ASSERT_EQ(ddr_ctl_common_settings(d.dev()), 0);
  d.chip->poke(ctl(325), 0x03000000);  // dual rank before
  d.chip->clear_log();
  ASSERT_EQ(ddr_single_rank_settings(d.dev()), 0);
  std::vector<RegWrite> golden = {{ctl(325), 0x01000000}};
  // One write per PHY slice; slices are 256 registers apart.
  for (uint32_t k = 0; k < 8; ++k) golden.push_back({phy(5 + 256 * k), 0x01000000});
  // The starting point is the common settings, so PI 53 drops from 0xFFFF to 0x5555 in two steps,
  // one byte at a time, with 0xFF55 in between.
  const std::vector<RegWrite> tail = {{phy(2574), 0x55},      {pi(15), 0x1255AB34}, {pi(33), 0x55000000},
                                      {pi(53), 0x0000FF55},   {pi(53), 0x00005555}, {pi(63), 0x00550000},
                                      {pi(73), 0x55000000}};
  golden.insert(golden.end(), tail.begin(), tail.end());
  EXPECT_TRUE(writes_are(*d.chip, golden));
  // Applied straight after the 0x55 variant: reading 0x05 proves the field is replaced, since
  // OR-ing 0x05 into 0x55 would leave 0x55.
  ASSERT_EQ(ddr_single_rank_settings_05(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(pi(53)), 0x0505u);
  EXPECT_EQ(d.chip->peek(phy(2574)), 0x05u);
}

TEST(DdrSettings, SliceDefaultsSliceBySlice) {
  EmulatedDevice d;
  // Starts with all bits set so that cleared bits can be seen: the expected 0xFFFCFEFF has bits 8,
  // 16 and 17 cleared and the rest kept.
  d.chip->poke(phy(2561), 0xFFFFFFFF);
  d.chip->clear_log();
  ASSERT_EQ(ddr_phy_slice_defaults(d.dev()), 0);
  const auto writes = register_writes(*d.chip);
  // One common write, then seven registers in each of eight slices, 57 in total.
  ASSERT_EQ(writes.size(), 1u + 8u * 7u);
  EXPECT_EQ(writes[0], (RegWrite{phy(2561), 0xFFFCFEFF}));
  EXPECT_EQ(writes[1], (RegWrite{phy(45), 3}));
  EXPECT_EQ(writes[7], (RegWrite{phy(39), 0x400}));
  // Index 8 is the first write of slice 1, as indices 1 to 7 belong to slice 0. This pins the
  // nesting: a slice is finished before the next one starts.
  EXPECT_EQ(writes[8], (RegWrite{phy(45 + 256), 3}));
  EXPECT_EQ(d.chip->peek(phy(36 + 7 * 256)), 0x00010100u);
  EXPECT_EQ(d.chip->peek(phy(48 + 3 * 256)), 0x00010000u);
  EXPECT_EQ(d.chip->peek(phy(68 + 5 * 256)), 0x100u);
}

// Holds the expected register contents for one board. Arrays named after a PI register list its
// value after each successive write, while flags and dq hold one entry per PHY slice.
struct BoardCase {
  const char* name;
  int32_t (*preset)(zelio_handle);
  uint32_t ca_map;
  uint32_t pi97[3];  // PI 97 after bit 0, after bits 16-18, after bits 24-26
  uint32_t pi98;
  uint32_t pi401[2];
  uint32_t pi402;
  uint32_t flags[8];
  uint32_t dq[8];
};

// In the ca_map and dq words each hex digit from 0 to 7 appears exactly once, a quick check when
// adding a board. The two colvane rows differ in their dq words alone.
TEST(DdrBoardPreset, WiringInWriteOrder) {
  const BoardCase cases[] = {
      {"tarnel", ddr_board_preset_tarnel, 0x76543210, {0, 0x00010000, 0x02010000}, 3, {0x00050000, 0x06050000}, 7,
       {1, 0, 1, 0, 1, 0, 1, 0},
       {0x76543210, 0x76543210, 0x76543210, 0x76543210, 0x76543210, 0x76543210, 0x76543210, 0x76543210}},
      {"colvane", ddr_board_preset_colvane, 0x45670132, {1, 0x00020001, 0x00020001}, 1, {0x00060000, 0x05060000}, 4,
       {0, 1, 1, 0, 0, 1, 0, 1},
       {0x26740513, 0x07652314, 0x42071563, 0x76103542, 0x46031275, 0x73046215, 0x73256041, 0x72460513}},
      {"colvane_alt", ddr_board_preset_colvane_alt, 0x45670132, {1, 0x00020001, 0x00020001}, 1,
       {0x00060000, 0x05060000}, 4, {0, 1, 1, 0, 0, 1, 0, 1},
       {0x34570612, 0x31542706, 0x56021347, 0x53216470, 0x52761043, 0x27035614, 0x26153740, 0x76531402}},
      {"m71", ddr_board_preset_m71, 0x46573021, {1, 0x00000001, 0x01000001}, 3, {0x00050000, 0x06050000}, 4,
       {1, 1, 0, 0, 0, 0, 1, 1},
       {0x17640523, 0x76043215, 0x43021765, 0x76132450, 0x57130246, 0x13745206, 0x73156240, 0x02453761}},
      {"m73", ddr_board_preset_m73, 0x45673201, {1, 0x00000001, 0x02000001}, 3, {0x00060000, 0x05060000}, 4,
       {0, 1, 1, 0, 0, 1, 0, 1},
       {0x53204167, 0x76043215, 0x27354106, 0x76132450, 0x57130246, 0x63421750, 0x31572604, 0x02453761}},
  };
  for (const auto& c : cases) {
    // A field whose value is zero is still written, so a value may repeat: colvane writes
    // 0x00020001 to PI 97 twice, and m71 writes 1 twice. Each of these writes counts in the
    // comparison.
    std::vector<RegWrite> golden = {{0x10016868, c.ca_map},  // PHY 2586
                                    {pi(97), c.pi97[0]},     {pi(97), c.pi97[1]},  {pi(97), c.pi97[2]},
                                    {pi(98), c.pi98},        {pi(401), c.pi401[0]}, {pi(401), c.pi401[1]},
                                    {pi(402), c.pi402}};
    // All eight PHY 45 writes come before the first PHY 49 write, so the preset makes two passes
    // over the slices. The step of 0x400 bytes is 256 registers.
    for (uint32_t k = 0; k < 8; ++k) golden.push_back({0x100140B4ull + 0x400ull * k, c.flags[k]});  // PHY 45
    for (uint32_t k = 0; k < 8; ++k) golden.push_back({0x100140C4ull + 0x400ull * k, c.dq[k]});     // PHY 49
    // The intermediate values assume registers that start at zero, so each board gets a new
    // device.
    EmulatedDevice d;
    d.chip->clear_log();
    ASSERT_EQ(c.preset(d.dev()), 0) << c.name;
    EXPECT_TRUE(writes_are(*d.chip, golden)) << c.name;
  }
}

TEST(DdrCtlFields, OrsAndRanges) {
  EmulatedDevice d;
  // The low bits planted in CTL 154 and CTL 163 must still be there after the upper fields are
  // written: 0x7F goes to bits 16-22 beside the 1, and 0x22 to the top byte beside the 2.
  d.chip->poke(ctl(154), 0x1);
  d.chip->poke(ctl(163), 0x2);
  d.chip->clear_log();
  EXPECT_EQ(ddr_ctl_set_field_154(d.dev(), 0x7F), 0);
  EXPECT_EQ(ddr_ctl_set_fields_163_165(d.dev(), 0x11, 2), 0);
  EXPECT_EQ(ddr_ctl_set_fields_163_165(d.dev(), 0x22, 0), 0);
  EXPECT_EQ(ddr_ctl_set_bit_167_25(d.dev()), 0);
  EXPECT_EQ(ddr_sys_set_50f4_bit0(d.dev(), 1), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{ctl(154), 0x007F0001}, {ctl(164), 0x11}, {ctl(165), 0x007F00FF},
                                   {ctl(163), 0x22000002}, {ctl(167), 0x02000000}, {0x100050F4, 1}}));
  d.chip->clear_log();
  uint32_t out = 0;
  // These arguments lie just past their limits, for example 128 for a seven-bit field, where 0x7F
  // was accepted above. The single check after the group shows that the range tests run before any
  // register access.
  EXPECT_EQ(ddr_ctl_set_field_154(d.dev(), 128), -3);
  EXPECT_EQ(ddr_ctl_set_fields_163_165(d.dev(), 1, 4), -3);
  EXPECT_EQ(ddr_sys_set_50f4_bit0(d.dev(), 2), -3);
  EXPECT_EQ(ddr_sys_read_a0b0(d.dev(), &out, 4), -3);
  EXPECT_EQ(ddr_set_resets(d.dev(), 2), -3);
  EXPECT_EQ(ddr_ctl_mode_register_peek(d.dev(), 256, 0), -3);
  EXPECT_TRUE(no_access(*d.chip));
  d.chip->poke(0x100020BC, 0xBC);
  d.chip->poke(0x1000735C, 0x5C);
  // Index 3 is the highest one accepted and reads 0x100020BC; index 4 was refused above.
  EXPECT_EQ(ddr_sys_read_a0b0(d.dev(), &out, 3), 0);
  EXPECT_EQ(out, 0xBCu);
  EXPECT_EQ(ddr_sys_read_735c(d.dev(), &out), 0);
  EXPECT_EQ(out, 0x5Cu);
}

TEST(DdrResets, ReassertThenReleaseOneByOne) {
  EmulatedDevice d;
  d.chip->poke(0x10006020, 0);
  d.chip->clear_log();
  // Asserts all eight reset bits in one write, then clears them one at a time: bit 14 first, then
  // bits 16 to 22 upwards.
  ASSERT_EQ(ddr_reset_reassert(d.dev()), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10006020, 0x007F4000}, {0x10006020, 0x007F0000}, {0x10006020, 0x007E0000},
                                   {0x10006020, 0x007C0000}, {0x10006020, 0x00780000}, {0x10006020, 0x00700000},
                                   {0x10006020, 0x00600000}, {0x10006020, 0x00400000}, {0x10006020, 0x00000000}}));
  d.chip->clear_log();
  // Asserting goes bit by bit as well, in a different order: bits 16 to 21, then bit 14, and bit
  // 22 last. It starts from zero because the call before ended with every reset bit clear.
  ASSERT_EQ(ddr_set_resets_alt(d.dev(), 1), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10006020, 0x00010000}, {0x10006020, 0x00030000}, {0x10006020, 0x00070000},
                                   {0x10006020, 0x000F0000}, {0x10006020, 0x001F0000}, {0x10006020, 0x003F0000},
                                   {0x10006020, 0x003F4000}, {0x10006020, 0x007F4000}}));
  ASSERT_EQ(ddr_set_resets(d.dev(), 0), 0);
  EXPECT_EQ(d.chip->peek(0x10006020), 0u);
}

// The dump counters are process-wide: each test learns the next number from its first dump.
struct DumpName {
  std::string tag;
  uint32_t parity;
  uint32_t sequence;
};

// Directory iteration has no defined order, so a caller that expects more than one file has to
// sort the result.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

DumpName parse(const fs::path& file) {
  // The tag is optional: ctl_log_1_7 has none, while ctl_log_train-1.a_0_8 carries train-1.a. The
  // greedy group gives back the last two fields, so underscores within a tag stay part of it.
  static const std::regex name(R"(ctl_log_(?:(.*)_)?([01])_(\d+))");
  std::smatch m;
  // The match results point into this string, so it has to be a named variable that lives until
  // the fields have been copied out.
  const std::string s = file.filename().string();
  EXPECT_TRUE(std::regex_match(s, m, name)) << s;
  return {m[1].str(), static_cast<uint32_t>(std::stoul(m[2].str())), static_cast<uint32_t>(std::stoul(m[3].str()))};
}

TEST(DdrDump, TwoDumpsAlternateParityAndCount) {
  DumpDir dumps;
  EmulatedDevice d;
  // Each register holds three times its number, so a line that is shifted or swapped shows a wrong
  // value: 10 gives 0x1e and 797 gives 0x957.
  for (uint32_t n = 0; n < 798; ++n) d.chip->poke(ctl(n), n * 3);
  ASSERT_EQ(ddr_ctl_dump(d.dev()), 0);
  auto files = files_in(dumps.dir.path());
  ASSERT_EQ(files.size(), 1u);
  const DumpName first = parse(files[0]);
  EXPECT_EQ(first.parity, first.sequence % 2);
  ASSERT_EQ(ddr_ctl_dump(d.dev()), 0);
  // The second file name is predicted from the first: the sequence goes up by one and the digit
  // before it is the new sequence modulo 2.
  const auto second_path = dumps.dir / ("ctl_log_" + std::to_string((first.sequence + 1) % 2) + "_" +
                                        std::to_string(first.sequence + 1));
  ASSERT_TRUE(fs::exists(second_path));

  std::ifstream in(second_path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 798u);
  EXPECT_EQ(lines[0], "CTL 0=0x0");
  EXPECT_EQ(lines[10], "CTL 10=0x1e");
  EXPECT_EQ(lines[797], "CTL 797=0x957");
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, ctl(797)), 2u);  // a fresh read per dump
}

TEST(DdrDump, NamedDumpKeepsToTheDumpDirectory) {
  DumpDir dumps;
  EmulatedDevice d;
  ASSERT_EQ(ddr_ctl_dump_named(d.dev(), "../../etc/x y"), 0);
  ASSERT_EQ(ddr_ctl_dump_named(d.dev(), "train-1.a"), 0);
  auto files = files_in(dumps.dir.path());
  ASSERT_EQ(files.size(), 2u);
  // Sorting by sequence restores the order in which the dumps were made, so a is the name with
  // path separators and b the plain one.
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
    return parse(a).sequence < parse(b).sequence;
  });
  const DumpName a = parse(files[0]);
  const DumpName b = parse(files[1]);
  // Slashes and the space become underscores, while dots, hyphens and digits are kept. With no
  // separator left, the name cannot lead out of the dump directory.
  EXPECT_EQ(a.tag, ".._.._etc_x_y");
  EXPECT_EQ(b.tag, "train-1.a");
  EXPECT_EQ(b.sequence, a.sequence + 1);
  EXPECT_EQ(b.parity, b.sequence % 2);
  EXPECT_FALSE(fs::exists(dumps.dir.path().parent_path() / "etc"));
}

TEST(DdrDump, PlantedSymlinkIsNotFollowed) {
  ScopedNoLogLimits expect_errors;
  DumpDir dumps;
  zel::testing::TempDir elsewhere;
  const auto target = elsewhere / "precious";
  { std::ofstream(target) << "keep me\n"; }
  EmulatedDevice d;
  ASSERT_EQ(ddr_ctl_dump(d.dev()), 0);
  // The first dump reveals the current sequence number, which lets the test place a link at
  // exactly the name the next dump will use.
  const DumpName first = parse(files_in(dumps.dir.path())[0]);
  const uint32_t next = first.sequence + 1;
  const auto link = dumps.dir / ("ctl_log_" + std::to_string(next % 2) + "_" + std::to_string(next));
  fs::create_symlink(target, link);
  EXPECT_EQ(ddr_ctl_dump(d.dev()), 0);  // reported, not an error code
  std::ifstream in(target);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me\n");
  // The link must still be a link: the dump neither wrote through it nor replaced it with a
  // regular file.
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(DdrDump, UncreatableFileGivesZero) {
  ScopedNoLogLimits expect_errors;
  DumpDir dumps;
  // Points the dumps at a directory that does not exist, so opening the file fails. Both dump
  // forms still return 0, so a lost dump does not stop a bring-up.
  tvx::wox::zeldevice::io::zelio_set_dump_dir(dumps.dir / "missing");
  EmulatedDevice d;
  EXPECT_EQ(ddr_ctl_dump(d.dev()), 0);
  EXPECT_EQ(ddr_ctl_dump_named(d.dev(), "t"), 0);
}

TEST(DdrSave, CopiesTheControllerAndAdvances) {
  EmulatedDevice d;
  // Each value carries its register number in the low half, so a copy that is misplaced by one
  // word is visible: 797 is 0x31D.
  for (uint32_t n = 0; n < 798; ++n) d.chip->poke(ctl(n), 0xC0DE0000 | n);
  uint64_t address = 0x80000000;
  // The address is both input and output: it moves on by 798 registers of 4 bytes, 3192 or 0xC78,
  // to the first byte after the copy.
  ASSERT_EQ(ddr_ctl_save(d.dev(), &address), 0);
  EXPECT_EQ(address, 0x80000000ull + 3192);
  EXPECT_EQ(d.chip->peek(0x80000000), 0xC0DE0000u);
  EXPECT_EQ(d.chip->peek(0x80000004), 0xC0DE0001u);
  EXPECT_EQ(d.chip->peek(0x80000C74), 0xC0DE031Du);  // CTL 797
  EXPECT_EQ(d.chip->peek(0x80000C78), 0u);           // nothing past it
  // The second save uses the advanced address, so the copies lie back to back and the word that
  // was zero above now holds CTL 0.
  ASSERT_EQ(ddr_ctl_save(d.dev(), &address), 0);
  EXPECT_EQ(address, 0x80000000ull + 2 * 3192);
  EXPECT_EQ(d.chip->peek(0x80000C78), 0xC0DE0000u);
}

}  // namespace
