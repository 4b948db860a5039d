// The DDR configuration tool's twin as a subprocess: what reaches the DDR
// engine for which options, the engine's result by name, and the options the
// command line refuses before any device is touched.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "DdrTables.hpp"
#include "UtilityTwin.hpp"

namespace {

using utility_twin::TwinRun;

// Settings for the emulated hardware, one a line; tests replace this text or append to it after a
// newline.
constexpr const char* kOnePcieChip = "pcie_chips: 1";

// A register table of three (offset, value) pairs behind its count.
std::string three_pair_table() {
  // Seven words, 28 bytes: the count 3, then offsets 0x100, 0x104 and 0x108, each with value 0.
  // The length is passed explicitly because the zero bytes would end a C string early.
  const uint32_t words[] = {3, 0x100, 0, 0x104, 0, 0x108, 0};
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

// Runs the tool on device d:0 with the given options added. The table is stored under the default
// cfg_bin name, so a run without -o finds it and one with another name does not.
TwinRun memtune(const std::vector<std::string>& options, const std::string& knobs = kOnePcieChip) {
  std::vector<std::string> args{"-e", "d:0"};
  args.insert(args.end(), options.begin(), options.end());
  // At debug level the tool shows the engine's arguments.
  return utility_twin::run_probe(MEMTUNE_EMU, args, knobs, "DEBUG", "", {{"ddr_cfg_init.bin", three_pair_table()}});
}

// Builds the start of the debug line that run logs just before the engine call. A nonempty extra
// takes the place of 255 as use_pllidx; fields after memory_part need a check of their own.
std::string engine_call(const std::string& board, int bist, const std::string& extra = "") {
  return "ddr_config_bin_unified board_name=" + board + " config_file=29 pll_en=0 use_pllidx=" +
         (extra.empty() ? "255" : extra) + " bist_en=" + std::to_string(bist) + " memory_part=0";
}

// Register traffic is logged in lines such as "chip 0 reg_write 0x", so a log without "chip "
// means no chip was reached.
bool touched_no_chip(const TwinRun& run) { return run.access_log.find("chip ") == std::string::npos; }

TEST(Memtune, TheSelectorAloneConfiguresWithTheDefaults) {
  // The same selector has to find the chip whether it sits on PCIe or on USB.
  for (const char* knobs : {kOnePcieChip, "pcie_chips: 0\nusb_chips: 1"}) {
  SCOPED_TRACE(knobs);
  const auto run = memtune({}, knobs);
  // The status means something only if the process exited by itself, so this check stops the test
  // first.
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has(engine_call("m75", 1))) << run.all();
  EXPECT_TRUE(run.has("cfg_bin=ddr_cfg_init.bin")) << run.all();
  // The 60 seconds follow from bist_en defaulting to 1; the next test turns it off and expects 10.
  EXPECT_TRUE(run.has("Configuring DDR now. Approxmiate time to complete: 60 seconds.")) << run.all();
  EXPECT_TRUE(run.has("UNIFIED CFG BIN LOADING")) << run.all();
  EXPECT_TRUE(run.has("DDR configuation successful. DDR BIST: PASSED")) << run.all();
  }
}

TEST(Memtune, BistOffAndTheBoardTheEngineCallsTarnel) {
  const auto run = memtune({"-s", "0", "-b", "m77"});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  // m77 has index 0, and index 0 is tarnel to the engine.
  EXPECT_TRUE(run.has(engine_call("tarnel", 0))) << run.all();
  EXPECT_TRUE(run.has("Approxmiate time to complete: 10 seconds.")) << run.all();
  EXPECT_TRUE(run.has("DDR BIST: SKIPPED")) << run.all();
}

TEST(Memtune, ValuesOutsideTheListsStopAtTheParse) {
  // Numbers just past their lists: -s takes 0 or 1, -l and -w take 1 to 3, --dbg_reg takes 0 or 1.
  // The board "x" is in no table.
  const std::vector<std::vector<std::string>> refused = {{"-b", "x"}, {"-s", "2"}, {"-l", "0"}, {"-w", "4"},
                                                         {"--dbg_reg", "2"}};
  for (const auto& option : refused) {
    SCOPED_TRACE(option[0] + " " + option[1]);
    const auto run = memtune(option);
    ASSERT_TRUE(run.result.exited);
    // A refusal at the parse exits with 1, whereas a run that starts and fails exits with 255.
    EXPECT_EQ(run.result.status, 1) << run.all();
    EXPECT_TRUE(touched_no_chip(run)) << run.access_log;
  }
  const auto leg = memtune({"-l", "2", "-w", "3"});
  EXPECT_EQ(leg.result.status, 0) << leg.all();
  EXPECT_TRUE(leg.has("use_pllidx=2")) << leg.all();
  // The default is 1, so a 3 here can only come from the option.
  EXPECT_TRUE(leg.has("workfreq=3")) << leg.all();
  // Accepted and read by nothing.
  const auto unread = memtune({"--dbg_reg", "1", "-c", "5", "-a", "1"});
  EXPECT_EQ(unread.result.status, 0) << unread.all();
  // The call reads the same as with no options at all.
  EXPECT_TRUE(unread.has(engine_call("m75", 1))) << unread.all();
}

TEST(Memtune, EngineFailuresAreNamedAndFailTheRun) {
  // Only ddr_cfg_init.bin is supplied, so the engine cannot find this file and returns 2.
  const auto missing = memtune({"-o", "no_such.bin"});
  ASSERT_TRUE(missing.result.exited);
  EXPECT_EQ(missing.result.status, 255) << missing.all();
  EXPECT_TRUE(missing.has("Error in configuring the DDR, the error code is 2 and error is TVX_INV_FILE"))
      << missing.all();

  // The table is good this time; the added setting makes the controller's BIST fail, which gives
  // 256.
  const auto bist = memtune({}, std::string(kOnePcieChip) + "\nctl_bist_fail: true");
  EXPECT_EQ(bist.result.status, 255) << bist.all();
  EXPECT_TRUE(bist.has("the error code is 256 and error is TVX_CTL_BIST_FAIL")) << bist.all();
}

// A table the engine refuses configures nothing: the run fails, naming the
// file and why, and the controller is not started.
TEST(Memtune, AnUnusableTableFailsTheRun) {
  // Words are little-endian. In the second case the count 2 needs 1 + 2 * 2 = 5 words, but 8 bytes
  // hold 2. In the third, bytes 00 90 00 00 are offset 0x9000. The lengths are explicit because
  // the strings contain zero bytes.
  const struct {
    std::string table;
    std::string why;
  } cases[] = {
      {"", "it is empty: no pair count"},
      {std::string("\x02\0\0\0\x00\x01\0\0", 8), "its count of 2 pairs needs 5 words and it holds 2"},
      {std::string("\x01\0\0\0\x00\x90\0\0\x07\0\0\0", 12),
       "offset 0x9000 of pair 0 lies outside the DDR registers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Calls run_probe directly, since the memtune helper would supply its own valid table.
    const auto run =
        utility_twin::run_probe(MEMTUNE_EMU, {"-e", "d:0"}, kOnePcieChip, "", "", {{"ddr_cfg_init.bin", c.table}});
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 255) << run.all();
    EXPECT_EQ(run.count("DDR configuration binary ddr_cfg_init.bin refused as a register table: " + c.why), 1u)
        << run.all();
    // Appearing along with the refusal, this line shows that the engine still returned its code
    // after reporting the problem.
    EXPECT_TRUE(run.has("Error in configuring the DDR, the error code is 2 and error is TVX_INV_FILE")) << run.all();
    EXPECT_FALSE(run.has("DDR configuation successful")) << run.all();
    EXPECT_FALSE(run.has("PASSED")) << run.all();
  }
}

TEST(Memtune, TheFirstErrorLineEndsTheRun) {
  // No device answers to 7. With the error limit at 1 the "device handle error" line throws, so
  // the later "No device found" line is not reached.
  const auto run = utility_twin::run_probe(MEMTUNE_EMU, {"-e", "7"}, kOnePcieChip);
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 255) << run.all();
  EXPECT_TRUE(run.has("device handle error")) << run.all();
  EXPECT_FALSE(run.has("No device found, quitting.")) << run.all();
  // Leaving -e out ends on the same line.
  const auto unnamed = utility_twin::run_probe(MEMTUNE_EMU, {}, kOnePcieChip);
  EXPECT_EQ(unnamed.result.status, 255) << unnamed.all();
  EXPECT_TRUE(unnamed.has("device handle error")) << unnamed.all();
}

// The auxiliary board's JTAG reaches the chip behind it: the DDR engine's
// register traffic travels as JTAG-to-AXI commands through the emulated bridge.
TEST(Memtune, ConfiguresOverTheAuxiliaryBoardsJtag) {
  // With no PCIe chip configured, the auxiliary board is the only way to a chip.
  const auto run = utility_twin::run_probe(MEMTUNE_EMU, {"-e", "jtag"}, "pcie_chips: 0\naux_boards: 1", "", "",
                                           {{"ddr_cfg_init.bin", three_pair_table()}});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("DDR configuation successful. DDR BIST: PASSED")) << run.all();
  // Both directions are checked, since configuring a chip takes reads as well as writes.
  EXPECT_NE(run.access_log.find("chip 0 reg_write 0x"), std::string::npos) << run.access_log;
  EXPECT_NE(run.access_log.find("chip 0 reg_read 0x"), std::string::npos) << run.access_log;
}

// Two boards make two backends, both brought up; the tool uses the first,
// so only the first board's chip sees traffic.
TEST(Memtune, OfTwoBoardsTheFirstIsUsed) {
  const auto run = utility_twin::run_probe(MEMTUNE_EMU, {"-e", "jtag"}, "pcie_chips: 0\naux_boards: 2", "", "",
                                           {{"ddr_cfg_init.bin", three_pair_table()}});
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 0) << run.all();
  // Discovery and JTAG bring-up are each logged once a board, hence 2, although only one board is
  // then used.
  EXPECT_EQ(run.count("Discovered Kestra FTDI device."), 2u) << run.all();
  EXPECT_EQ(run.count("Jtag init called"), 2u) << run.all();
  EXPECT_TRUE(run.has("DDR BIST: PASSED")) << run.all();
  EXPECT_NE(run.access_log.find("chip 0 reg_write 0x"), std::string::npos) << run.access_log;
  // The trailing space keeps the match to chip 1 itself.
  EXPECT_EQ(run.access_log.find("chip 1 "), std::string::npos) << run.access_log;
}

TEST(Memtune, HelpAndManual) {
  const auto help = utility_twin::run_probe(MEMTUNE_EMU, {"-h"}, kOnePcieChip);
  EXPECT_EQ(help.result.status, 0);
  EXPECT_TRUE(help.has("--dbg_reg")) << help.all();
  // The three options ramforge acts on are taken here too, and said to do nothing.
  EXPECT_EQ(help.count("(accepted, no effect in memtune)"), 3u) << help.all();
  EXPECT_TRUE(help.has("ddr app configuration sequence (accepted, no effect in memtune)")) << help.all();
  EXPECT_TRUE(help.has("dump_registers_option (accepted, no effect in memtune)")) << help.all();
  EXPECT_TRUE(touched_no_chip(help));
  const auto man = utility_twin::run_probe(MEMTUNE_EMU, {"--man"}, kOnePcieChip);
  EXPECT_EQ(man.result.status, 0);
  // The heading that opens kDocumentation.
  EXPECT_TRUE(man.has("# memtune")) << man.all();
}

// Calls the lookups directly, with no subprocess or emulated device.
TEST(MemtuneTables, BoardsAndEngineCodes) {
  using tvx::wox::utils::memtune::ddr_error_name;
  using tvx::wox::utils::memtune::normalize_board_name;
  // The last pair shows that the lookup goes one way: tarnel is an engine name, not a board code.
  const std::pair<const char*, const char*> boards[] = {
      {"quennet", "quennet"}, {"m71", "m71"}, {"m73", "m73"}, {"m75", "m75"}, {"m77", "tarnel"}, {"tarnel", "unknown"}};
  for (const auto& [code, name] : boards) EXPECT_EQ(normalize_board_name(code), name) << code;
  EXPECT_EQ(ddr_error_name(7), "TVX_DT_CHK_FAILED");
  EXPECT_EQ(ddr_error_name(512), "TVX_PI_BIST_FAIL");
  EXPECT_EQ(ddr_error_name(-3), "Unknown error");
  // Code 1 is a gap in the table and gets the fallback, while 0 is listed with an empty name and
  // does not.
  EXPECT_EQ(ddr_error_name(1), "Unknown error");
  EXPECT_EQ(ddr_error_name(0), "");
}

}  // namespace
