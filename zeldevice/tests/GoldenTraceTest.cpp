// Register-write traces of the multi-step sequences, written by hand from the
// register layout and the order of the steps: each test sets the registers it
// touches, runs one sequence and compares every write.
#include <gtest/gtest.h>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Proc.hpp"

namespace {

using namespace tvx::wox::emulator;

// Runs the clock, reset and processor helpers against an emulated chip and compares the register
// writes they leave in its log with a hand-written list. A test pokes starting values, calls the
// helper through the device handle, then hands the log to the comparison; pokes are setup and do
// not appear in the expected traces. Helpers change single bits of shared registers, so an
// expected value depends on the poked start and on the writes before it. Where a test clears the
// log between two calls, the register contents stay, and the second trace starts from the state
// the first call left.
class GoldenTrace : public ::testing::Test {
 protected:
  void poke(uint64_t addr, uint32_t value) { d.chip->poke(addr, value); }
  // Declared before the device, so it is constructed first and destroyed last; swapping the two
  // members would let the device outlive the clock.
  ScopedVirtualClock scoped;
  EmulatedDevice d;
};

// Pins the order that keeps the outputs usable: the four legs are bypassed before the
// configuration changes, and they return one at a time only after the lock. The configuration is
// written once, while the hold bits are set.
TEST_F(GoldenTrace, WritePll) {
  poke(0x10006008, 0x80000000);  // PLL1 configuration: bit 31 must survive
  // Starting from zero makes the control values a plain running sum of the bits set so far:
  // 0x4000, then 0xC000, 0x1C000 and 0x3C000.
  poke(0x1000600C, 0x00000000);  // PLL1 control
  // The configuration word adds up as 239 << 6 = 0x3BC0, plus reference 2 = 0x3BC2, plus 1 << 19 =
  // 0x83BC2, with the poked bit 31 on top.
  ASSERT_EQ(car_write_pll(d.dev(), 1, 1, 2, 239, 0, 1, 0, 0, 3, 15), 0);
  // In the control word, bits 11 and 13 are 0x2800, so 0x3C000 becomes 0x3E800. Adding 0x20, 0x300
  // and 0x1E gives 0x3EB3E, and dropping the hold leaves 0x3C33E.
  EXPECT_TRUE(writes_are(*d.chip, {
                                      // legs 0..3 bypassed (bits 14..17), one at a time
                                      {0x1000600C, 0x00004000},
                                      {0x1000600C, 0x0000C000},
                                      {0x1000600C, 0x0001C000},
                                      {0x1000600C, 0x0003C000},
                                      // hold bits 11 and 13
                                      {0x1000600C, 0x0003E800},
                                      // bit 31, reference 2, feedback 239 << 6, leg 1 divider 1 << 19
                                      {0x10006008, 0x80083BC2},
                                      // range 1 << 5, exponent 3 << 8, bits 1..4, with and without the hold
                                      {0x1000600C, 0x0003EB3E},
                                      {0x1000600C, 0x0003C33E},
                                      // locked: legs 0..3 back on the PLL output
                                      {0x1000600C, 0x0003833E},
                                      {0x1000600C, 0x0003033E},
                                      {0x1000600C, 0x0002033E},
                                      {0x1000600C, 0x0000033E},
                                  }));
}

// Reset numbers run across three registers that are not adjacent: 0 to 31 in 0x1000601C, 32 to 63
// in 0x10006020, and from 64 in 0x10006058. Reset 38 is therefore bit 6 of the second one, which
// turns 0xFFFFFFFC into 0xFFFFFFBC.
TEST_F(GoldenTrace, ReleaseAllResets) {
  // Bits 20 to 23 must still be set at the end: the MCP and NNP groups are held and released
  // around them, so a helper that wrote whole values instead of changing its own bits would show
  // here.
  poke(0x1000601C, 0x00F00000);  // VPU resets held, the rest released
  poke(0x10006020, 0xFFFFFFFF);
  poke(0x10006058, 0x0000007F);
  EXPECT_EQ(car_release_all_resets(d.dev()), 0);
  // A release is written even when the bit is already clear, as for 24, so skipping redundant
  // writes would change the trace. The MCP and NNP groups move in one write per group, unlike the
  // numbered resets.
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {0x10006020, 0xFFFFFFFE},  // 32
                                      {0x10006020, 0xFFFFFFFC},  // 33
                                      {0x1000601C, 0x00F00000},  // 24 (already clear)
                                      {0x10006020, 0xFFFFFFBC},  // 38
                                      {0x10006020, 0xFFFFFF3C},  // 39
                                      {0x10006020, 0xFFFFF73C},  // 43
                                      {0x10006020, 0xFFFFD73C},  // 45
                                      {0x10006020, 0xFFFED73C},  // 48
                                      {0x10006020, 0xFFFCD73C},  // 49
                                      {0x10006020, 0xFFF8D73C},  // 50
                                      {0x10006020, 0xFFF0D73C},  // 51
                                      {0x10006020, 0xFFE0D73C},  // 52
                                      {0x10006020, 0xFFE0D734},  // 35
                                      {0x10006020, 0xFFE0D724},  // 36
                                      {0x1000601C, 0x00FF0000},  // MCP 16..19 held
                                      {0x1000601C, 0x00FFFFFF},  // NNP 0..15 held
                                      {0x1000601C, 0x00F0FFFF},  // MCP released
                                      {0x1000601C, 0x00F00000},  // NNP released
                                      {0x10006058, 0x0000007E},  // 64
                                      {0x10006058, 0x0000007C},  // 65
                                  }));
}

// Checks the reads as well as the writes, because the polling and the status checks of this
// sequence leave no trace in the write list.
TEST_F(GoldenTrace, DomainRequestCycle) {
  poke(0x10006058, 0x0000007C);
  EXPECT_EQ(car_domain_request_cycle(d.dev(), 4, 10), 0);
  // Request bit 7 + 4 cleared (already clear), then set.
  EXPECT_TRUE(writes_are(*d.chip, {{0x10006058, 0x0000007C}, {0x10006058, 0x0000087C}}));
  // And the reads between them, in order.
  std::vector<uint64_t> reads;
  // The log mixes reads and writes, so the register reads are picked out by kind with their order
  // kept.
  for (const auto& a : d.chip->log()) {
    if (a.kind == AccessKind::reg_read) reads.push_back(a.addr);
  }
  // These four registers are read as a block three times: after the request bit is cleared, after
  // it is set, and once the busy poll has ended.
  const std::vector<uint64_t> monitor = {0x10006084, 0x10006088, 0x1000608C, 0x10006090};
  // The first read of 0x10006058 belongs to the read-modify-write that clears the request bit; the
  // second one, after the monitor block, belongs to the write that sets it.
  std::vector<uint64_t> expected = {0x10006058};
  expected.insert(expected.end(), monitor.begin(), monitor.end());
  expected.push_back(0x10006058);
  expected.insert(expected.end(), monitor.begin(), monitor.end());
  // Busy for one read after the request, then idle.
  expected.push_back(0x10006074);
  // The poll stops at the first idle answer, so one busy read gives exactly two entries. An extra
  // poll would shift the rest of the list.
  expected.push_back(0x10006074);
  expected.insert(expected.end(), monitor.begin(), monitor.end());
  // Ready, then the status bits 18, 17 and 19.
  expected.insert(expected.end(), {0x10006078, 0x10006078, 0x10006078, 0x10006078});
  EXPECT_EQ(reads, expected);
}

// Going up, the order is domain, clocks, resets; going down it is resets, clocks, domain. Within a
// stage 58 comes before 69 in both directions, so the way down is not a strict mirror. Bit 58 is
// bit 26 of the second register (0x04000000) and 69 is bit 5 of the third (0x20).
TEST_F(GoldenTrace, UnitWithADomainComesUpAfterItsDomainAndGoesDownBeforeIt) {
  // Unit 58 with bit 69, in domain 0.
  poke(0x10006030, 0x7FFF);
  poke(0x10006034, 0x7FFF);
  poke(0x10006018, 0);
  poke(0x10006054, 0);
  poke(0x10006020, 0xFFFFFFFF);
  poke(0x10006058, 0x7F);
  EXPECT_EQ(car_enable_unit58(d.dev(), 1), 0);
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {0x10006030, 0x7FFE},      // domain 0 hold off
                                      {0x10006034, 0x7FFE},      // gate off
                                      {0x10006018, 0x04000000},  // clock 58
                                      {0x10006054, 0x00000020},  // clock 69
                                      {0x10006020, 0xFBFFFFFF},  // reset 58 released
                                      {0x10006058, 0x0000005F},  // reset 69 released
                                  }));
  // Only the log is emptied. The disable call works on the registers as the enable call left them,
  // and its last writes bring back the poked values.
  d.chip->clear_log();
  EXPECT_EQ(car_enable_unit58(d.dev(), 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {0x10006020, 0xFFFFFFFF},
                                      {0x10006058, 0x0000007F},
                                      {0x10006018, 0x00000000},
                                      {0x10006054, 0x00000000},
                                      {0x10006034, 0x7FFF},
                                      {0x10006030, 0x7FFF},
                                  }));
}

// Both calls share one log, so the list covers the full cycle: clock on, reset released, reset
// asserted, clock off. A write to 0x10006030 or 0x10006034 would fail the comparison.
TEST_F(GoldenTrace, UnitWithoutADomainIsClockThenReset) {
  poke(0x10006014, 0);
  poke(0x1000601C, 0x01000000);
  EXPECT_EQ(car_enable_unit24(d.dev(), 1), 0);
  EXPECT_EQ(car_enable_unit24(d.dev(), 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {0x10006014, 0x01000000},
                                      {0x1000601C, 0x00000000},
                                      {0x1000601C, 0x01000000},
                                      {0x10006014, 0x00000000},
                                  }));
}

// A last argument of 0 holds the processor and 1 releases it. Holding asserts the resets before
// stopping the clocks and closes the domain last; releasing opens the domain first. The two bits
// are written separately, lower one first, so the clocks go 0x202, 0x200, 0 on the way down and 0,
// 0x2, 0x202 on the way up.
TEST_F(GoldenTrace, ProcResetHoldAndRelease) {
  // nnp1 (proc 3): reset and clock bits 1 and 9, domain 4; running to begin with.
  poke(0x1000601C, 0);
  poke(0x10006014, 0x00000202);
  poke(0x10006030, 0);
  poke(0x10006034, 0);
  EXPECT_EQ(proc_reset(d.dev(), 3, 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {0x1000601C, 0x00000002},
                                      {0x1000601C, 0x00000202},
                                      {0x10006014, 0x00000200},
                                      {0x10006014, 0x00000000},
                                      {0x10006034, 0x00000010},
                                      {0x10006030, 0x00000010},
                                  }));
  d.chip->clear_log();
  EXPECT_EQ(proc_reset(d.dev(), 3, 1), 0);
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {0x10006030, 0x00000000},
                                      {0x10006034, 0x00000000},
                                      {0x10006014, 0x00000002},
                                      {0x10006014, 0x00000202},
                                      {0x1000601C, 0x00000200},
                                      {0x1000601C, 0x00000000},
                                  }));
}

// Same order as for nnp1 with another bit pair: 1 << 16 and 1 << 18 build 0x50000, and domain 13
// is 1 << 13 = 0x2000.
TEST_F(GoldenTrace, McpResetHold) {
  // mcp0 (proc 0): bits 16 then 18, domain 13.
  poke(0x1000601C, 0);
  poke(0x10006014, 0x00050000);
  poke(0x10006030, 0);
  poke(0x10006034, 0);
  EXPECT_EQ(proc_reset(d.dev(), 0, 0), 0);
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {0x1000601C, 0x00010000},
                                      {0x1000601C, 0x00050000},
                                      {0x10006014, 0x00040000},
                                      {0x10006014, 0x00000000},
                                      {0x10006034, 0x00002000},
                                      {0x10006030, 0x00002000},
                                  }));
}

TEST_F(GoldenTrace, RwcpReleaseHasNoDomain) {
  poke(0x10006054, 0);
  poke(0x10006058, 0x00000003);
  // The result is non-zero, yet the clock and reset writes are all made, with none to the domain
  // registers. A caller cannot take the error to mean that nothing changed.
  EXPECT_NE(proc_reset(d.dev(), 12, 1), 0);
  EXPECT_TRUE(writes_are(*d.chip, {
                                      {0x10006054, 0x00000001},
                                      {0x10006054, 0x00000003},
                                      {0x10006058, 0x00000002},
                                      {0x10006058, 0x00000000},
                                  }));
}

// Checks the emulated processor's state after the calls as well as the writes, so it shows why the
// stall comes before the release: the core leaves reset stalled and starts only when told to run.
TEST_F(GoldenTrace, FiveStepBootOfVpu0) {
  // vpu0 (proc 10): bits 20 then 22, domain 11, control 0x10007A78, start 0x10007A90.
  poke(0x1000601C, 0);
  poke(0x10006014, 0x00500000);
  poke(0x10006030, 0);
  poke(0x10006034, 0);
  poke(0x10007A78, 0);
  uint64_t started_at = 0;
  // 99 is no processor used here, so an unchanged value proves that the callback has not fired.
  uint32_t started_id = 99;
  // Registered after the pokes, so only the calls below can report a start. The lambda holds
  // references to the two locals, which must outlive every call that may fire it.
  d.chip->proc().on_started([&](uint32_t id, uint64_t address) {
    started_id = id;
    started_at = address;
  });
  auto& proc = d.chip->proc();
  // Released and not stalled: running before the boot begins.
  EXPECT_EQ(proc.state(10), RunState::running);

  EXPECT_EQ(proc_reset(d.dev(), 10, 0), 0);
  EXPECT_EQ(proc.state(10), RunState::held);
  EXPECT_EQ(proc_stall(d.dev(), 10), 0);
  // Loaded while the processor is held, so the address is in place before the core can fetch. The
  // load bit is added to the stall bit (0x2 becomes 0x3), and the final run clears only the stall,
  // leaving 0x1.
  EXPECT_EQ(proc_set_start_address(d.dev(), 10, 0x83A00000), 0);
  EXPECT_EQ(proc.state(10), RunState::held);
  EXPECT_EQ(proc_reset(d.dev(), 10, 1), 0);
  EXPECT_EQ(proc.state(10), RunState::stalled);
  EXPECT_EQ(started_id, 99u) << "a stalled processor has not started";
  EXPECT_EQ(proc_run(d.dev(), 10), 0);
  EXPECT_EQ(proc.state(10), RunState::running);
  EXPECT_EQ(started_id, 10u);
  EXPECT_EQ(started_at, 0x83A00000u);

  EXPECT_TRUE(writes_are(*d.chip, {
                                      // 1. held: resets, clocks off, gate, hold
                                      {0x1000601C, 0x00100000},
                                      {0x1000601C, 0x00500000},
                                      {0x10006014, 0x00400000},
                                      {0x10006014, 0x00000000},
                                      {0x10006034, 0x00000800},
                                      {0x10006030, 0x00000800},
                                      // 2. run-stall
                                      {0x10007A78, 0x00000002},
                                      // 3. start address, low and high word, then the load bit
                                      {0x10007A90, 0x83A00000},
                                      {0x10007A94, 0x00000000},
                                      {0x10007A78, 0x00000003},
                                      // 4. released, still stalled
                                      {0x10006030, 0x00000000},
                                      {0x10006034, 0x00000000},
                                      {0x10006014, 0x00100000},
                                      {0x10006014, 0x00500000},
                                      {0x1000601C, 0x00400000},
                                      {0x1000601C, 0x00000000},
                                      // 5. run
                                      {0x10007A78, 0x00000001},
                                  }));
}

TEST_F(GoldenTrace, StartAddressOfMcp0) {
  // The stall bit is set beforehand to show that loading the address keeps it: 0x2 becomes 0x3,
  // not 0x1. The high word is written even when it is zero.
  poke(0x10007020, 0x00000002);
  EXPECT_EQ(proc_set_start_address(d.dev(), 0, 0x1000), 0);
  EXPECT_TRUE(writes_are(*d.chip, {{0x10007A80, 0x00001000}, {0x10007A84, 0x00000000}, {0x10007020, 0x00000003}}));
}

}  // namespace
