// The boot-log dump of the tool, in-process on an emulated chip behind the
// real PCIe backend: the two record files in the working directory, and a
// planted symbolic link left as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Dieprobe.hpp"
#include "EmulatedPcieDevice.hpp"
#include "TempDir.hpp"
#include "UtilityTwin.hpp"
#include "VirtualClock.hpp"

namespace {

using namespace tvx::wox::emulator;
using tvx::wox::utils::dieprobe::Dieprobe;
using tvx::wox::zeldevice::zel2device::Zel2Device;

// A missing file gives an empty list and not an error, so the size assertions below are what catch
// a dump that was never written. The final newline adds no extra empty entry.
std::vector<std::string> lines_of(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The working directory belongs to the whole process, so SetUp keeps the old one and TearDown
// returns to it before the members, dir among them, are destroyed.
class DumpBootLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.io->init(), 0);
    device = std::make_shared<Zel2Device>(d.backend);
    previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
  }
  void TearDown() override { std::filesystem::current_path(previous); }

  void poke_words(uint64_t address, const std::vector<uint32_t>& words) {
    d.chip->poke_memory(address, reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4);
  }
  // Builds a fresh tool for each call and calls the dump directly, without running the tool's own
  // phases; argc 0 and a null argv mean that no command line takes part.
  bool dump() {
    auto args = std::make_shared<tvx::wox::common::args::Args>("dieprobe");
    auto tool = std::make_shared<Dieprobe>("info", args, 0, nullptr);
    return tool->dump_boot_logs(device);
  }

  ScopedVirtualClock clock_;
  EmulatedPcieDevice d;
  std::shared_ptr<Zel2Device> device;
  zel::testing::TempDir dir;
  std::filesystem::path previous;
};

TEST_F(DumpBootLogs, ThirtyTwoPlainAndTenTwentyFourPaddedLines) {
  // Plants 40 words (160 bytes) although 32 lines are expected, so a dump that read too far would
  // show 77 as a 33rd line.
  std::vector<uint32_t> sboot(40, 0);
  sboot[0] = 5;
  sboot[31] = 0xFFFFFFFF;
  sboot[32] = 77;  // beyond the 128 bytes
  poke_words(0x12000000, sboot);
  std::vector<uint32_t> tboot(1024, 0);
  tboot[0] = 5;
  tboot[1] = 123456789;
  // Lies above the largest signed 32-bit value, 2147483647, so a signed conversion would print a
  // negative number.
  tboot[1023] = 4000000000u;
  poke_words(0x127FE000, tboot);
  ASSERT_TRUE(dump());

  const auto s = lines_of("sboot.log");
  ASSERT_EQ(s.size(), 32u);
  EXPECT_EQ(s[0], "5");
  EXPECT_EQ(s[1], "0");
  EXPECT_EQ(s[31], "4294967295");
  const auto t = lines_of("tboot.log");
  ASSERT_EQ(t.size(), 1024u);
  EXPECT_EQ(t[0], "00000005");
  EXPECT_EQ(t[1], "123456789");  // more than eight digits: whole
  EXPECT_EQ(t[2], "00000000");
  EXPECT_EQ(t[1023], "4000000000");
  // Checked on the raw text, because lines_of gives the same list with or without a newline after
  // the last line.
  EXPECT_EQ(utility_twin::read_text("sboot.log").back(), '\n');
}

TEST_F(DumpBootLogs, APlantedLinkIsLeftUntouchedAndItsFileNotWritten) {
  std::ofstream(dir.path() / "victim") << "keep\n";
  // The link carries the name of the first record file, so opening that name for writing in the
  // ordinary way would follow it and truncate victim.
  std::filesystem::create_symlink(dir.path() / "victim", dir.path() / "sboot.log");
  std::ofstream(dir.path() / "tboot.log") << "old\n";
  // Still true: a record file passed over because of the link does not count as a failed dump.
  ASSERT_TRUE(dump());
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "sboot.log"));
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "sboot.log"), dir.path() / "victim");
  EXPECT_EQ(utility_twin::read_text(dir.path() / "victim"), "keep\n");
  // The other file is made as usual (truncating what was there).
  EXPECT_EQ(lines_of("tboot.log").size(), 1024u);
}

TEST(ParameterTable, TheRowsTheirLabelsAndTheEmptyJtagFlag) {
  auto request = std::make_shared<tvx::wox::runner::DieprobeRequest>(1, nullptr);
  request->jtag_present = "1";
  request->chip_part = "INDUSTRIAL";
  request->firmware_version = "2.34.20";
  request->last_power_state = "A1";
  // Filled in on purpose although it has no row: the last check shows that a set field without a
  // row stays out of the formatted table.
  request->dev_temp2 = "x";
  const auto rows = tvx::wox::utils::dieprobe::parameter_rows(*request);
  ASSERT_EQ(rows.size(), 27u);
  // Compared by position, so the order matters as much as the text. The blanks at the end of
  // "chip_part " and "firmware_version " are part of the expected labels. The size assertion above
  // keeps labels[i] within its 27 entries.
  const std::vector<std::string> labels = {
      "chip_id",          "bus_id",           "if_type",        "chip_physical_id",
      "pcie_present",     "usb_present",      "ddr_present",    "jtag_present",
      "sys_frequency",    "neural_processor_frequency",         "control_processor_frequency",
      "ddr_frequency",    "ddr_mfr",          "ddr_size",       "flash_mfr",
      "flash_size",       "num_flash_images", "dev_temp1",      "voltage1",
      "last power state", "current power state",                "boot_status",
      "internal_mem_size", "life_cycle",      "chip_part ",     "firmware_version(raw)",
      "firmware_version "};
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].first, labels[i]) << i;
  EXPECT_EQ(rows[7].second, "");  // the report holds "1", the table nothing
  EXPECT_EQ(rows[19].second, "A1");
  EXPECT_EQ(rows[24].second, "INDUSTRIAL");
  EXPECT_EQ(rows[26].second, "2.34.20");
  const std::string table = tvx::wox::utils::dieprobe::format_parameter_table(*request);
  EXPECT_NE(table.find("Parameter"), std::string::npos);
  EXPECT_EQ(table.find("dev_temp2"), std::string::npos);
}

}  // namespace
