// The PLL tool's twin as a subprocess: which steps it runs for which
// options, what it writes to the PLL registers and what it reports back.
#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "UtilityTwin.hpp"

namespace {

using utility_twin::TwinRun;

constexpr const char* kOnePcieChip = "pcie_chips: 1";
// PLL 0's output dividers, and the span of the four PLLs' registers.
constexpr uint64_t kPll0Dividers = 0x10006000;
constexpr uint64_t kPllFirst = 0x10006000;
constexpr uint64_t kPllLast = 0x1000604C;

struct Access {
  std::string kind;
  uint64_t addr = 0;
  uint64_t value = 0;
};

std::vector<Access> accesses(const TwinRun& run, const std::string& kind, uint64_t first, uint64_t last) {
  std::vector<Access> out;
  std::istringstream in(run.access_log);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string chip;
    int index = 0;
    Access a;
    uint64_t size = 0;
    if (!(fields >> chip >> index >> a.kind >> std::hex >> a.addr >> a.value >> std::dec >> size) || chip != "chip")
      continue;
    if (a.kind == kind && a.addr >= first && a.addr <= last) out.push_back(a);
  }
  return out;
}

TwinRun clockshape(const std::vector<std::string>& options, const std::string& knobs = kOnePcieChip) {
  std::vector<std::string> args{"-e", "d:0"};
  args.insert(args.end(), options.begin(), options.end());
  return utility_twin::run_probe(CLOCKSHAPE_EMU, args, knobs);
}

// The PLL register writes of the tool itself: device bring-up in discovery
// takes the PCIe clock out of bypass, as a run that only selects shows.
std::vector<Access> tool_writes(const TwinRun& run) {
  static const std::vector<Access> bring_up =
      accesses(clockshape({"-d", "0"}), "reg_write", kPllFirst, kPllLast);
  std::vector<Access> out;
  for (const auto& a : accesses(run, "reg_write", kPllFirst, kPllLast)) {
    bool seen = false;
    for (const auto& b : bring_up) seen = seen || (a.addr == b.addr && a.value == b.value);
    if (!seen) out.push_back(a);
  }
  return out;
}

// The report line of one PLL, from "VCO" on.
std::string report_of(const TwinRun& run, int pll) {
  const std::string head = "[SYSAPI_CAR]: PLL" + std::to_string(pll) + " VCO is ";
  const auto text = run.all();
  const auto at = text.find(head);
  if (at == std::string::npos) return "";
  return text.substr(at + head.size(), text.find('\n', at) - at - head.size());
}

TEST(Clockshape, TheSelectorAloneOnlyReadsAndReportsEverything) {
  const auto run = clockshape({});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("skipping pll4294967295 freq config")) << run.all();
  EXPECT_TRUE(run.has("skipping pll4294967295 bypass ")) << run.all();
  EXPECT_TRUE(run.has("skipping Branch Dividers for PLL 4294967295 ")) << run.all();
  EXPECT_EQ(run.count("[SYSAPI_CAR]: PLL"), 4u) << run.all();
  // The chip's power-on PLL 0: VCO 500, legs divided by 1, 2, 4 and 5.
  EXPECT_EQ(report_of(run, 0), "500 Out0 500 Ou1 250 Out2 125 Out3 100") << run.all();
  EXPECT_EQ(run.count("[car_get_clktree]: ----------"), 15u) << run.all();
  EXPECT_TRUE(run.has("[car_get_clktree]: ---------- SYS_CLK FREQUENCY IS 500")) << run.all();
  EXPECT_TRUE(run.has("[car_get_clktree]: ---------- USB_CLK FREQUENCY IS 250")) << run.all();
  EXPECT_TRUE(run.has("[car_get_clktree]: ---------- L2M is using PLL0_OUT3")) << run.all();
  EXPECT_TRUE(run.has("[car_get_clktree]: ---------- L2M_CLK FREQUENCY IS 100")) << run.all();
  EXPECT_TRUE(tool_writes(run).empty()) << run.access_log;
}

TEST(Clockshape, FourLegFrequenciesAreProgrammedAndReportedBack) {
  const auto run = clockshape({"-p", "0", "-w", "500", "-x", "250", "-y", "500", "-z", "500"});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("setting pll0 freq")) << run.all();
  EXPECT_NE(report_of(run, 0).find("Out0 500 Ou1 250 Out2 500 Out3 500"), std::string::npos) << run.all();
  EXPECT_FALSE(tool_writes(run).empty());
}

TEST(Clockshape, AMissingLegFrequencySkipsProgramming) {
  // Without the first leg nothing reaches the PLL (it would be 4294967295 MHz).
  const auto run = clockshape({"-p", "0", "-x", "250", "-y", "500", "-z", "500"});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("skipping pll0 freq config")) << run.all();
  EXPECT_FALSE(run.has("setting pll0 freq")) << run.all();
  EXPECT_TRUE(tool_writes(run).empty()) << run.access_log;
}

TEST(Clockshape, BypassBitsGoToEachLeg) {
  const auto run = clockshape({"-p", "0", "-b", "5"});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("setting pll0 out0 bypass=1 ")) << run.all();
  EXPECT_TRUE(run.has("setting pll0 out1 bypass=0 ")) << run.all();
  EXPECT_TRUE(run.has("setting pll0 out2 bypass=1 ")) << run.all();
  EXPECT_TRUE(run.has("setting pll0 out3 bypass=0 ")) << run.all();
  // Bypassed legs run at the 25 MHz reference, whatever their divider.
  EXPECT_EQ(report_of(run, 0), "500 Out0 25 Ou1 250 Out2 25 Out3 100") << run.all();
}

TEST(Clockshape, ADividerChangesOnlyItsOwnBits) {
  const auto run = clockshape({"-p", "0", "--q0", "2"});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  const auto reads = accesses(run, "reg_read", kPll0Dividers, kPll0Dividers);
  const auto writes = accesses(run, "reg_write", kPll0Dividers, kPll0Dividers);
  ASSERT_EQ(writes.size(), 1u) << run.access_log;
  ASSERT_FALSE(reads.empty());
  const uint64_t field = 0xFull << 15;
  const uint64_t before = reads.front().value;
  EXPECT_EQ(writes[0].value & ~field, before & ~field);
  EXPECT_EQ((writes[0].value & field) >> 15, 2u);
  // VCO 500 over q0 + 1.
  EXPECT_EQ(report_of(run, 0), "500 Out0 166 Ou1 250 Out2 125 Out3 100") << run.all();
  EXPECT_EQ(tool_writes(run).size(), 1u);
}

TEST(Clockshape, FailedStepsFailTheRun) {
  const auto bad_index = clockshape({"-p", "5", "--q1", "3"});
  ASSERT_TRUE(bad_index.result.exited);
  EXPECT_EQ(bad_index.result.status, 255) << bad_index.all();
  EXPECT_TRUE(bad_index.has("Invalid PLL index 5")) << bad_index.all();
  EXPECT_TRUE(tool_writes(bad_index).empty()) << bad_index.access_log;
  EXPECT_FALSE(bad_index.has("[SYSAPI_CAR]")) << bad_index.all();

  const auto no_lock = clockshape({"-p", "0", "-w", "500", "-x", "250", "-y", "500", "-z", "500"},
                                  std::string(kOnePcieChip) + "\npll_never_lock: true");
  ASSERT_TRUE(no_lock.result.exited);
  EXPECT_EQ(no_lock.result.status, 255) << no_lock.all();
  EXPECT_TRUE(no_lock.has("[CTEST][ZT_INIT] pll couldn't lock")) << no_lock.all();
  EXPECT_FALSE(no_lock.has("setting pll0 out0")) << no_lock.all();

  // Refused by the PLL functions themselves.
  const auto bad_bypass = clockshape({"-p", "7", "-b", "1"});
  EXPECT_EQ(bad_bypass.result.status, 255) << bad_bypass.all();
  EXPECT_TRUE(bad_bypass.has("[CTEST][ZT_INIT] pll bypass failed")) << bad_bypass.all();
}

// A register read that fails, as over a link that goes bad during the run:
// what was read before it is reported, nothing computed from it is, and no
// write is made from a word that was not read.
TEST(Clockshape, AFailedReadIsNeverReportedAsAFrequency) {
  // Bring-up reads the same registers: the link goes bad at a known transfer after it
  // (bring-up takes 103), here within the report of PLL 3.
  const std::string usb_chip = "pcie_chips: 0\nusb_chips: 1\nusb_fail_after: ";
  const auto report = clockshape({}, usb_chip + "128");
  ASSERT_TRUE(report.result.exited);
  EXPECT_EQ(report.result.status, 255) << report.all();
  for (int pll = 0; pll < 3; ++pll) EXPECT_FALSE(report_of(report, pll).empty()) << pll << report.all();
  EXPECT_TRUE(report_of(report, 3).empty()) << report.all();
  EXPECT_FALSE(report.has("[car_get_clktree]")) << report.all();

  // The first transfer after bring-up: the dividers' read.
  const auto dividers = clockshape({"-p", "0", "--q0", "2"}, usb_chip + "103");
  EXPECT_EQ(dividers.result.status, 255) << dividers.all();
  EXPECT_TRUE(dividers.has("reading the dividers of pll0: the register read of 0x10006000 failed")) << dividers.all();
  EXPECT_TRUE(accesses(dividers, "reg_write", kPll0Dividers, kPll0Dividers).empty()) << dividers.access_log;
}

TEST(Clockshape, DisplayZeroLeavesOutTheReports) {
  const auto run = clockshape({"-d", "0"});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_FALSE(run.has("[SYSAPI_CAR]")) << run.all();
  EXPECT_FALSE(run.has("[car_get_clktree]")) << run.all();
}

TEST(Clockshape, NoDeviceHelpAndManual) {
  const auto none = utility_twin::run_probe(CLOCKSHAPE_EMU, {"-e", "7", "-p", "0", "-b", "1"}, kOnePcieChip);
  EXPECT_EQ(none.result.status, 255) << none.all();
  EXPECT_TRUE(none.has("device handle error")) << none.all();
  EXPECT_TRUE(none.has("No device found, quitting.")) << none.all();
  // Without a selector no device is picked either.
  const auto unnamed = utility_twin::run_probe(CLOCKSHAPE_EMU, {"-p", "0", "-b", "1"}, kOnePcieChip);
  EXPECT_EQ(unnamed.result.status, 255) << unnamed.all();
  EXPECT_TRUE(unnamed.has("device handle error")) << unnamed.all();
  EXPECT_TRUE(tool_writes(unnamed).empty());

  const auto help = utility_twin::run_probe(CLOCKSHAPE_EMU, {"-h"}, kOnePcieChip);
  EXPECT_EQ(help.result.status, 0);
  EXPECT_TRUE(help.has("--q0")) << help.all();
  EXPECT_TRUE(help.has("--pll_clk_sel")) << help.all();
  const auto man = utility_twin::run_probe(CLOCKSHAPE_EMU, {"--man"}, kOnePcieChip);
  EXPECT_EQ(man.result.status, 0) << man.all();
  EXPECT_TRUE(man.has("PLL Tool")) << man.all();
  const auto parse = utility_twin::run_probe(CLOCKSHAPE_EMU, {"-e", "d:0", "-p", "zero"}, kOnePcieChip);
  EXPECT_EQ(parse.result.status, 1) << parse.all();
}

}  // namespace
