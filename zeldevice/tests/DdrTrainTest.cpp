// DDR bring-up steps against the emulated chip: calibration and training
// requests answered (or never answered) by the chip, mode registers, the
// bounded waits, the frequency-change handshake, both self-tests with their
// pass bits and error counts, the data check, the device-table bring-up and
// the command dispatcher. Sleeps run on the virtual clock.
#include <gtest/gtest.h>

#include <vector>

#include "EmulatedDevice.hpp"
#include "LogCapture.hpp"
#include "LogLimits.hpp"
#include "TraceAssert.hpp"
#include "sysapi/DdrTrain.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tvx::wox::emulator;

// Runs the bring-up steps on fresh emulated devices and judges them by return code, registers read
// back, logged accesses and virtual time slept. A test first shapes the chip, by poking registers,
// scripting reads or turning a knob that holds an answer back, then makes the call and looks at
// what it left. Counts cover what the device has logged so far, so they are checked before a later
// call can add to them, and the log is cleared where nothing at all may be touched. Time-outs
// return different codes by routine, such as 1, -2, 10 or 11, and the expectations keep them
// apart.
constexpr uint64_t ctl(uint32_t n) { return 0x10010000ull + 4ull * n; }
constexpr uint64_t pi(uint32_t n) { return 0x10012000ull + 4ull * n; }
constexpr uint64_t phy(uint32_t n) { return 0x10014000ull + 4ull * n; }
constexpr uint64_t WRAP_84 = 0x10018084;
constexpr uint64_t CLOCK_SOURCE = 0x10006010;  // DDR clock in bits 0-2
// Expected values of the three clock bits. None of them is 7, so tests can poke 7 first and tell a
// field left alone from one that was chosen.
constexpr uint32_t FIELD_8 = 1, FIELD_12 = 2, FIELD_17 = 4;

// Filters by address but keeps repeats and the order of the log, so a register written twice with
// 4 gives {4, 4} and not a single entry.
std::vector<uint32_t> writes_to(const EmulatedChip& chip, uint64_t addr) {
  std::vector<uint32_t> out;
  for (const auto& w : register_writes(chip)) {
    if (w.addr == addr) out.push_back(w.value);
  }
  return out;
}
// The width must stay below 32, since shifting 1u by 32 is undefined; callers that want the whole
// register compare it directly. For example, bits_of(0x5500, 8, 8) is 0x55.
uint32_t bits_of(uint32_t v, uint32_t lo, uint32_t width) { return (v >> lo) & ((1u << width) - 1); }

TEST(DdrCalibrate, DoneOrGivesUpAfterFortyNineLooks) {
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    // The 200 ms below fit one 100 ms sleep up front and one after the look that found the
    // calibration running. By the same count, 49 failed looks take 100 + 49 * 100 = 5000 ms in the
    // second half of the test.
    EXPECT_EQ(ddr_phy_calibrate(d.dev()), 0);
    EXPECT_EQ(d.chip->peek(phy(2580)) & 1u, 1u);
    EXPECT_EQ(bits_of(d.chip->peek(phy(2624)), 0, 13), 103u);
    EXPECT_EQ(bits_of(d.chip->peek(phy(2639)), 0, 23), 0x400000u);
    EXPECT_EQ(d.chip->peek(phy(2625)), 4096u);
    // The calibration takes its time: one look sees it running, the next done.
    EXPECT_EQ(clock.clock().slept(), 200ms);
  }
  // Both forms time out alike, with 1 as the result and bit 0 of phy(2580) clear. They differ in
  // the low 13 bits of phy(2624): the plain form writes 103 there even when the calibration fails,
  // while the keep form leaves what it found.
  for (const bool keep : {false, true}) {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    // 55 differs from the 103 of the plain form, so the check at the end can tell which of the two
    // values survived.
    d.chip->poke(phy(2624), 55);
    d.chip->ddr().set_calibration_never(true);
    EXPECT_EQ(keep ? ddr_phy_calibrate_keep(d.dev()) : ddr_phy_calibrate(d.dev()), 1);
    EXPECT_EQ(d.chip->count(AccessKind::reg_read, phy(2627)), 49u);
    EXPECT_EQ(clock.clock().slept(), 5000ms);
    EXPECT_EQ(d.chip->peek(phy(2580)) & 1u, 0u);
    EXPECT_EQ(bits_of(d.chip->peek(phy(2624)), 0, 13), keep ? 55u : 103u);
  }
}

TEST(DdrTrain, ChipSelectMaskInEveryRequestAndEveryRequestAcknowledged) {
  struct Case {
    uint32_t full_cs;
    uint32_t mask;
  };
  // The full_cs argument acts as a flag: 0 gives the mask 0x55, and both 1 and 7 give 0xFF. The 7
  // is there to show that the number itself does not reach the mask.
  for (const Case c : {Case{0, 0x55}, Case{1, 0xFF}, Case{7, 0xFF}}) {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    EXPECT_EQ(ddr_train(d.dev(), c.full_cs, 0), 0);
    // The same mask has to appear in four request registers, each at its own bit position, so a
    // step that built its request from another value would show here.
    EXPECT_EQ(bits_of(d.chip->peek(pi(60)), 24, 8), c.mask) << c.full_cs;
    EXPECT_EQ(bits_of(d.chip->peek(pi(31)), 8, 8), c.mask) << c.full_cs;
    EXPECT_EQ(bits_of(d.chip->peek(pi(41)), 0, 8), c.mask) << c.full_cs;
    EXPECT_EQ(bits_of(d.chip->peek(pi(75)), 0, 8), c.mask) << c.full_cs;
    // Calibration and the five requests each answered at the second look.
    EXPECT_EQ(clock.clock().slept(), 1200ms) << c.full_cs;
    // Bit 12 of pi(91) must be clear at the end; a request that was answered but not acknowledged
    // would leave its mark in this register.
    EXPECT_EQ(d.chip->peek(pi(91)) & (1u << 12), 0u);
    // Training modes 2 in every copy.
    EXPECT_EQ(bits_of(d.chip->peek(pi(177)), 16, 2), 2u);
    EXPECT_EQ(bits_of(d.chip->peek(pi(210)), 8, 2), 2u);
    EXPECT_EQ(d.chip->peek(pi(93)), 0u);
  }
}

TEST(DdrTrain, AStepThatNeverAnswersDoesNotStopTheSequence) {
  ScopedVirtualClock clock;
  EmulatedDevice d;
  // The knob stays on for both calls below: first step 3 alone, then the whole sequence with step
  // 3 inside it.
  d.chip->ddr().set_training_step_never(3);
  EXPECT_EQ(ddr_pi_train_step3(d.dev(), 0x55), 1);
  // Counted before ddr_train runs, because the full sequence works with pi(91) too and would add
  // its own reads.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, pi(91)), 50u);  // 49 looks and the last read
  // The result is 0 although step 3 timed out, so a caller cannot learn from this return value
  // that a step went unanswered.
  EXPECT_EQ(ddr_train(d.dev(), 0, 0), 0);
  // Step 5 still ran after step 3 timed out.
  EXPECT_EQ(bits_of(d.chip->peek(pi(75)), 0, 8), 0x55u);
}

TEST(DdrModeRegister, PiWriteStoresTheDataByteOfTheChipSelect) {
  struct Case {
    uint32_t cs;
    uint64_t reg;
    uint32_t shift;
  };
  // The data byte moves with the chip select in a way that is no single stride: 0 is at pi(291)
  // bit 8, 3 at pi(294) bit 0, and 7 at pi(525) bit 24. The cases take both ends and one in
  // between.
  for (const Case c : {Case{0, pi(291), 8}, Case{3, pi(294), 0}, Case{7, pi(525), 24}}) {
    EmulatedDevice d;
    EXPECT_EQ(ddr_pi_mode_register_write(d.dev(), c.cs, 13, 0xAB), 0);
    EXPECT_EQ(bits_of(d.chip->peek(c.reg), c.shift, 8), 0xABu) << c.cs;
    const uint32_t request = d.chip->peek(pi(107));
    EXPECT_EQ(bits_of(request, 8, 8), c.cs);
    EXPECT_EQ(bits_of(request, 0, 8), 13u);
    // Bits 23 and 25 go with the request. For chip select 3 and register 13 the checked parts add
    // up to 0x02800000 + 0x300 + 0x0D = 0x0280030D.
    EXPECT_EQ(request & ((1u << 23) | (1u << 25)), (1u << 23) | (1u << 25));
  }
  EmulatedDevice d;
  ddr_pi_mode_register_write(d.dev(), 8, 13, 0xAB);  // no data byte for chip select 8
  // A fresh device holds zero in all five data registers, so a 0xAB put in the wrong place for
  // chip select 8 would be seen in one of them.
  for (uint32_t n : {291u, 292u, 293u, 294u, 525u}) EXPECT_EQ(d.chip->peek(pi(n)), 0u);
}

TEST(DdrModeRegister, DeviceInfoFromTheScriptedModeRegisters) {
  ScopedVirtualClock clock(10000ms, 1ms);
  EmulatedDevice d;
  // The last value packs two fields: 2 in bits 6-7 and 9 in bits 2-5, together 0x80 + 0x24 = 0xA4.
  // The info must come back with io_width 2 and density 9.
  d.chip->ddr().set_mode_registers(0xFF, 0x12, 0x34, (2u << 6) | (0x9u << 2));
  DdrDeviceInfo info{};
  EXPECT_EQ(ddr_read_device_info(d.dev(), &info), 0);
  EXPECT_EQ(info.manufacturer, 0xFFu);
  EXPECT_EQ(info.revision1, 0x12u);
  EXPECT_EQ(info.revision2, 0x34u);
  EXPECT_EQ(info.density, 0x9u);
  EXPECT_EQ(info.io_width, 2u);
  EXPECT_EQ(bits_of(d.chip->peek(ctl(186)), 8, 8), 8u);  // MR8 last
  // One 5000 ms sleep for each of the four mode registers read, 20 seconds of virtual time in all.
  EXPECT_EQ(clock.clock().slept(), 4 * 5000ms);

  uint32_t first = 1;
  // Register 6 gives 0x12, the value that came back as revision1 above. This time chip select 1 is
  // asked for, and it must show up in bits 16-23 of the request.
  EXPECT_EQ(ddr_mode_register_read2(d.dev(), 1, 6, &first), 0x12u);
  EXPECT_EQ(bits_of(d.chip->peek(ctl(186)), 16, 8), 1u);
  EXPECT_EQ(ddr_mode_register_write(d.dev(), 0, 13, 0x5A), 0);
  // The data byte is written twice, once in each half of the low 16 bits, so 0x5A becomes 0x5A5A.
  EXPECT_EQ(bits_of(d.chip->peek(ctl(208)), 0, 16), 0x5A5Au);
  // The mask keeps bits 23 and 25 and the low 16 bits. What remains is the two request bits plus
  // register 13 (0x0D), with chip select 0 in bits 8-15.
  EXPECT_EQ(d.chip->peek(ctl(185)) & 0x280FFFFu, 0x280000Du);
}

TEST(DdrModeRegister, NeverCompletedIsBounded) {
  ScopedVirtualClock clock;
  EmulatedDevice d;
  d.chip->ddr().set_mode_register_never(true);
  ScopedNoLogLimits expect_errors;
  LogCapture logs;
  EXPECT_EQ(ddr_mode_register_write(d.dev(), 0, 13, 1), -2);
  // Taken right after the write, so the number of looks belongs to that one call; the wait gives
  // up after exactly this many.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, ctl(351)), DDR_MODE_REGISTER_WAIT_LOOKS);
  // A stale value is planted in ctl(189) so that the zeros expected below prove something: a read
  // that timed out must not hand on what a data register happens to hold.
  d.chip->poke(ctl(189), 0x77);
  // Starts at 1 so that the 0 expected afterwards shows the output is written on a time-out too.
  uint32_t first = 1;
  EXPECT_EQ(ddr_mode_register_read2(d.dev(), 0, 5, &first), 0u);
  EXPECT_EQ(first, 0u);
  EXPECT_NE(logs.text().find("mode-register read not completed"), std::string::npos);
}

TEST(DdrWaits, ZeroCountsReadNothingAndCountsAreKept) {
  EmulatedDevice d;
  d.chip->clear_log();
  // A count of 0 is a time-out without a single register access. The codes tell the waits apart:
  // 11 for the controller and 10 for dfi_init_complete, the same two that the device-table
  // bring-up passes on.
  EXPECT_EQ(ddr_wait_ctl_init(d.dev(), 0), 11);
  EXPECT_EQ(ddr_wait_dfi_init_bounded(d.dev(), 1, 0), 10);
  EXPECT_TRUE(no_access(*d.chip));
  // Nothing has started the controller, so all five looks are used up. The read count is exactly 5
  // because the zero-count call before it added none.
  EXPECT_EQ(ddr_wait_ctl_init(d.dev(), 5), 11);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, ctl(350)), 5u);
  d.chip->poke(ctl(350), 1u << 25);
  // One look is enough once bit 25 is set, so the bit is tested before the count runs out.
  EXPECT_EQ(ddr_wait_ctl_init(d.dev(), 1), 0);
  EXPECT_EQ(ddr_wait_dfi_init_bounded(d.dev(), 1, 3), 10);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, 0x10018088), 3u);
  // The value 2 is bit 1, dfi_init_complete in this wrapper register.
  d.chip->poke(0x10018088, 2);
  EXPECT_EQ(ddr_wait_dfi_init_bounded(d.dev(), 1, 1), 0);
}

TEST(DdrFreqChange, ClockSourceByTargetAndCodeWithTheHandshake) {
  struct Case {
    uint32_t target;
    uint32_t code;
    uint32_t field;  // 7: unchanged
  };
  // The field depends on target and code together: code 12 gives 8 for target 1 and 12 for target
  // 2, while code 31 gives 8 for target 2. Code 14 and target 3 pick no clock here; the call still
  // returns 0 and finishes the handshake.
  const Case cases[] = {{1, 12, FIELD_8}, {2, 12, FIELD_12}, {2, 14, 7}, {3, 1, 7},
                        {1, 3, FIELD_17}, {2, 31, FIELD_8}, {1, 23, FIELD_12}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    // All three clock bits set, a value outside the FIELD constants, so a case expecting 7 passes
    // just when the field was left alone.
    d.chip->poke(CLOCK_SOURCE, 7);
    EXPECT_EQ(ddr_freq_change(d.dev(), c.target, c.code, 100), 0) << c.target << "," << c.code;
    EXPECT_EQ(d.chip->peek(CLOCK_SOURCE) & 7u, c.field) << c.target << "," << c.code;
    EXPECT_EQ(d.chip->peek(0x10018004), c.target);
    // After a full handshake both the request at 0x10018000 and the acknowledge in bit 0 of
    // 0x1001800C are back at 0. The next test shows which of them stays up on a time-out.
    EXPECT_EQ(d.chip->peek(0x10018000), 0u);
    EXPECT_EQ(d.chip->peek(0x1001800C) & 1u, 0u);
    // Two writes of the same value, whatever the target, so neither the target nor the code goes
    // into this register.
    EXPECT_EQ(writes_to(*d.chip, 0x10018008), (std::vector<uint32_t>{4, 4}));
    EXPECT_EQ(bits_of(d.chip->peek(ctl(221)), 24, 1), 1u);
    EXPECT_EQ(d.chip->peek(ctl(222)) & 0x101u, 0x101u);
  }
}

TEST(DdrFreqChange, CountOneLooksOnceAndLeavesTheRequestSet) {
  EmulatedDevice d;
  d.chip->ddr().set_handshake_ready_never(true);
  // Bit 4, the ready bit, would come at the second read. With a count of 1 the wait stops after
  // the first, so the call times out although the answer was one look away.
  d.chip->script_reads(WRAP_84, {0x0, 0x10});
  EXPECT_EQ(ddr_freq_change(d.dev(), 1, 1, 1), -2);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, WRAP_84), 1u);
  EXPECT_EQ(d.chip->peek(0x10018000), 1u);

  EmulatedDevice e;
  // Here ready comes but done does not, so the call gets one stage further than above: the
  // acknowledge is already set when the wait gives up.
  e.chip->ddr().set_handshake_done_never(true);
  EXPECT_EQ(ddr_freq_change(e.dev(), 1, 1, 50), -2);
  EXPECT_EQ(e.chip->peek(0x1001800C) & 1u, 1u);  // acknowledge left set
}

TEST(DdrBist, LoopsAndSingleRunsJudgeThePassBitsAndErrors) {
  // The first three value pairs feed the emulated engines; the last four numbers are the results
  // expected from the single runs and from the loops.
  struct Case {
    const char* what;
    bool ctl_done, ctl_pass;
    uint32_t ctl_errors;
    bool pi_done, pi_pass;
    uint32_t pi_errors;
    int32_t ctl_once, pi_once, ctl_loop, pi_loop;
  };
  // A single run goes by the done and pass bits, so three errors with pass set still give 0. A
  // loop counts errors as failure too: the second case turns into 256 for the controller and 512
  // for the PI.
  const Case cases[] = {
      {"all pass", true, true, 0, true, true, 0, 0, 0, 0, 0},
      {"pass with 3 errors", true, true, 3, true, true, 3, 0, 0, 256, 512},
      {"fail", true, false, 0, true, false, 0, -1, -1, 256, 512},
      {"never done", false, true, 0, false, true, 0, -1, -1, 256, 512},
  };
  ScopedNoLogLimits expect_errors;
  for (const auto& c : cases) {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    d.chip->ddr().set_ctl_bist(c.ctl_done, c.ctl_pass, c.ctl_errors);
    d.chip->ddr().set_pi_bist(c.pi_done, c.pi_pass, c.pi_errors);
    EXPECT_EQ(ddr_ctl_bist_once(d.dev()), c.ctl_once) << c.what;
    EXPECT_EQ(ddr_pi_bist_once(d.dev()), c.pi_once) << c.what;
    // Two rounds that both fail still give 256, not 2 * 256 = 512, which would read as a PI
    // failure. The codes are flags, one for each engine, and do not add up over rounds.
    EXPECT_EQ(ddr_ctl_bist_loop(d.dev(), 2, 0), c.ctl_loop) << c.what;
    EXPECT_EQ(ddr_pi_bist_loop(d.dev(), 2, 0), c.pi_loop) << c.what;
    // Engines left stopped.
    EXPECT_EQ(d.chip->peek(ctl(225)) & (1u << 8), 0u) << c.what;
    EXPECT_EQ(d.chip->peek(pi(466)) & (1u << 8), 0u) << c.what;
  }
}

TEST(DdrBist, RunArgumentsCountZeroAndTheHalfDatapathMask) {
  {
    EmulatedDevice d;
    d.chip->clear_log();
    // A count of 0 means different things to the two loops. The PI loop touches no register; the
    // controller loop still clears ctl(163) but does not start a run, which the missing writes to
    // ctl(225) show.
    EXPECT_EQ(ddr_pi_bist_loop(d.dev(), 0, 1), 0);
    EXPECT_TRUE(no_access(*d.chip));
    d.chip->poke(ctl(163), 0x0F000000);
    EXPECT_EQ(ddr_ctl_bist_loop(d.dev(), 0, 1), 0);
    EXPECT_EQ(d.chip->peek(ctl(163)), 0u);
    EXPECT_EQ(d.chip->count(AccessKind::reg_write, ctl(225)), 0u);
  }
  for (const uint32_t half : {0u, 1u}) {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    // With half set, the second and fourth mask words are all ones and the first and third stay 0;
    // with half clear, all four are 0. Both engines get the same pattern.
    const uint32_t m = half ? 0xFFFFFFFFu : 0;
    EXPECT_EQ(ddr_ctl_bist_loop(d.dev(), 1, half), 0);
    EXPECT_EQ(ddr_pi_bist_loop(d.dev(), 1, half), 0);
    const std::vector<uint32_t> mask{0, m, 0, m};
    EXPECT_EQ((std::vector<uint32_t>{d.chip->peek(ctl(229)), d.chip->peek(ctl(230)), d.chip->peek(ctl(231)),
                                     d.chip->peek(ctl(232))}),
              mask);
    EXPECT_EQ((std::vector<uint32_t>{d.chip->peek(pi(470)), d.chip->peek(pi(471)), d.chip->peek(pi(472)),
                                     d.chip->peek(pi(473))}),
              mask);
    // The system's arguments: space 29, check 1, stop 1; PI h 9 and l 1.
    EXPECT_EQ(bits_of(d.chip->peek(ctl(225)), 24, 6), 29u);
    EXPECT_EQ(d.chip->peek(ctl(226)) & 1u, 1u);
    EXPECT_EQ(bits_of(d.chip->peek(ctl(242)), 8, 12), 1u);
    // The mask 0x101FF also covers bit 16, so the expected 0x1D + 0x100 = 0x11D requires that bit
    // to be clear.
    EXPECT_EQ(d.chip->peek(pi(467)) & 0x101FFu, 29u | 1u << 8);
    EXPECT_EQ(bits_of(d.chip->peek(pi(503)), 0, 8), 9u);
    EXPECT_EQ(bits_of(d.chip->peek(pi(474)), 16, 12), 1u);
  }
}

TEST(DdrDataCheck, CorruptedWordFailsTheCheckAfterAFrequencyChange) {
  {
    EmulatedDevice d;
    EXPECT_EQ(ddr_freq_change_and_check(d.dev(), 0, 1, 1, 0), 0);
    // 0x80000FFC is the last 32-bit word below 0x80001000, so one write there shows that the check
    // filled its block to the end, and did so once.
    EXPECT_EQ(d.chip->count(AccessKind::buf_write, 0x80000FFC), 1u);
  }
  EmulatedDevice d;
  // The corruption stays in force for both calls below: the first counts one bad word, the second
  // turns a mismatch into -1 rather than returning the count.
  d.chip->ddr().corrupt_word(0x80000400, 0x100);
  EXPECT_EQ(ddr_data_check_mismatches(d.dev()), 1u);
  EXPECT_EQ(ddr_freq_change_and_check(d.dev(), 1, 1, 1, 0), -1);
  EXPECT_EQ(d.chip->peek(CLOCK_SOURCE) & 7u, FIELD_8);  // the change ran first
}

TEST(DdrRank, ParametersAndSetupFromThePiFields) {
  EmulatedDevice d;
  // Bit 24 is set beforehand so that the clear bit expected below comes from the call and not from
  // a fresh device.
  d.chip->poke(ctl(221), 1u << 24);
  ddr_ctl_set_rank_params(d.dev(), 8, 0, 0, 1, 1, 6);
  EXPECT_EQ(d.chip->peek(ctl(221)) & (1u << 24), 0u);
  EXPECT_EQ(d.chip->peek(ctl(222)) & 0x101u, 0x101u);
  // The 8 lands in both bytes of the upper half, hence 0x0808.
  EXPECT_EQ(bits_of(d.chip->peek(ctl(216)), 16, 16), 0x0808u);
  // The mask takes bits 0, 8 and 24: the first two must be set and the last clear.
  EXPECT_EQ(d.chip->peek(ctl(223)) & 0x1000101u, 0x101u);

  struct Case {
    uint32_t pi12, pi13, a;
  };
  // b & 7 = 1 (odd), shift 0: n 1 -> 8; b & 7 = 3 (even), n 3 > 1 -> 8; b & 7 = 7 (odd), n 7 -> 200.
  for (const Case c : {Case{0, 1, 8}, Case{0, 3, 8}, Case{0, 7, 200}, Case{2u << 8, 7, 8}}) {
    EmulatedDevice e;
    e.chip->poke(pi(12), c.pi12);
    e.chip->poke(pi(13), c.pi13);
    ddr_pi_rank_setup(e.dev());
    EXPECT_EQ(bits_of(e.chip->peek(ctl(216)), 16, 8), c.a) << c.pi12 << "," << c.pi13;
  }
}

TEST(DdrAddrDelays, RoundTripLeavesTheRegistersUnchanged) {
  EmulatedDevice d;
  const uint32_t regs_[12] = {2089, 2090, 2091, 2092, 2093, 2094, 2345, 2346, 2347, 2348, 2349, 2350};
  // The product wraps at 32 bits and gives each register its own pattern, with bits set outside
  // the delay fields too. A write-back that disturbed neighbouring bits or swapped two registers
  // would break the comparison at the end.
  for (uint32_t k = 0; k < 12; ++k) d.chip->poke(phy(regs_[k]), 0x9E3779B9u * (k + 1));
  uint32_t words[12];
  ddr_phy_read_addr_delays(d.dev(), words);
  // Unpacking works in place on the words just read and has to come before the write, which takes
  // plain 10-bit values. The fields sit at different positions: word 0 is 0x237 from bit 16 of the
  // first register, word 1 is 0x2F3 from bit 8 of the second.
  ddr_phy_unpack_addr_delays(words);
  EXPECT_EQ(words[0], (0x9E3779B9u >> 16) & 0x3FFu);
  EXPECT_EQ(words[1], ((0x9E3779B9u * 2) >> 8) & 0x3FFu);
  ddr_phy_write_addr_delays(d.dev(), words);
  for (uint32_t k = 0; k < 12; ++k) EXPECT_EQ(d.chip->peek(phy(regs_[k])), 0x9E3779B9u * (k + 1)) << regs_[k];
}

TEST(DdrCommand, KindsUnknownCodesAndTheBoundedDfiWait) {
  {
    EmulatedDevice d;
    d.chip->clear_log();
    // An argument out of range and an unknown code give the same -1, and neither writes a
    // register, so a rejected command leaves the chip as it was.
    EXPECT_EQ(ddr_command(d.dev(), 0xFAB0027, 3), -1);
    EXPECT_EQ(ddr_command(d.dev(), 0xFAB0099, 0), -1);
    EXPECT_TRUE(writes_are(*d.chip, {}));
    EXPECT_EQ(ddr_command(d.dev(), 0xFAB0027, 2), 0);
    EXPECT_EQ(bits_of(d.chip->peek(pi(12)), 8, 5), 2u);
    EXPECT_EQ(bits_of(d.chip->peek(ctl(175)), 0, 2), 2u);
    EXPECT_EQ(d.chip->peek(pi(13)), 7u);
    EXPECT_EQ(d.chip->peek(pi(440)) & 1u, 1u);
    // The argument 1 comes out as 3 in the two-bit field, so it is not copied there as a plain
    // number.
    EXPECT_EQ(ddr_command(d.dev(), 0xFAB0026, 1), 0);
    EXPECT_EQ(bits_of(d.chip->peek(ctl(325)), 24, 2), 3u);
  }
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    d.chip->car().set_pll_never_lock(true);
    EXPECT_EQ(ddr_command(d.dev(), 0xFAB0001, 2), -1);
  }
  ScopedNoLogLimits expect_errors;
  ScopedVirtualClock clock;
  EmulatedDevice d;
  EXPECT_EQ(ddr_command(d.dev(), 0xFAB0011, 1), -2);  // never started: dfi_init_complete never comes
  EXPECT_EQ(clock.clock().slept(), DDR_DFI_INIT_WAIT_LOOKS * 500ms);
  // With bit 1 set by hand the same command now succeeds on the same device, so the earlier
  // time-out leaves nothing that blocks a retry.
  d.chip->poke(0x10018088, 2);
  EXPECT_EQ(ddr_command(d.dev(), 0xFAB0011, 1), 0);
}

TEST(DdrDeviceTable, BringUpWithoutAPresetAndItsTimeOuts) {
  // The first word counts the entries, then come pairs of offset and value. Offsets are bytes from
  // 0x10010000: 4 * 100 = 0x190 is ctl(100), and 0x2000 + 4 * 300 = 0x24B0 is pi(300).
  const std::vector<uint32_t> table{2, 4 * 100, 0x1234ABCD, 0x2000 + 4 * 300, 0xCAFE};
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    d.chip->ddr().preload_table(0x81000000, table);
    EXPECT_EQ(ddr_init_from_device_table(d.dev(), 0x81000000, 7, 0, 1, 1, 1, 1, 0, 0, 0, 100), 0);
    EXPECT_EQ(d.chip->peek(ctl(100)), 0x1234ABCDu);
    EXPECT_EQ(d.chip->peek(pi(300)), 0xCAFEu);
    EXPECT_EQ(d.chip->count(AccessKind::reg_write, pi(94)), 0u);  // no board preset
    EXPECT_EQ(bits_of(d.chip->peek(phy(2624)), 0, 13), 103u);      // trained after the training preset
    EXPECT_EQ(bits_of(d.chip->peek(pi(60)), 24, 8), 0x55u);        // single rank
    EXPECT_EQ(d.chip->peek(ctl(326)) & 1u, 0u);
  }
  struct Case {
    const char* what;
    int knob;
    uint32_t half_dp;
    int32_t rc;
  };
  // The waits pass on their own codes, 10 and 11. When both self-tests fail the flags are
  // combined, 256 + 512 = 768.
  const Case cases[] = {{"dfi never", 1, 0, 10}, {"controller never", 2, 0, 11}, {"both BISTs fail", 3, 1, 768}};
  for (const auto& c : cases) {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    d.chip->ddr().preload_table(0x81000000, table);
    if (c.knob == 1) d.chip->ddr().set_dfi_init_never(true);
    if (c.knob == 2) d.chip->ddr().set_ctl_init_never(true);
    if (c.knob == 3) {
      d.chip->ddr().set_ctl_bist(true, false, 0);
      // The PI engine reports pass but two errors, while the controller engine clears its pass
      // bit, so both ways of failing go into the 768.
      d.chip->ddr().set_pi_bist(true, true, 2);
    }
    EXPECT_EQ(ddr_init_from_device_table(d.dev(), 0x81000000, 2, c.half_dp, 1, 0, 0, 1, 0, 0, 0, 100), c.rc)
        << c.what;
    // Bit 0 of ctl(326) follows the half_dp argument, and it is already in place when the bring-up
    // ends with an error.
    EXPECT_EQ(d.chip->peek(ctl(326)) & 1u, c.half_dp) << c.what;
  }
}

}  // namespace

namespace {

TEST(DdrFullStart, StartsWaitsAndGivesUpBounded) {
  ScopedNoLogLimits expect_errors;
  {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    d.chip->clear_log();
    EXPECT_EQ(ddr_full_start(d.dev()), 0);
    EXPECT_EQ(d.chip->peek(pi(0)) & 1u, 1u);
    EXPECT_EQ(d.chip->peek(ctl(0)) & 1u, 1u);
    // The initialisation is running at the first look at each of its two bits.
    EXPECT_EQ(clock.clock().slept(), 100ms + 500ms + 50ms);
    EXPECT_EQ(d.chip->count(AccessKind::reg_read, phy(2627)), 1u);
    EXPECT_EQ(d.chip->count(AccessKind::reg_read, phy(52 + 7 * 256)), 1u);
  }
  // The two waits run in a fixed order, which the slept time shows. Without dfi_init_complete no
  // 50 ms step is ever taken; with only the controller missing, the first wait costs its usual 500
  // ms and the second runs to its limit.
  for (const bool dfi_never : {true, false}) {
    ScopedVirtualClock clock;
    EmulatedDevice d;
    if (dfi_never) {
      d.chip->ddr().set_dfi_init_never(true);
    } else {
      d.chip->ddr().set_ctl_init_never(true);
    }
    // Both time-outs end in the same -2 here, unlike the device-table bring-up, which tells them
    // apart.
    EXPECT_EQ(ddr_full_start(d.dev()), -2) << dfi_never;
    EXPECT_EQ(clock.clock().slept(), dfi_never ? 100ms + DDR_DFI_INIT_WAIT_LOOKS * 500ms
                                               : 100ms + 500ms + DDR_CTL_INIT_WAIT_LOOKS * 50ms)
        << dfi_never;
  }
}

}  // namespace

namespace {

TEST(DdrFullPreset, ChainLeavesItsValuesAndStarts) {
  ScopedVirtualClock clock;
  EmulatedDevice d;
  // Bits 24-27 are set first, so the zero expected below shows that the preset clears them.
  d.chip->poke(ctl(163), 0x0F000000);
  EXPECT_EQ(ddr_full_preset(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(phy(2625)), 0x8000u);
  EXPECT_EQ(d.chip->peek(phy(2686)), 0x0003BFCCu);
  EXPECT_EQ(d.chip->peek(phy(2693)), 0x4011u);
  EXPECT_EQ(d.chip->peek(phy(2703)), 0x0089FF00u);
  EXPECT_EQ(bits_of(d.chip->peek(phy(2610)), 0, 18), 0x24410u);
  // The index is a register plus a multiple of 256. The checks pick blocks 0, 3, 5 and 7, so a
  // preset that stopped before the last block would show.
  EXPECT_EQ(bits_of(d.chip->peek(phy(80 + 3 * 256)), 8, 16), 0xCCCCu);
  EXPECT_EQ(bits_of(d.chip->peek(phy(97 + 7 * 256)), 16, 12), 1958u);
  EXPECT_EQ(bits_of(d.chip->peek(phy(2669)), 0, 12), 1958u);
  EXPECT_EQ(bits_of(d.chip->peek(phy(31 + 5 * 256)), 16, 6), 8u);
  EXPECT_EQ(bits_of(d.chip->peek(phy(81)), 24, 7), 64u);
  EXPECT_EQ(bits_of(d.chip->peek(phy(82 + 7 * 256)), 0, 7), 86u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(355)), 24, 8), 0x26u);  // MR11
  EXPECT_EQ(bits_of(d.chip->peek(pi(563)), 0, 8), 0x3Eu);   // MR22
  EXPECT_EQ(bits_of(d.chip->peek(pi(561)), 16, 8), 0x31u);  // MR3
  EXPECT_EQ(bits_of(d.chip->peek(pi(189)), 0, 7), 16u);     // CA VREF start
  EXPECT_EQ(bits_of(d.chip->peek(pi(209)), 24, 7), 79u);    // DQ VREF stop
  EXPECT_EQ(d.chip->peek(pi(13)), 5u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(12)), 8, 5), 2u);
  EXPECT_EQ(bits_of(d.chip->peek(pi(82)), 8, 3), 7u);
  EXPECT_EQ(bits_of(d.chip->peek(ctl(335)), 17, 1), 1u);
  EXPECT_EQ(bits_of(d.chip->peek(ctl(163)), 24, 4), 0u);
  EXPECT_EQ(d.chip->peek(pi(4)) & 1u, 1u);
  // Starting once more on the preset values must succeed, so the preset leaves a configuration
  // that the start sequence can complete on.
  EXPECT_EQ(ddr_full_start(d.dev()), 0);
}

}  // namespace
