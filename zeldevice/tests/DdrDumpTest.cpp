// PI and PHY dumps, combined dumps, snapshots and observation reads over the
// emulated chip. Line counts, file names, addresses and read orders are the
// documented ones, written out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "DdrTestSupport.hpp"
#include "EmulatedDevice.hpp"
#include "LogLimits.hpp"
#include "TempDir.hpp"
#include "sysapi/DdrDump.hpp"

namespace {

using namespace tvx::wox::emulator;
namespace fs = std::filesystem;

using namespace zel::testing::ddr;

// A file that cannot be opened gives an empty vector, because getline fails at once. The tests
// therefore assert the line count before they use front(), back() or an index.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// directory_iterator gives entries in no fixed order, so the names are sorted before they are
// compared. Expected lists must be sorted too: "ctl_" before "phy_" before "pi_".
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each case starts the dump sequences again (DumpDir), also when several
// share one process.
TEST(DdrBlockDump, FirstPiDumpsOfTheProcess) {
  DumpDir dumps;
  EmulatedDevice d;
  // The value carries its register number, so a line shows where it was read: PI 255 gives 0xA0000
  // + 0xFF = 0xA00FF, PI 563 gives 0xA0233.
  for (uint32_t n = 0; n < 564; ++n) d.chip->poke(pi(n), 0xA0000 + n);
  ASSERT_EQ(ddr_pi_dump(d.dev()), 0);
  const auto lines = lines_of(dumps.dir / "pi_log_0_0");
  ASSERT_EQ(lines.size(), 564u);
  EXPECT_EQ(lines.front(), "PI 0=0xa0000");
  EXPECT_EQ(lines[255], "PI 255=0xa00ff");
  EXPECT_EQ(lines.back(), "PI 563=0xa0233");
  // A second dump must leave the first file alone; both numbers in the name move on together.
  ASSERT_EQ(ddr_pi_dump(d.dev()), 0);
  EXPECT_EQ(names_in(dumps.dir.path()), (std::vector<std::string>{"pi_log_0_0", "pi_log_1_1"}));
}

TEST(DdrBlockDump, FirstNamedPhyDump) {
  DumpDir dumps;
  EmulatedDevice d;
  // PHY 2712 is the last register dumped, so a loop that stops one short would lose this value.
  d.chip->poke(phy(2712), 0xDEADBEEF);
  ASSERT_EQ(ddr_phy_dump_named(d.dev(), "after"), 0);
  const auto lines = lines_of(dumps.dir / "phy_log_after_0_0");
  ASSERT_EQ(lines.size(), 2713u);
  EXPECT_EQ(lines.front(), "PHY 0=0x0");
  EXPECT_EQ(lines.back(), "PHY 2712=0xdeadbeef");
}

TEST(DdrBlockDump, FailedOpenKeepsTheCounter) {
  ScopedNoLogLimits expect_errors;
  DumpDir dumps;
  EmulatedDevice d;
  // The directory does not exist, so opening the dump file fails.
  tvx::wox::zeldevice::io::zelio_set_dump_dir(dumps.dir / "missing");
  EXPECT_EQ(ddr_phy_dump(d.dev()), 0);  // reported, not an error code
  EXPECT_EQ(ddr_pi_dump_named(d.dev(), "x"), 0);
  // Back in a real directory, the next dumps must still be numbered 0_0, which shows that the
  // failed ones used up no number.
  tvx::wox::zeldevice::io::zelio_set_dump_dir(dumps.dir.path());
  ASSERT_EQ(ddr_phy_dump(d.dev()), 0);
  ASSERT_EQ(ddr_pi_dump_named(d.dev(), "x"), 0);
  EXPECT_EQ(names_in(dumps.dir.path()), (std::vector<std::string>{"phy_log_0_0", "pi_log_x_0_0"}));
}

TEST(DdrBlockDump, TagIsCleanedAndLinksAreNotFollowed) {
  ScopedNoLogLimits expect_errors;
  DumpDir dumps;
  zel::testing::TempDir elsewhere;
  const auto target = elsewhere / "precious";
  { std::ofstream(target) << "keep me\n"; }
  // The link sits at exactly the name the next dump will choose, so a dump that followed it would
  // overwrite the target's text.
  fs::create_symlink(target, dumps.dir / "pi_log_t_0_0");
  EmulatedDevice d;
  EXPECT_EQ(ddr_pi_dump_named(d.dev(), "t"), 0);  // refused: the counter stays
  std::ifstream in(target);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), "keep me\n");
  // With the link gone the same name is free again, and the unchanged counter leads the next dump
  // back to it.
  fs::remove(dumps.dir / "pi_log_t_0_0");
  ASSERT_EQ(ddr_pi_dump_named(d.dev(), "t"), 0);
  // Slashes and the space become underscores while dots stay, so the file lands inside the dump
  // directory.
  ASSERT_EQ(ddr_phy_dump_named(d.dev(), "../up/x y"), 0);
  EXPECT_EQ(names_in(dumps.dir.path()), (std::vector<std::string>{"phy_log_.._up_x_y_0_0", "pi_log_t_0_0"}));
  EXPECT_EQ(lines_of(dumps.dir / "pi_log_t_0_0").size(), 564u);
}

TEST(DdrBlockDump, CombinedDumpCoversBothCopiesAndLeavesTheSelector) {
  DumpDir dumps;
  EmulatedDevice d;
  // Starting from all ones makes cleared bits visible as well as set ones.
  d.chip->poke(phy(2561), 0xFFFFFFFF);
  ASSERT_EQ(ddr_dump_all(d.dev()), 0);
  // The mask covers bits 8, 16 and 17. At the end bits 8 and 16 are set and bit 17 is clear.
  EXPECT_EQ(d.chip->peek(phy(2561)) & 0x30100u, 0x10100u);
  EXPECT_EQ(d.chip->peek(phy(2561)) & ~0x30100u, ~0x30100u);  // the other bits kept
  EXPECT_EQ(names_in(dumps.dir.path()), (std::vector<std::string>{"ctl_log_0_0", "ctl_log_1_1", "phy_log_0_0",
                                                                    "phy_log_1_1", "pi_log_0_0", "pi_log_1_1"}));
  // Each copy's dumps were written with its selector value in place: 2561 appears in the PHY files.
  const auto first = lines_of(dumps.dir / "phy_log_0_0");
  const auto second = lines_of(dumps.dir / "phy_log_1_1");
  ASSERT_EQ(first.size(), 2713u);
  ASSERT_EQ(second.size(), 2713u);
  // Line n holds register n. Bits 8 and 17 are clear in both dumps; bit 16 is 0 for the first copy
  // and 1 for the second.
  EXPECT_EQ(first[2561], "PHY 2561=0xfffcfeff");
  EXPECT_EQ(second[2561], "PHY 2561=0xfffdfeff");
}

TEST(DdrBlockDump, NamedCombinedDump) {
  DumpDir dumps;
  EmulatedDevice d;
  ASSERT_EQ(ddr_dump_all_named(d.dev(), "tr"), 0);
  const auto names = names_in(dumps.dir.path());
  ASSERT_EQ(names.size(), 6u);
  for (const char* name : {"phy_log_tr_0_0", "phy_log_tr_1_1", "pi_log_tr_0_0", "pi_log_tr_1_1"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  }
  EXPECT_EQ(d.chip->peek(phy(2561)) & 0x30100u, 0x10100u);
}

TEST(DdrBlockSave, SnapshotsAdvanceTheAddress) {
  EmulatedDevice d;
  // Different bases for PI and PHY let a saved word tell both its block and its register number.
  for (uint32_t n = 0; n < 564; ++n) d.chip->poke(pi(n), 0x5100000 + n);
  for (uint32_t n = 0; n < 2713; ++n) d.chip->poke(phy(n), 0x9900000 + n);
  uint64_t address = 0x1000;
  ASSERT_EQ(ddr_pi_save(d.dev(), &address), 0);
  // The save moves the caller's address past the last word: 564 words are 2256 bytes (0x8D0), so
  // 0x1000 becomes 0x18D0 and the last word sits at 0x18CC.
  EXPECT_EQ(address, 0x18D0u);
  EXPECT_EQ(d.chip->peek(0x1000), 0x5100000u);
  EXPECT_EQ(d.chip->peek(0x18CC), 0x5100000u + 563);
  address = 0x1000;
  ASSERT_EQ(ddr_phy_save(d.dev(), &address), 0);
  // 2713 words are 10852 bytes (0x2A64).
  EXPECT_EQ(address, 0x3A64u);
  EXPECT_EQ(d.chip->peek(0x3A60), 0x9900000u + 2712);

  d.chip->poke(ctl(797), 0xC7);
  address = 0x20000;
  ASSERT_EQ(ddr_save_all(d.dev(), &address), 0);
  // The sum is 798 CTL words, 564 PI words and 2713 PHY words at 4 bytes each, with no gap between
  // blocks.
  EXPECT_EQ(address, 0x20000u + 3192 + 2256 + 10852);
  EXPECT_EQ(d.chip->peek(0x20000 + 3188), 0xC7u);             // last CTL word
  EXPECT_EQ(d.chip->peek(0x20000 + 3192), 0x5100000u);        // PI follows at once
  EXPECT_EQ(d.chip->peek(0x20000 + 3192 + 2256), 0x9900000u); // then PHY
}

// Besides collecting addresses in log order, this fails the test on an access that is not a
// register read. It uses EXPECT because ASSERT cannot be used in a function that returns a value.
std::vector<uint64_t> reads(const EmulatedChip& chip) {
  std::vector<uint64_t> out;
  for (const Access& a : chip.log()) {
    EXPECT_EQ(a.kind, AccessKind::reg_read);
    out.push_back(a.addr);
  }
  return out;
}

std::vector<uint64_t> phys(std::initializer_list<uint32_t> indexes) {
  std::vector<uint64_t> out;
  for (uint32_t n : indexes) out.push_back(phy(n));
  return out;
}

// The same register in eight slices, 256 registers apart: 67 gives 67, 323 and so on up to 1859.
std::vector<uint64_t> slices(uint32_t n) {
  std::vector<uint64_t> out;
  for (uint32_t s = 0; s < 8; ++s) out.push_back(phy(n + 256 * s));
  return out;
}

TEST(DdrObservation, ReadsInRegisterOrder) {
  struct Case {
    const char* name;
    int32_t (*op)(zelio_handle);
    std::vector<uint64_t> expected;
  };
  const std::vector<Case> cases{
      {"2627", ddr_obs_phy2627, phys({2627})},
      {"2571", ddr_obs_phy2571, phys({2571})},
      {"2572", ddr_obs_phy2572, phys({2572})},
      {"2070", ddr_obs_phy2070, phys({2070, 2326})},
      {"2071", ddr_obs_phy2071, phys({2071, 2327})},
      {"2066", ddr_obs_phy2066, phys({2066, 2322, 2067, 2323, 2068, 2324, 2069, 2325})},
      {"2089", ddr_obs_phy2089, phys({2089, 2090, 2091, 2092, 2093, 2094})},
      {"2345", ddr_obs_phy2345, phys({2345, 2346, 2347, 2348, 2349, 2350})},
      {"2675", ddr_obs_phy2675, phys({2675, 2676, 2677, 2678, 2679, 2680})},
  };
  EmulatedDevice d;
  for (const Case& c : cases) {
    d.chip->clear_log();
    EXPECT_EQ(c.op(d.dev()), 0) << c.name;
    EXPECT_EQ(reads(*d.chip), c.expected) << c.name;
  }
}

TEST(DdrObservation, SliceMembersAndAll) {
  // Indexed by member. Several members share a register: 1, 2 and 6 read PHY 68, 3 and 4 read 69,
  // 8 and 10 read 73.
  const uint32_t registers[] = {67, 68, 68, 69, 69, 70, 68, 71, 73, 72, 73};
  EmulatedDevice d;
  std::vector<uint64_t> all;
  for (uint32_t member = 0; member < 11; ++member) {
    d.chip->clear_log();
    EXPECT_EQ(ddr_obs_slice(d.dev(), member), 0);
    EXPECT_EQ(reads(*d.chip), slices(registers[member])) << member;
    const auto s = slices(registers[member]);
    all.insert(all.end(), s.begin(), s.end());
  }
  d.chip->clear_log();
  // Member 11 is one past the end and must be refused before the chip is touched.
  EXPECT_EQ(ddr_obs_slice(d.dev(), 11), -3);
  EXPECT_TRUE(d.chip->log().empty());
  EXPECT_EQ(ddr_obs_slices_all(d.dev()), 0);
  // Shared registers are read again for each member, not merged, so the full pass makes 11 * 8 =
  // 88 reads.
  EXPECT_EQ(reads(*d.chip), all);
}

}  // namespace
