// The older DDR configuration tool's twin as a subprocess: which engine
// entry it takes for which options, the engine's codes by name, and the
// write and read-back of the first DDR word.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "UtilityTwin.hpp"

namespace {

using utility_twin::TwinRun;

// Knobs are lines of text: tests add another one by appending a newline and a further "name:
// value" to this string.
constexpr const char* kOnePcieChip = "pcie_chips: 1";

// Builds the smallest useful register table: a count of 3, then three pairs, 1 + 2 * 3 = 7 words
// or 28 bytes. The length is passed explicitly because the words contain zero bytes, at which a
// plain C string would stop.
std::string three_pair_table() {
  const uint32_t words[] = {3, 0x100, 0, 0x104, 0, 0x108, 0};
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

// Runs the tool on device d:0 with a valid table stored under the default cfg_bin name, so a test
// lists only the options and knobs it is about. Tests that need a bad table call run_probe
// themselves.
TwinRun ramforge(const std::vector<std::string>& options, const std::string& knobs = kOnePcieChip) {
  std::vector<std::string> args{"-e", "d:0"};
  args.insert(args.end(), options.begin(), options.end());
  return utility_twin::run_probe(RAMFORGE_EMU, args, knobs, "DEBUG", "", {{"ddr_cfg_init.bin", three_pair_table()}});
}

TEST(Ramforge, TheDefaultsTakeTheFileEntryAndTheCheckPasses) {
  // The same expectations hold over PCIe and over USB, so the defaults may not depend on the kind
  // of connection.
  for (const char* knobs : {kOnePcieChip, "pcie_chips: 0\nusb_chips: 1"}) {
    SCOPED_TRACE(knobs);
    const auto run = ramforge({}, knobs);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 0) << run.all();
    EXPECT_TRUE(run.has("engine arguments board_name=m73 cfg_bin=ddr_cfg_init.bin use_pllidx=255 bist_en=1"))
        << run.all();
    // The newline matters: without it the text would also match "BIN UNIFIED DFS" and the wrong
    // entry would go unnoticed.
    EXPECT_TRUE(run.has("BIN UNIFIED\n")) << run.all();
    EXPECT_TRUE(run.has("Approxmiate time to complete: 60 seconds.")) << run.all();
    EXPECT_TRUE(run.has("DDR Data after writing: 0xfabfab")) << run.all();
    EXPECT_TRUE(run.has("DDR configuation successful. DDR BIST: PASSED")) << run.all();
  }
}

TEST(Ramforge, AnAlteredWordFailsTheCheck) {
  // With BIST on the engine's own check is the self-test, which passes: the
  // tool's read-back finds the word.
  const auto run = ramforge({}, std::string(kOnePcieChip) + "\nddr_word_altered: 0x1234");
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 255) << run.all();
  // The read-back 0x1234 prints as 0x001234 because the format pads to eight characters, the 0x
  // included.
  EXPECT_TRUE(run.has("Read back data from DDR did not match: Exp: 0xfabfab, Act: 0x001234")) << run.all();
  EXPECT_FALSE(run.has("DDR configuation successful")) << run.all();
}

TEST(Ramforge, TheEntryFollowsDdrappThenDfs) {
  // Both selectors are set, so this checks the precedence. The ddrapp entry logs no "BIN UNIFIED"
  // line, and the absence of that prefix rules out both other entries.
  const auto app = ramforge({"-c", "1", "-f", "1"});
  ASSERT_TRUE(app.result.exited);
  EXPECT_EQ(app.result.status, 0) << app.all();
  EXPECT_FALSE(app.has("BIN UNIFIED")) << app.all();
  EXPECT_TRUE(app.has("DDR configuation successful")) << app.all();

  const auto dfs = ramforge({"-f", "1"});
  EXPECT_EQ(dfs.result.status, 0) << dfs.all();
  EXPECT_TRUE(dfs.has("BIN UNIFIED DFS")) << dfs.all();
  EXPECT_TRUE(dfs.has("workfreq=1")) << dfs.all();
}

// An unknown board gives code 1 through the DFS entry but 6 through the default one, so the same
// mistake is named differently by entry. An engine result of -3 shows as 4294967293, which is 2^32
// - 3, and falls outside the table.
TEST(Ramforge, EngineCodesAreNamedFromTheTable) {
  struct Case {
    std::vector<std::string> options;
    const char* line;
  };
  // No value lists: every value reaches the engine.
  const Case cases[] = {
      {{"-f", "1", "-b", "x"}, "the error code is 1 and error is TVX_TIMEOUT"},
      {{"-b", "x"}, "the error code is 6 and error is TVX_INV_BOARD"},
      {{"-l", "7"}, "the error code is 4294967293 and error is Unknown error"},
      {{"-o", "no_such.bin"}, "the error code is 2 and error is TVX_INV_FILE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto run = ramforge(c.options);
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 255) << run.all();
    EXPECT_TRUE(run.has(std::string("Error in coniguring the DDR, ") + c.line)) << run.all();
    // The tool reads the DDR word only after engine code 0, so this line must be missing after
    // every failure.
    EXPECT_FALSE(run.has("DDR Data before writing")) << run.all();
  }
}

// What the engine found wrong fails the run, whichever entry ran: never a
// "PASSED" after a failed self-test, data check or a refused table.
TEST(Ramforge, AFailedCheckOrARefusedTableIsNeverASuccess) {
  struct Case {
    std::vector<std::string> options;
    std::string knobs;
    std::string table;
    std::string line;
  };
  // The two knobs fail different checks: one the self-test, which runs with BIST on, the other the
  // data check, which the engine makes with BIST off. That is why the case expecting code 7 also
  // passes "-s 0".
  const std::string bist = std::string(kOnePcieChip) + "\nctl_bist_fail: true";
  const std::string altered = std::string(kOnePcieChip) + "\nddr_word_altered: 0x1234";
  // A failed self-test gives 256 through the default entry and -1, printed as 4294967295, through
  // DFS; neither has a name. The four-byte table needs its explicit length, as the literal holds
  // zero bytes. It reads as a count of 5, which calls for 1 + 2 * 5 = 11 words where one is
  // present.
  const Case cases[] = {
      {{}, bist, three_pair_table(), "Error in coniguring the DDR, the error code is 256 and error is Unknown error"},
      {{"-f", "1"}, bist, three_pair_table(), "the error code is 4294967295 and error is Unknown error"},
      {{"-s", "0"}, altered, three_pair_table(), "the error code is 7 and error is TVX_DT_CHK_FAILED"},
      {{}, kOnePcieChip, "", "DDR configuration binary ddr_cfg_init.bin refused as a register table: it is empty"},
      {{}, kOnePcieChip, std::string("\x05\0\0\0", 4),
       "ddr_cfg_init.bin refused as a register table: its count of 5 pairs needs 11 words and it holds 1"},
      {{"-f", "1"}, kOnePcieChip, "", "the error code is 2 and error is TVX_INV_FILE"},
      {{"-o", "."}, kOnePcieChip, "", "cannot read the DDR configuration binary .: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args{"-e", "d:0"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Calls run_probe directly because each case brings its own table, which the helper above
    // would replace with the valid one.
    const auto run = utility_twin::run_probe(RAMFORGE_EMU, args, c.knobs, "", "", {{"ddr_cfg_init.bin", c.table}});
    ASSERT_TRUE(run.result.exited);
    EXPECT_EQ(run.result.status, 255) << run.all();
    EXPECT_TRUE(run.has(c.line)) << run.all();
    EXPECT_FALSE(run.has("PASSED")) << run.all();
    EXPECT_FALSE(run.has("DDR Data before writing")) << run.all();
  }
}

TEST(Ramforge, TheFirstErrorLineEndsTheRun) {
  // Only one chip is emulated, so id 7 finds nothing. The lookup logs the first error and the run
  // ends there, which is why the later "No device found" line must not appear.
  const auto run = utility_twin::run_probe(RAMFORGE_EMU, {"-e", "7"}, kOnePcieChip);
  ASSERT_TRUE(run.result.exited);
  EXPECT_EQ(run.result.status, 255) << run.all();
  EXPECT_TRUE(run.has("device handle error")) << run.all();
  EXPECT_FALSE(run.has("No device found, quitting.")) << run.all();
  // Help and manual must work without selecting a device, hence no "-e" in either call.
  const auto help = utility_twin::run_probe(RAMFORGE_EMU, {"-h"}, kOnePcieChip);
  EXPECT_EQ(help.result.status, 0);
  EXPECT_TRUE(help.has("--lpddrpad4x")) << help.all();
  EXPECT_FALSE(help.has("no effect")) << help.all();  // ramforge acts on all three that memtune does not
  const auto man = utility_twin::run_probe(RAMFORGE_EMU, {"--man"}, kOnePcieChip);
  EXPECT_EQ(man.result.status, 0);
  EXPECT_TRUE(man.has("# ramforge")) << man.all();
}

}  // namespace
