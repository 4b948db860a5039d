// The base application: selectors on the test tool's twin (fresh process
// state each run), and its free helpers in-process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UtilityTwin.hpp"
#include "app/BaseApp.hpp"

namespace {

using tvx::wox::common::base_zel_util::BaseApp;
using tvx::wox::common::base_zel_util::BaseAppConfig;
using utility_twin::run_twin;

// Two PCIe chips with strap ids 3 and 5 unless a case says otherwise.
constexpr const char* kTwoChips = "pcie_chips: 2\nstraps: [3, 5]";

// Puts one "--step" in front of the whole list, so the selectors run in a single twin process in
// the order given: steps({"select:3", "select:d:1"}) becomes --step select:3 select:d:1. Cases
// that depend on what an earlier lookup left behind need this; separate runs would start from
// fresh state.
std::vector<std::string> steps(std::initializer_list<std::string> list) {
  std::vector<std::string> args{"--step"};
  args.insert(args.end(), list);
  return args;
}

// Rows with one selector show a lookup on fresh state, and rows with two show how the first lookup
// changes the second. A lookup that finds nothing is an ordinary result here: the tool prints "->
// none" and still ends with 0.
TEST(BaseAppSelectors, TableOnTheTwin) {
  const struct Case {
    const char* name;
    std::string knobs;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // fragments of the output, each present
    // Fragments that must not appear. The d:99999999999 row needs this: cut to 32 bits the number
    // would be 1215752191 and be reported as an index that "is not available", so the absence of
    // that text shows it was refused while being parsed.
    std::vector<std::string> absent;
  } cases[] = {
      {"d:0 on a fresh tool",
       kTwoChips,
       steps({"select:d:0"}),
       {"probe: select d:0 -> Zel2PcieIO_0 index=0 strap="},
       {}},
      {"d:2 of two",
       kTwoChips,
       steps({"select:d:2"}),
       {"Device index 2 is not available. Only 2 Zel2 devices are available", "probe: select d:2 -> none"},
       {}},
      {"d:-1 reads as unsigned",
       kTwoChips,
       steps({"select:d:-1"}),
       {"Device index 4294967295 is not available. Only 2 Zel2 devices are available", "probe: select d:-1 -> none"},
       {}},
      // The physical-id lookup fills the list without recording an index;
      // the position lookup then records 1.
      {"3 then d:1",
       kTwoChips,
       steps({"select:3", "select:d:1"}),
       {"index=0 strap=3", "probe: select d:1 -> Zel2PcieIO_1 index=1 strap="},
       {}},
      {"1 never matches by position",
       kTwoChips,
       steps({"select:3", "select:1"}),
       {"index=0 strap=3", "probe: select 1 -> none"},
       {}},
      {"jtag finds none yet", kTwoChips, steps({"select:jtag"}), {"probe: select jtag -> none"}, {}},
      {"physical id 5 not found",
       "pcie_chips: 2\nstraps: [3, 4]",
       steps({"phys:5"}),
       {"[get_device_from_phys_id] Number of devices found 2", "[get_device_from_phys_id] strap id: 3",
        "[get_device_from_phys_id] strap id: 4", "probe: phys 5 -> none"},
       {}},
      {"physical id 4 found", "pcie_chips: 2\nstraps: [3, 4]", steps({"phys:4"}), {"index=0 strap=4"}, {}},
      // From the raw list, which records no index.
      {"a USB chip after the PCIe ones",
       "pcie_chips: 1\nusb_chips: 1\nstraps: [3, 5]",
       steps({"select:d:1", "select:5"}),
       {"probe: select d:1 -> Zel2UsbIO0 index=0 strap=5", "probe: select 5 -> Zel2UsbIO0 index=0 strap=5"},
       {}},
      // Decided here: a remainder that is no decimal finds nothing, with a line.
      {"d:abc",
       kTwoChips,
       steps({"select:d:abc"}),
       {"the text after \"d:\" is not a decimal index", "probe: select d:abc -> none"},
       {}},
      {"d:99999999999 leaves the 32-bit range",
       kTwoChips,
       steps({"select:d:99999999999"}),
       {"the text after \"d:\" is not a decimal index", "probe: select d:99999999999 -> none"},
       {"is not available"}},
      {"d: with blanks and a sign, trailing text ignored",
       kTwoChips,
       steps({"select:d: +1x"}),
       {"probe: select d: +1x -> Zel2PcieIO_1 index=0"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_twin(c.args, c.knobs);
    // ASSERT leaves the whole test function, so a twin that did not exit normally ends the table
    // here. The EXPECT lines below only record a failure and let the later rows run.
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 0) << run.all();
    for (const auto& fragment : c.expected) EXPECT_TRUE(run.has(fragment)) << fragment << "\n" << run.all();
    for (const auto& fragment : c.absent) EXPECT_FALSE(run.has(fragment)) << fragment << "\n" << run.all();
  }
}

// The three steps share one process, so the write and the read go to the backend that select:jtag
// found. With no PCIe chip configured, a hit can only come from the auxiliary boards.
TEST(BaseAppSelectors, JtagReachesTheFirstAuxiliaryBoardsChip) {
  const auto run = run_twin(steps({"select:jtag", "write:jtag:0x1000:0x5a", "read:jtag:0x1000"}),
                            "pcie_chips: 0\naux_boards: 2");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("probe: select jtag -> Zel2UsbIO0")) << run.all();
  EXPECT_TRUE(run.has("Discovered Kestra FTDI device. ")) << run.all();
  // Chip 0 sits behind the first board and took both accesses; the second board's chip none.
  EXPECT_NE(run.access_log.find("chip 0 reg_write 0x1000 0x5a"), std::string::npos) << run.access_log;
  // The value read is the 0x5a written one step earlier, so both accesses reached the same
  // register of the same chip.
  EXPECT_NE(run.access_log.find("chip 0 reg_read 0x1000 0x5a"), std::string::npos) << run.access_log;
  // The blank after the 1 keeps the fragment from matching a longer chip number. The two finds
  // above prove that the log was filled, so this absence is not that of an empty log.
  EXPECT_EQ(run.access_log.find("chip 1 "), std::string::npos) << run.access_log;
}

// Both selects must print their result while the line written during init appears once; comparing
// these two counts is what tells a cached backend from one that was set up again.
TEST(BaseAppSelectors, ASecondLookupComesFromTheCacheWithoutAnotherInit) {
  const auto run = run_twin(steps({"select:d:0", "select:d:0"}), kTwoChips);
  ASSERT_EQ(run.result.status, 0) << run.all();
  EXPECT_EQ(run.count("probe: select d:0 -> Zel2PcieIO_0"), 2u);
  // The PCIe backend names its folder once per init; the raw list made none.
  EXPECT_EQ(run.count("instance name: Zel2PcieIO_0, zel2 pci device folder path"), 1u) << run.all();
  // Counted without the instance name, so an init of the second chip would raise it to 2. One in
  // total means that selecting d:0 left the other chip uninitialised.
  EXPECT_EQ(run.count("zel2 pci device folder path"), 1u);
  // The chip saw the strap reads of both lookups' reports, written at exit.
  EXPECT_NE(run.access_log.find(" reg_read 0x10006070 0x"), std::string::npos) << run.access_log;
}

// Searches the executables themselves for the marker text. The twin is checked first: finding the
// marker there shows that the search works, which gives the miss in the plain probe its meaning.
TEST(UtilityTwin, OnlyTheTwinCarriesTheEmulatedHardware) {
  const auto has_marker = [](const char* exe) {
    return zel::testing::read_whole_file(exe).find("ZEL_UTILITY_EMU") != std::string::npos;
  };
  EXPECT_TRUE(has_marker(SELPROBE_EMU));
  EXPECT_FALSE(has_marker(SELPROBE));
}

// Each row breaks one rule of the knob file: a count just past its limit (65 against 64), a word
// for a number, a bad list element, an unknown key and a bad boolean. Status 2 keeps these setup
// errors apart from the 0 and 127 of the selector tests.
TEST(UtilityTwin, AKnobFileThatCannotBeUsedEndsWithTwoNamingTheFileAndKey) {
  const struct {
    const char* knobs;
    const char* key;
  } cases[] = {
      {"pcie_chips: 65", "pcie_chips must be 0 to 64"},   {"usb_chips: many", "usb_chips is not a number"},
      {"straps: [3, x]", "straps holds x, not a number"}, {"chips: 2", "unknown key chips"},
      {"decoys: maybe", "decoys must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.knobs);
    const auto run = run_twin({"--step", "select:d:0"}, c.knobs);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 2);
    EXPECT_TRUE(run.result.has_err("emu.yaml: ")) << run.result.err;
    EXPECT_TRUE(run.result.has_err(c.key)) << run.result.err;
  }
}

// An index lookup with no device at all ends the process, unlike d:2 with two chips, which prints
// "none" and goes on.
TEST(BaseAppSelectors, AnIndexWithoutAnyDeviceEndsWith127) {
  const auto run = run_twin(steps({"select:d:0", "select:d:1"}), "pcie_chips: 0");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 127) << run.all();
  EXPECT_TRUE(run.has("No device found"));
  // The fragment fits the result line of either step, so its absence shows that the process ended
  // inside the first select and never reported the second.
  EXPECT_FALSE(run.has("probe: select"));
}

TEST(BaseAppSelectors, APhysicalIdWithoutAnyDeviceFindsNothing) {
  const auto run = run_twin(steps({"select:3"}), "pcie_chips: 0");
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("probe: select 3 -> none"));
}

// Enumerating first changes the index reported later: on a fresh tool the table's "d: +1x" row
// gives Zel2PcieIO_1 with index=0, while here the same chip has index=1 because its position was
// already recorded.
TEST(BaseAppSelectors, EnumeratingToolsRecordAndPrepareEveryDevice) {
  const auto run = run_twin({"--enumerate", "--step", "select:d:1"}, kTwoChips);
  ASSERT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("probe: enumerated=2"));
  EXPECT_TRUE(run.has("probe: select d:1 -> Zel2PcieIO_1 index=1 strap="));
}

TEST(BaseAppHelpers, ConfigPrintInstanceIdsAndHexLists) {
  BaseAppConfig config;
  EXPECT_EQ(config.print(), "zel_physical_id=");
  config.zel_physical_id = "7";
  EXPECT_EQ(config.print(), "zel_physical_id=7");

  // The counter is process-wide and nothing else here calls it.
  const uint64_t first = tvx::wox::common::base_zel_util::next_instance_id();
  // Holds only while this is the first call in the test process; a call added to an earlier test
  // would shift all three expected values.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(tvx::wox::common::base_zel_util::next_instance_id(), 2u);
  EXPECT_EQ(tvx::wox::common::base_zel_util::next_instance_id(), 3u);

  const struct {
    const char* text;
    // Parsing stops at the first token that is not wholly a hex number in range and keeps what
    // came before: "10 zz 11" gives {0x10}, without the 11. A token is not cut short either, so
    // 12g does not count as 0x12. 80000000 is one above the largest accepted value, 7fffffff.
    std::vector<int32_t> expected;
  } lists[] = {
      {"", {}},
      {"1f 0x20\t7FFFFFFF\n-1", {0x1f, 0x20, 0x7fffffff, -1}},
      {"10 zz 11", {0x10}},
      {"10 80000000 11", {0x10}},  // does not fit a signed 32-bit integer
      {"10 12g 11", {0x10}},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(BaseApp::parse_hex_list(l.text), l.expected);
  }
}

}  // namespace
