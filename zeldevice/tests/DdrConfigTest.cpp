// The DDR configuration entries on the emulated chip, from a tiny
// configuration binary: the bring-up's landmarks in their order, and the
// result codes of boards, PLL indices, self-tests, the data check, the waits
// and the binary itself. Sleeps run on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DdrTestSupport.hpp"
#include "EmulatedDevice.hpp"
#include "LogLimits.hpp"
#include "TraceAssert.hpp"
#include "sysapi/DdrConfig.hpp"
#include "sysapi/DdrTrain.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tvx::wox::emulator;
using zel::testing::ddr::ctl;
using zel::testing::ddr::phy;
using zel::testing::ddr::pi;

constexpr uint64_t RESET_WORD1 = 0x10006020;
constexpr uint64_t CLOCK_SOURCE = 0x10006010;  // DDR clock in bits 0-2
constexpr uint32_t FIELD_17 = 4;               // source 17: leg 3 of PLL 3
constexpr uint64_t WRAP_88 = 0x10018088;

// Shifts the field down to bit 0 and masks it: bits_of(0x03000000, 24, 2) is 3. The width has to
// stay below 32, because shifting a 32-bit 1 by 32 is undefined.
uint32_t bits_of(uint32_t v, uint32_t lo, uint32_t width) { return (v >> lo) & ((1u << width) - 1); }

// The configuration binary: two pairs, one CTL and one PI register.
const std::vector<uint32_t> CFG_BIN{2, 4 * 100, 0x1234ABCD, 0x2000 + 4 * 300, 0xCAFE};

// The first word is the pair count, followed by offset and value pairs. Offset 4 * 100 lands on
// CTL 100 and 0x2000 + 4 * 300 on PI 300, which the landmark test checks. The dir member is
// initialised before the constructor body runs, so path() already works there.
struct CfgBin {
  explicit CfgBin(const std::vector<uint32_t>& words = CFG_BIN, size_t extra_bytes = 0) {
    // The stream is local to the constructor, so its destructor flushes and closes the file before
    // a test hands the path to a configuration entry.
    std::ofstream out(path(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(4 * words.size()));
    // Zero bytes after the words set the file size without changing the table. The default table
    // is five words, 20 bytes, so 1 MiB of padding gives 1048596 bytes, while no words with the
    // same padding give exactly 1048576.
    const std::string padding(extra_bytes, '\0');
    out.write(padding.data(), static_cast<std::streamsize>(padding.size()));
  }
  std::string path() const { return (dir.path() / "cfg.bin").string(); }
  zel::testing::TempDir dir;
};

// The options device bring-up passes, with the fields a case changes.
struct Options {
  std::string board = "quennet";
  int64_t config_file = 35, use_pllidx = 3, bist_en = 0, memory_part = 0, rank = 2, workfreq = 2, tech = 1,
          autolp = 0, lpddr4x = 0, dfs = 0, half_dp = 0;
};
// Maps the named options onto the long positional list; the literal 0 after config_file is the one
// argument no case can vary. Nearly all the arguments are int64_t, so two swapped ones would still
// compile and shift a case onto the wrong option.
int32_t unified(EmulatedDevice& d, const Options& o, const std::string& cfg) {
  return ddr_config_bin_unified(d.dev(), o.board.c_str(), o.config_file, 0, o.use_pllidx, o.bist_en, o.memory_part,
                                o.rank, o.workfreq, o.tech, o.autolp, o.lpddr4x, o.dfs, o.half_dp, cfg.c_str());
}

using Match = std::function<bool(const Access&)>;
// Both captures are copies, so the matcher stays valid after the arguments are gone. Reads of the
// same address do not match, which lets a write landmark and a read landmark share a register.
Match write_where(uint64_t addr, std::function<bool(uint32_t)> value) {
  return [addr, value](const Access& a) { return a.kind == AccessKind::reg_write && a.addr == addr && value(a.value); };
}
Match read_of(uint64_t addr) {
  return [addr](const Access& a) { return a.kind == AccessKind::reg_read && a.addr == addr; };
}
Match any_value(uint64_t addr) {
  return write_where(addr, [](uint32_t) { return true; });
}

// Each landmark is looked for after the previous one.
::testing::AssertionResult in_order(const std::vector<Access>& log,
                                    const std::vector<std::pair<const char*, Match>>& landmarks) {
  // The position moves forward through the log and never back. Accesses between landmarks are
  // skipped, so the list may be sparse.
  size_t at = 0;
  for (const auto& [name, match] : landmarks) {
    while (at < log.size() && !match(log[at])) ++at;
    // The name reported is the first landmark missing after its predecessor; the access may still
    // exist earlier in the log, which means the order is wrong rather than the access absent.
    if (at == log.size()) return ::testing::AssertionFailure() << "landmark not found in order: " << name;
    // Steps past the matched access, so one access cannot satisfy two landmarks.
    ++at;
  }
  return ::testing::AssertionSuccess();
}

// Write hooks sample the virtual clock during the run, and the access log is searched for the
// landmarks afterwards. The hooks have to be installed before the bring-up starts.
TEST(DdrConfigUnified, BringUpPassesItsLandmarksInOrder) {
  ScopedVirtualClock clock;
  zel::testing::ddr::DumpDir dumps;
  EmulatedDevice d;
  CfgBin cfg;
  std::chrono::nanoseconds slept_at_rank{}, slept_at_start{};
  // CTL 325 is written with 1 in bits 24-25 by the common settings and later with 3 for dual rank.
  // The test on 3 keeps the earlier write from setting the time stamp.
  d.chip->on_write(ctl(325), [&](uint64_t, uint32_t, uint32_t v) {
    if (bits_of(v, 24, 2) == 3) slept_at_rank = clock.clock().slept();
  });
  d.chip->on_write(pi(0), [&](uint64_t, uint32_t, uint32_t) { slept_at_start = clock.clock().slept(); });
  d.chip->clear_log();
  ASSERT_EQ(unified(d, Options{}, cfg.path()), 0);
  // Most value tests look at one field, so other bits of the register may change without breaking
  // the test. CTL 325 and PHY 2624 each appear twice with different fields or values, and the
  // search order tells the stages apart. The last landmark, 0x80000FFC, is the final word of the 4
  // KiB starting at 0x80000000.
  EXPECT_TRUE(in_order(
      d.chip->log(),
      {
          {"DDR resets asserted", write_where(RESET_WORD1, [](uint32_t v) { return v != 0; })},
          {"DDR resets released", write_where(RESET_WORD1, [](uint32_t v) { return v == 0; })},
          {"table pair CTL 100", write_where(ctl(100), [](uint32_t v) { return v == 0x1234ABCD; })},
          {"table pair PI 300", write_where(pi(300), [](uint32_t v) { return v == 0xCAFE; })},
          {"common settings PI 177", write_where(pi(177), [](uint32_t v) { return bits_of(v, 0, 2) == 1; })},
          {"common settings CTL 325", write_where(ctl(325), [](uint32_t v) { return bits_of(v, 24, 2) == 1; })},
          {"timing set c: CTL 316", any_value(ctl(316))},
          {"board preset: PI 94 bit 16", write_where(pi(94), [](uint32_t v) { return bits_of(v, 16, 1) == 1; })},
          {"PI 440 bit 0", write_where(pi(440), [](uint32_t v) { return (v & 1) == 1; })},
          {"PI 105 bit 8", write_where(pi(105), [](uint32_t v) { return bits_of(v, 8, 1) == 1; })},
          {"training preset: PHY 2624", write_where(phy(2624), [](uint32_t v) { return bits_of(v, 0, 13) == 101; })},
          {"dual rank", write_where(ctl(325), [](uint32_t v) { return bits_of(v, 24, 2) == 3; })},
          {"PI start", write_where(pi(0), [](uint32_t v) { return (v & 1) == 1; })},
          {"controller start", write_where(ctl(0), [](uint32_t v) { return (v & 1) == 1; })},
          {"DDR clock from PLL 3", write_where(CLOCK_SOURCE, [](uint32_t v) { return (v & 7) == FIELD_17; })},
          {"dfi_init_complete", read_of(WRAP_88)},
          {"controller init done", read_of(ctl(350))},
          {"calibration start", write_where(phy(2624), [](uint32_t v) { return bits_of(v, 24, 1) == 1; })},
          {"training request 1", write_where(pi(60), [](uint32_t v) { return bits_of(v, 16, 1) == 1; })},
          {"training request 5", write_where(pi(74), [](uint32_t v) { return bits_of(v, 24, 1) == 1; })},
          {"data check writes", [](const Access& a) { return a.kind == AccessKind::buf_write && a.addr == 0x80000000; }},
          {"data check reads", [](const Access& a) { return a.kind == AccessKind::buf_read && a.addr == 0x80000FFC; }},
      }));
  // The virtual time that passes between the dual-rank write and the last write to PI 0 must be
  // exactly 50 ms, so an added or dropped sleep between the two shows up here.
  EXPECT_EQ(slept_at_start - slept_at_rank, 50ms);
  EXPECT_EQ(bits_of(d.chip->peek(phy(2624)), 0, 13), 103u);  // calibrated after the preset
}

// Each row changes the options, plants a fault on the chip, or both, and names the code expected
// from the same entry. The rows share the binary and the dump directory, but not the device.
TEST(DdrConfigUnified, ResultCodes) {
  struct Case {
    const char* what;
    std::function<void(Options&, EmulatedDevice&)> set;
    int32_t rc;
  };
  const Case cases[] = {
      {"defaults", [](Options&, EmulatedDevice&) {}, 0},
      {"board NONE", [](Options& o, EmulatedDevice&) { o.board = "NONE"; }, 6},
      {"board none", [](Options& o, EmulatedDevice&) { o.board = "none"; }, 0},
      {"PLL index 4", [](Options& o, EmulatedDevice&) { o.use_pllidx = 4; }, -3},
      {"PLL index 255", [](Options& o, EmulatedDevice&) { o.use_pllidx = 255; }, 0},
      {"both BISTs fail",
       [](Options& o, EmulatedDevice& d) {
         // Both self-tests fail here and the result is 256, the controller's code. The next row
         // fails PI alone and gets 512, so the codes are not added together and the controller's
         // takes precedence.
         o.bist_en = 1;
         d.chip->ddr().set_ctl_bist(true, false, 0);
         d.chip->ddr().set_pi_bist(true, false, 0);
       },
       256},
      {"PI BIST fails",
       [](Options& o, EmulatedDevice& d) {
         o.bist_en = 1;
         d.chip->ddr().set_pi_bist(true, false, 0);
       },
       512},
      {"BIST passes", [](Options& o, EmulatedDevice&) { o.bist_en = 1; }, 0},
      {"data word corrupted", [](Options&, EmulatedDevice& d) { d.chip->ddr().corrupt_word(0x80000010, 1); }, 7},
      {"dfi never", [](Options&, EmulatedDevice& d) { d.chip->ddr().set_dfi_init_never(true); }, 10},
      {"dfi never, dfs", [](Options& o, EmulatedDevice& d) { o.dfs = 1; d.chip->ddr().set_dfi_init_never(true); }, 10},
      {"controller never", [](Options&, EmulatedDevice& d) { d.chip->ddr().set_ctl_init_never(true); }, 11},
      {"tarnel, BIST errors",
       [](Options& o, EmulatedDevice& d) {
         // The self-test codes hold on this board too: an error count of 1 gives 256 even with the
         // second flag true, and the next row shows that a PI self-test that never finishes gives
         // the same 512 as one that fails.
         o.board = "tarnel";
         o.bist_en = 2;
         d.chip->ddr().set_ctl_bist(true, true, 1);
       },
       256},
      {"tarnel, PI BIST never done",
       [](Options& o, EmulatedDevice& d) {
         o.board = "tarnel";
         o.bist_en = 1;
         d.chip->ddr().set_pi_bist(false, true, 0);
       },
       512},
      {"lpddr4x", [](Options& o, EmulatedDevice&) { o.lpddr4x = 1; }, 0},
      {"dfs", [](Options& o, EmulatedDevice&) { o.dfs = 1; }, 0},
  };
  ScopedNoLogLimits expect_errors;
  zel::testing::ddr::DumpDir dumps;
  CfgBin cfg;
  for (const auto& c : cases) {
    // A new clock, device and option set per row keep a planted fault, such as a corrupted word,
    // from leaking into the next row.
    ScopedVirtualClock clock;
    EmulatedDevice d;
    Options o;
    c.set(o, d);
    // Cleared after the row's setup and before the run, so the write counts below cover the run
    // alone.
    d.chip->clear_log();
    EXPECT_EQ(unified(d, o, cfg.path()), c.rc) << c.what;
    // Index 4 is refused late: PI and the controller have both been started by then, but the DDR
    // clock source has not been written. Index 255 in the next row is accepted.
    if (c.rc == -3) {
      EXPECT_EQ(d.chip->peek(pi(0)) & 1u, 1u) << c.what;  // after the starts
      EXPECT_EQ(d.chip->peek(ctl(0)) & 1u, 1u) << c.what;
      EXPECT_EQ(d.chip->count(AccessKind::reg_write, CLOCK_SOURCE), 0u) << c.what;
    }
    // Board names are case-sensitive: "NONE" is refused with 6, while "none" runs through to 0
    // without the write to PI 94 that marks the board preset.
    if (o.board == "none") {
      EXPECT_EQ(d.chip->count(AccessKind::reg_write, pi(94)), 0u) << c.what;
    }
  }
}

// Asks for two ranks on this board and expects the single-rank values everywhere. The same rank
// option on quennet, in the landmark test, produces the dual-rank write.
TEST(DdrConfigUnified, TarnelIgnoresTheRankOption) {
  ScopedVirtualClock clock;
  CfgBin cfg;
  EmulatedDevice d;
  Options o;
  o.board = "tarnel";
  o.rank = 2;
  ASSERT_EQ(unified(d, o, cfg.path()), 0);
  // 0x55 is binary 01010101, one bit of each pair, where the setting for both ranks would be 0xFF.
  EXPECT_EQ(bits_of(d.chip->peek(phy(2574)), 0, 8), 0x55u);  // single-rank settings
  EXPECT_EQ(bits_of(d.chip->peek(ctl(325)), 24, 2), 1u);
  // The final value of CTL 325 alone would hide a dual-rank write that was later undone, so the
  // whole write log is searched for a 3 in the field.
  for (const auto& w : register_writes(*d.chip)) {
    if (w.addr == ctl(325)) {
      EXPECT_NE(bits_of(w.value, 24, 2), 3u);
    }
  }
  EXPECT_EQ(bits_of(d.chip->peek(pi(60)), 24, 8), 0x55u);  // trained on one rank
  // 512 is 2 << 8: the default workfreq of 2 sits in bits 8-12 of PI 12, and the low byte is zero.
  EXPECT_EQ(bits_of(d.chip->peek(pi(12)), 0, 16), 512u);
}

TEST(DdrConfigUnified, Lpddr4xModeRegisterValues) {
  ScopedVirtualClock clock;
  CfgBin cfg;
  EmulatedDevice d;
  Options o;
  o.lpddr4x = 1;
  // A non-zero pattern planted before the run makes a stray write visible. PI 188 sits next to PI
  // 189, which the run does change, and must come out with all 32 bits intact.
  d.chip->poke(pi(188), 0x7F7F7F7F);
  ASSERT_EQ(unified(d, o, cfg.path()), 0);
  // The two arrays run in parallel: mr22[k] is a PI register number and want[k] its expected low
  // byte. The values 44 and 4 do not simply alternate, so keep both arrays in step when editing.
  const uint32_t mr22[8] = {357, 384, 411, 438, 539, 547, 555, 563};
  const uint32_t want[8] = {44, 4, 4, 44, 4, 44, 44, 4};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(bits_of(d.chip->peek(pi(mr22[k])), 0, 8), want[k]) << mr22[k];
  EXPECT_EQ(bits_of(d.chip->peek(pi(355)), 24, 8), 18u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(209)), 16, 7), 16u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(209)), 24, 7), 37u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(203)), 16, 7), 0u);  // entry 2 only
  EXPECT_EQ(bits_of(d.chip->peek(pi(189)), 0, 7), 12u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(189)), 8, 7), 35u);
  EXPECT_EQ(d.chip->peek(pi(188)), 0x7F7F7F7Fu);
  EXPECT_EQ(bits_of(d.chip->peek(pi(562)), 16, 8), 26u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(562)), 0, 8), 23u);
  // PHY slice registers repeat every 256 numbers, so an offset of 7 * 256 is the last of the eight
  // slices. Checking there shows that the writes reached the end of the slice loop.
  EXPECT_EQ(bits_of(d.chip->peek(phy(81 + 7 * 256)), 24, 7), 64u);
  EXPECT_EQ(bits_of(d.chip->peek(phy(82 + 7 * 256)), 0, 7), 96u);
}

// The two failing runs come first on a fresh device, so CTL 100 still being zero proves that no
// pair was applied; a good binary would have left 0x1234ABCD there.
TEST(DdrConfigUnified, MissingOversizedOrShortBinaryGivesTwo) {
  ScopedNoLogLimits expect_errors;
  ScopedVirtualClock clock;
  CfgBin oversized(CFG_BIN, 1024 * 1024);
  CfgBin exactly_full({}, 1024 * 1024);  // a full buffer of zeros: an empty table
  const std::string missing = (oversized.dir.path() / "absent.bin").string();
  EmulatedDevice d;
  EXPECT_EQ(unified(d, Options{}, missing), 2);
  EXPECT_EQ(unified(d, Options{}, oversized.path()), 2);
  EXPECT_EQ(d.chip->peek(ctl(100)), 0u);  // nothing of it applied
  zel::testing::ddr::DumpDir dumps;
  // A file of exactly 1 MiB is still accepted, which fixes the limit as inclusive. Its first word
  // is zero, so the pair count is zero and the bring-up runs without table writes.
  EXPECT_EQ(unified(d, Options{}, exactly_full.path()), 0);
}

// Runs the sibling entries with their own argument orders and result codes. A refused board gives
// 1 from these entries, where the unified one returns 6 for "NONE".
TEST(DdrConfigVariants, AppPllLockTimeOutAndTheOtherEntries) {
  ScopedNoLogLimits expect_errors;
  zel::testing::ddr::DumpDir dumps;
  CfgBin cfg;
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    // A PLL that never locks would make the wait endless if it had no bound; the expected 4 is the
    // time-out code, reached on the virtual clock.
    d.chip->car().set_pll_never_lock(true);
    EXPECT_EQ(ddr_config_bin_app(d.dev(), 0, "", cfg.path().c_str(), "quennet", 0, 0, 0, 35, 0, 0, 2, 800, 2, 1, 3),
              4);
    EXPECT_EQ(d.chip->peek(ctl(100)), 0u);  // stopped before the binary
  }
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    EXPECT_EQ(ddr_config_bin_app(d.dev(), 0, "", cfg.path().c_str(), "NONE", 0, 0, 0, 35, 0, 0, 0, 800, 2, 1, 3), 1);
    EXPECT_EQ(ddr_config_bin_app(d.dev(), 0, "", cfg.path().c_str(), "m73", 0, 0, 0, 35, 0, 1, 0, 800, 2, 1, 3), 0);
  }
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    EXPECT_EQ(ddr_config_bin_unified_pll(d.dev(), cfg.path().c_str(), "quennet", 0, 0, 0, 35, 0, 0, 0, 0, 2, 1, 3, 0,
                                         0, 0, 0, 0),
              0);
    EXPECT_EQ(bits_of(d.chip->peek(ctl(161)), 16, 6), 8u);
    EXPECT_EQ(bits_of(d.chip->peek(pi(60)), 24, 8), 0xFFu);  // quennet trains both ranks
  }
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    EXPECT_EQ(ddr_config_bin_unified_dfs(d.dev(), cfg.path().c_str(), "bogus", 0, 0, 0, 35, 0, 0, 0, 0, 2, 1, 3, 0, 1,
                                         0, 0, 0),
              1);
    // A working set without a change-and-check sequence runs no check: refused
    // before anything is written.
    for (const int64_t workfreq : {0, 3, -1}) {
      SCOPED_TRACE(workfreq);
      d.chip->clear_log();
      EXPECT_EQ(ddr_config_bin_unified_dfs(d.dev(), cfg.path().c_str(), "m71", 0, 0, 0, 35, 0, 0, 0, 0, 1, 1, 3, 0,
                                           workfreq, 0, 0, 0),
                DDR_CFG_INV_VAR);
      // Stronger than checking that nothing was written: an empty log means the refusal came
      // before any read as well.
      EXPECT_TRUE(d.chip->log().empty());
    }
    // The planted fault stays on the device for both runs below. It hits the first word of the
    // checked memory, and this entry reports the mismatch as -1, where the unified entry uses 7.
    d.chip->ddr().corrupt_word(0x80000000, 1);
    // Either check failing fails the run, whichever working set comes last.
    for (const int64_t workfreq : {1, 2}) {
      SCOPED_TRACE(workfreq);
      EXPECT_EQ(ddr_config_bin_unified_dfs(d.dev(), cfg.path().c_str(), "m71", 0, 0, 0, 35, 0, 0, 0, 0, 1, 1, 3, 0,
                                           workfreq, 0, 0, 0),
                -1);
    }
  }
}

// Calls single steps on a bare device, without the bring-up around them. The order matters for the
// wait: the failing call comes first, while the status register still reads as not complete.
TEST(DdrConfigSteps, WorkFreqAndWaitPrint) {
  ScopedNoLogLimits expect_errors;
  ScopedVirtualClock clock;
  EmulatedDevice d;
  ddr_select_work_freq(d.dev(), 2);
  EXPECT_EQ(bits_of(d.chip->peek(pi(12)), 8, 5), 2u);
  EXPECT_EQ(bits_of(d.chip->peek(ctl(175)), 0, 2), 2u);
  EXPECT_EQ(d.chip->peek(pi(13)), 7u);
  EXPECT_EQ(ddr_wait_dfi_init_print(d.dev(), 3), 10);
  // The count covers the whole life of the device, so it equals the limit only while the time-out
  // call is the sole reader of this register. The successful call below would add to it.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, WRAP_88), DDR_DFI_INIT_WAIT_LOOKS);
  // Sets bit 1 of the status register, after which the same wait returns 0 instead of 10.
  d.chip->poke(WRAP_88, 2);
  EXPECT_EQ(ddr_wait_dfi_init_print(d.dev(), 3), 0);
  ddr_lpddr4x_pad_setup(d.dev(), 0);
  // The mask 0x30100 picks bits 8, 16 and 17; bit 8 must be set and the other two clear.
  EXPECT_EQ(d.chip->peek(phy(2561)) & 0x30100u, 0x100u);
  // The field starts at bit 8, so 0xC00 in it means bits 18 and 19 of PI 193 are set and the rest
  // of the upper 24 bits are clear.
  EXPECT_EQ(bits_of(d.chip->peek(pi(193)), 8, 24), 0xC00u);
}

}  // namespace

namespace {

struct ParamFile {
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before the path is used.
  explicit ParamFile(const std::string& text) { std::ofstream(path()) << text; }
  std::string path() const { return (dir.path() / "ddr.params").string(); }
  zel::testing::TempDir dir;
};

// The tests vary use_file, the two paths and the board; the remaining arguments are fixed, among
// them 255 for both PLL indices.
int32_t with_params(EmulatedDevice& d, int64_t use_file, const std::string& params, const std::string& cfg,
                    const char* board = "quennet") {
  return ddr_config_with_params(d.dev(), use_file, params.c_str(), cfg.c_str(), board, 0, 255, 255, 35, 0, 0, 0, 800,
                                2, 1, 3, 0);
}

// The same parameter file is run with use_file 1 and then 0, each time on a new device, so any
// difference in the registers and in the data check comes from the file.
TEST(DdrConfigWithParams, FileDrivesVrefDelaysAndTheDataCheck) {
  ScopedNoLogLimits expect_errors;
  zel::testing::ddr::DumpDir dumps;
  CfgBin cfg;
  ParamFile file(
      "ca_vref_enable 1\nca_vref_start 20\nca_vref_stop 30\nca_vref_range 0\n"
      "wrdq3_slave_delay 77\nsimple_test 1\n");
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    ASSERT_EQ(with_params(d, 1, file.path(), cfg.path()), 0);
    EXPECT_EQ(bits_of(d.chip->peek(pi(189)), 0, 7), 25u);  // (20 - 10) / 0.4, third copy
    // The stop value converts like the start: (30 - 10) / 0.4 = 50. The start goes into bits 0-6
    // of PI 189 and the stop into bits 8-14.
    EXPECT_EQ(bits_of(d.chip->peek(pi(189)), 8, 7), 50u);
    EXPECT_EQ(bits_of(d.chip->peek(phy(2643)), 16, 1), 1u);  // a delay was written
    EXPECT_EQ(d.chip->peek(phy(2567)) & 1u, 1u);
    EXPECT_EQ(d.chip->count(AccessKind::buf_write, 0x80000000), 1u);
  }
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    ASSERT_EQ(with_params(d, 0, file.path(), cfg.path()), 0);  // the file is not read
    EXPECT_EQ(d.chip->peek(phy(2643)), 0u);
    EXPECT_EQ(d.chip->count(AccessKind::buf_write, 0x80000000), 0u);
  }
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    // With simple_test on, a corrupted word is found and reported as 7, the same code the unified
    // entry gives.
    d.chip->ddr().corrupt_word(0x80000020, 4);
    EXPECT_EQ(with_params(d, 1, file.path(), cfg.path()), 7);
  }
  // The first key is valid and the second unknown. The untouched chip shows that the good line was
  // not applied before the bad one was met.
  ParamFile unknown("ca_vref_enable 1\nno_such_key 3\n");
  EmulatedDevice d;
  d.chip->clear_log();
  EXPECT_EQ(with_params(d, 1, unknown.path(), cfg.path()), 3);
  EXPECT_TRUE(no_access(*d.chip));
  EXPECT_EQ(with_params(d, 1, (unknown.dir.path() / "absent").string(), cfg.path()), 2);
  EXPECT_EQ(with_params(d, 0, "", cfg.path(), "NONE"), 6);
}

TEST(DdrConfigBasic, UnknownBoardAndARun) {
  ScopedVirtualClock clock;
  CfgBin cfg;
  EmulatedDevice d;
  // Fixes everything but the board name, so the refused and the accepted call differ in that
  // alone. Both run on the same device, the refused one first.
  auto basic = [&](const char* board) {
    return ddr_config_bin_basic(d.dev(), cfg.path().c_str(), board, 0, 0, 0, 35, 0, 0, 0, 0, 1, 1, 3, 0, 0, 0, 1);
  };
  EXPECT_EQ(basic("NONE"), 1);
  EXPECT_EQ(basic("m73"), 0);
  EXPECT_EQ(bits_of(d.chip->peek(ctl(88)), 24, 4), 1u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(60)), 24, 8), 0x55u);
}

TEST(DdrConfigSupport, CodesAndTheVrefWindow) {
  // Bits 0-5 count steps of 0.4 percent and bit 6 selects the base: code 25 gives 10 + 25 * 0.4 =
  // 20, and 0x40 | 5 gives 22 + 5 * 0.4 = 24. In 0xBF bit 7 is dropped, leaving 10 + 63 * 0.4 =
  // 35.2.
  EXPECT_DOUBLE_EQ(ddr_vref_code_to_percent(25), 20.0);
  EXPECT_DOUBLE_EQ(ddr_vref_code_to_percent(0x40 | 5), 24.0);
  EXPECT_DOUBLE_EQ(ddr_vref_code_to_percent(0xBF), 35.2);  // bit 7 is not part of the code
  // The codes are not consecutive: the valid ones stand for 240 ohms divided by 1 to 7, so 11 is
  // 240 / 5 = 48. Codes outside that set, such as 5, 2 and 16, give 0.
  const std::pair<uint32_t, double> ohms[] = {{3, 240}, {4, 120}, {7, 80}, {8, 60}, {11, 48},
                                              {12, 40}, {15, 34.3}, {5, 0}, {2, 0}, {16, 0}};
  for (const auto& [code, value] : ohms) EXPECT_DOUBLE_EQ(ddr_drive_code_to_ohms(code), value) << code;

  struct Case {
    uint32_t drive, numerator, divisor, start, stop, range;
  };
  // The expected windows reach five codes to either side of the nearest one, cut off at 0 and 50.
  // Ratio 1/6 is 16.67 percent: (16.67 - 10) / 0.4 rounds to 17, so 12 to 22. Ratio 1/3 uses range
  // 1: (33.33 - 22) / 0.4 rounds to 28, so 23 to 33.
  const Case cases[] = {
      {3, 4, 1, 0, 5, 0},     // ratio 0.1: from code 0
      {3, 2, 1, 12, 22, 0},   // ratio 1/6
      {4, 1, 1, 23, 33, 1},   // ratio 1/3
      {15, 1, 1, 49, 50, 1},  // ratio above 0.42 at the top: stop 50
  };
  for (const auto& c : cases) {
    // 99 is not a valid result for any of the three outputs, so one that was left unwritten fails
    // its comparison.
    uint32_t start = 99, stop = 99, range = 99;
    ddr_phy_vref_from_termination(c.drive, c.numerator, c.divisor, &start, &stop, &range);
    EXPECT_EQ(start, c.start) << c.drive << "/" << c.numerator;
    EXPECT_EQ(stop, c.stop) << c.drive << "/" << c.numerator;
    EXPECT_EQ(range, c.range) << c.drive << "/" << c.numerator;
  }

  EmulatedDevice d;
  d.chip->clear_log();
  // Below 900 the preset does nothing, and a first value of 0 turns the field update into a no-op.
  // One check of the log covers both calls.
  ddr_preset_900(d.dev(), 899);
  ddr_phy_reg_field_update(d.dev(), 0, 5);
  EXPECT_TRUE(no_access(*d.chip));
  // Bits 0 and 16 are set beforehand; the preset must clear bit 16 and keep bit 0, which leaves 1.
  d.chip->poke(ctl(789), 0x10001);
  ddr_preset_900(d.dev(), 900);
  EXPECT_EQ(d.chip->peek(ctl(789)), 1u);
  EXPECT_EQ(bits_of(d.chip->peek(phy(2704)), 0, 3), 6u);
  EXPECT_EQ(bits_of(d.chip->peek(phy(88 + 5 * 256)), 16, 7), 3u);
  ddr_phy_reg_field_update(d.dev(), 1, 5);
  EXPECT_EQ(bits_of(d.chip->peek(phy(2665)), 0, 3), 5u);
}

}  // namespace
