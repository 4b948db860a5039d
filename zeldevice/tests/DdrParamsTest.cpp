// The DDR parameter file and the VREF percent conversions; expected codes
// worked out by hand from the conversion formulas.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempDir.hpp"
#include "sysapi/DdrParams.hpp"

namespace {

using namespace tvx::wox::zeldevice::sysapi;

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned. The name is fixed, so a second call in the same directory replaces
// the text.
std::string write_file(const zel::testing::TempDir& dir, const std::string& text) {
  const auto path = (dir / "params.txt").string();
  std::ofstream(path) << text;
  return path;
}

TEST(DdrConfigFile, ReadWholeOrRefused) {
  zel::testing::TempDir dir;
  // Byte n holds the low eight bits of n * 7, so the first and last bytes can be checked without a
  // stored copy. Binary mode keeps newline bytes unchanged.
  const auto write = [&](const char* name, size_t bytes) {
    const auto path = (dir / name).string();
    std::ofstream out(path, std::ios::binary);
    for (size_t n = 0; n < bytes; ++n) out.put(static_cast<char>(n * 7));
    return path;
  };
  struct Case {
    std::string path;
    int32_t expected;
    size_t length;
  };
  // The two middle sizes test the limit: a file that just fills the buffer is read, one byte more
  // is refused. An empty file is a success with length 0.
  const Case cases[] = {
      {write("small", 12), 0, 12},
      {write("empty", 0), 0, 0},
      {write("exactly", DDR_CONFIG_BUFFER_BYTES), 0, DDR_CONFIG_BUFFER_BYTES},
      {write("over", DDR_CONFIG_BUFFER_BYTES + 1), 1, 0},
      {(dir / "missing").string(), 1, 0},
      {dir.path().string(), 1, 0},  // a directory reads nothing
  };
  for (const Case& c : cases) {
    // One guard word past the buffer shows any overrun.
    std::vector<uint8_t> storage(DDR_CONFIG_BUFFER_BYTES + 4, 0xEE);
    // 99 matches no expected length, so the check below also shows that a refused read sets the
    // length to 0.
    size_t length = 99;
    EXPECT_EQ(ddr_read_file(c.path.c_str(), std::span(storage.data(), DDR_CONFIG_BUFFER_BYTES), &length), c.expected)
        << c.path;
    EXPECT_EQ(length, c.length) << c.path;
    EXPECT_EQ(storage[DDR_CONFIG_BUFFER_BYTES], 0xEE) << c.path;
    if (c.length > 0) {
      EXPECT_EQ(storage[1], 7);
      // The last byte shows that the whole file arrived: for 12 bytes, storage[11] is 77.
      EXPECT_EQ(storage[c.length - 1], static_cast<uint8_t>((c.length - 1) * 7));
    }
  }
  // A small buffer refuses a file that does not fit, touching nothing.
  std::vector<uint8_t> small(8, 0xEE);
  size_t length = 0;
  // The first case's 12 bytes do not fit into 8.
  EXPECT_EQ(ddr_read_file(cases[0].path.c_str(), small, &length), 1);
}

TEST(DdrParamFile, EntriesInOrderUntilAnUnknownName) {
  zel::testing::TempDir dir;
  const auto path = write_file(dir,
                               "ca_odt 40\n"
                               "ca_odt 60\n"          // a later entry wins
                               "cs_pu_drive abc\n"    // not a number: skipped
                               "rdq_drive -34.9\n"    // integer keys truncate toward zero
                               "  wdq_odt\t48  ca_vref_start 27.2\n"
                               "bogus 1\n"
                               "simple_test 1\n");
  DdrParams params;
  // The result 3 reports the unknown name, yet the entries before it stay in params.
  EXPECT_EQ(ddr_read_params(path, params), 3);
  EXPECT_EQ(params.get("ca_odt"), 60.0);
  // A skipped entry reads as 0.0, just like a key that was not given.
  EXPECT_EQ(params.get("cs_pu_drive"), 0.0);
  // Rounding down would give -35 here.
  EXPECT_EQ(params.integer("rdq_drive"), -34);
  EXPECT_EQ(params.get("wdq_odt"), 48.0);
  EXPECT_EQ(params.get("ca_vref_start"), 27.2);
  EXPECT_EQ(params.get("simple_test"), 0.0);  // after the unknown name: never read
}

TEST(DdrParamFile, NamesAndFiles) {
  zel::testing::TempDir dir;
  struct Case {
    const char* what;
    std::string text;
    int32_t expected;
  };
  const Case cases[] = {
      {"known keys of every family", "odt_ck_3 1 phy_dq_vref_stop7 30 wrdm_slave_delay 5 rddqs_dq7_fall_slave_delay 9\n", 0},
      {"a 40-character name", std::string(40, 'a') + " 1\n", 3},
      {"a known key with a character too many", "rddqs_dm_rise_slave_delayX 1\n", 3},
      {"out of the slice range", "phy_dq_vref_start8 1\n", 3},
      {"a word without its number at the end", "ca_odt 40 simple_test", 0},
      {"an empty file", "", 0},
  };
  for (const Case& c : cases) {
    // Fresh params for each case, so no earlier value carries over.
    DdrParams params;
    EXPECT_EQ(ddr_read_params(write_file(dir, c.text), params), c.expected) << c.what;
  }
  DdrParams params;
  // A missing file gives 2, which a caller can tell from 3 for an unknown name.
  EXPECT_EQ(ddr_read_params((dir / "missing.txt").string(), params), 2);
  EXPECT_TRUE(DdrParams::known("rddqs_dm_rise_slave_delay"));  // 25 characters
}

TEST(DdrVref, PercentToCode) {
  struct Case {
    double percent;
    int64_t range;
    int32_t code;
  };
  // The listed codes fit steps of 0.4 percent, from 10 for range 0 and from 22 for range 1: (40 -
  // 10) / 0.4 = 75. Codes below the start are negative and not clamped to 0; ranges 2 and -1 give
  // 0.
  const Case cases[] = {
      {10.0, 0, 0},  {10.2, 0, 1},   {40.0, 0, 75}, {9.8, 0, -1},  // halves away from zero
      {22.0, 1, 0},  {30.0, 1, 20},  {22.2, 1, 1},  {21.8, 1, -1}, {50.0, 2, 0}, {50.0, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ddr_vref_percent_to_code(c.percent, c.range), c.code) << c.percent << " range " << c.range;
  }
  struct PhyCase {
    double percent;
    int32_t code;
  };
  // These fit steps of 0.3 percent from 5.4: (35.4 - 5.4) / 0.3 = 100.
  const PhyCase phy_cases[] = {{5.4, 0}, {5.55, 1}, {5.5, 0}, {35.4, 100}, {5.25, -1}, {20.4, 50}};
  for (const PhyCase& c : phy_cases) EXPECT_EQ(ddr_phy_vref_percent_to_code(c.percent), c.code) << c.percent;
}

}  // namespace
