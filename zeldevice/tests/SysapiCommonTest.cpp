// Conventions shared by the chip system interface: the poll's read counts,
// the address windows, composite results, and refused indices that never
// reach the chip.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Proc.hpp"
#include "sysapi/SysapiCommon.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tvx::wox::emulator;

// Calls the polling, address-window and register functions and compares each return code, and for
// the device calls the chip's access log, with hand-written expectations. Three tables of cases
// feed parameterised tests, where a row supplies the arguments and the expected result and its
// name becomes the test's name. Tests that need a device build their own EmulatedDevice, so access
// counts start from zero and nothing carries over between cases. Register values are poked or
// scripted before the call under test, because the call reads them at once.
constexpr uint64_t REG = 0x10007048;

// A count of N, zero or more, allows N + 1 reads, since the first read happens before any retry is
// counted. -1 lifts that limit, and -2 is refused outright. The expected rc is 0 for a match, -2
// when the reads run out and -3 for a refused count.
struct PollCase {
  const char* name;
  int32_t count;
  uint32_t mismatching_reads;  // reads before the register matches; ~0u: never
  int32_t rc;
  size_t reads;
};

// In the fourth row two scripted mismatches are followed by a matching third read, so 3 reads are
// logged although 6 were allowed. The last row does the same without a limit: 40 mismatches and
// the match give 41.
const PollCase POLLS[] = {
    {"count_0_reads_once", 0, ~0u, -2, 1},
    {"count_5_reads_six_times", 5, ~0u, -2, 6},
    {"count_minus_2_is_refused_without_a_read", -2, ~0u, -3, 0},
    {"count_5_returns_at_the_match", 5, 2, 0, 3},
    {"no_limit_returns_at_the_match", -1, 40, 0, 41},
};

class Poll : public ::testing::TestWithParam<PollCase> {};

// The poll looks at bit 0 alone: 0x4 has it clear and mismatches, 0x5 has it set and matches.
// Scripted values are served first, and after them the register reads as the poked 0x5.
TEST_P(Poll, ReadCounts) {
  const auto& c = GetParam();
  ScopedVirtualClock scoped;
  EmulatedDevice d;
  d.chip->poke(REG, 0x5);
  // The marker ~0u must be handled apart from the numeric cases. Used as a length it would ask for
  // a vector of over four billion words, so a register that never matches is simply poked with
  // 0x4.
  if (c.mismatching_reads == ~0u) {
    d.chip->poke(REG, 0x4);
  } else {
    d.chip->script_reads(REG, std::vector<uint32_t>(c.mismatching_reads, 0x4));
  }
  EXPECT_EQ(sysapi_poll_reg(d.dev(), REG, 0x1, 0x1, c.count), c.rc);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, REG), c.reads);
}

// The last argument turns a row's name into the test suffix, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sysapi, Poll, ::testing::ValuesIn(POLLS), [](const auto& info) { return info.param.name; });

// REG is not poked here, so the expected time-out also relies on an untouched register reading
// with bit 0 clear. The virtual clock gets a 100 ms ceiling and moves 1 ms per reading, which lets
// the wait run out without real time passing.
TEST(SysapiPoll, NoLimitEndsAtTheWaitCeiling) {
  ScopedVirtualClock scoped(100ms, 1ms);
  EmulatedDevice d;
  const auto start = scoped.clock().peek();
  EXPECT_EQ(sysapi_poll_reg(d.dev(), REG, 0x1, 0x1, SYSAPI_POLL_NO_LIMIT), -2);
  EXPECT_GE(scoped.clock().peek() - start, 100ms);
  // One clock reading per failed read, 1 ms each.
  const size_t reads = d.chip->count(AccessKind::reg_read, REG);
  // 100 ms at 1 ms per failed read gives about 100 reads. The margin of 10 either way leaves room
  // for clock readings that have no register read beside them, such as the one that starts the
  // deadline.
  EXPECT_GE(reads, 90u);
  EXPECT_LE(reads, 110u);
}

// Any value ANDed with 0 equals 0, so even 0xFFFF matches at once. No virtual clock is needed
// because nothing waits.
TEST(SysapiPoll, MaskZeroSucceedsOnTheFirstRead) {
  EmulatedDevice d;
  d.chip->poke(REG, 0xFFFF);
  EXPECT_EQ(sysapi_poll_reg(d.dev(), REG, 0, 0, 5), 0);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, REG), 1u);
}

// The window functions take a bare address and no handle, so these cases run without an emulated
// device.
struct WindowCase {
  const char* name;
  int32_t (*fn)(uint64_t);
  uint64_t addr;
  int32_t rc;
};

// Each window is tested at its first and last address and one byte outside both. The SRAM rows at
// 0x116FFFFF and 0x11700000 are neighbours and show that the two parts join without a gap. The DDR
// end needs full 64-bit compares: cut to 32 bits, 0x47FFFFFFF would become 0x7FFFFFFF and fall
// outside, while 0x480000000 would become 0x80000000 and fall inside.
const WindowCase WINDOWS[] = {
    {"sram_below", sysapi_in_sram_window, 0x10FFFFFF, -1},
    {"sram_first", sysapi_in_sram_window, 0x11000000, 0},
    {"sram_end_of_first_part", sysapi_in_sram_window, 0x116FFFFF, 0},
    {"sram_second_part", sysapi_in_sram_window, 0x11700000, 0},
    {"sram_last", sysapi_in_sram_window, 0x117FFFFF, 0},
    {"sram_above", sysapi_in_sram_window, 0x11800000, -1},
    {"l2_below", sysapi_in_l2_window, 0x11FFFFFF, -1},
    {"l2_first", sysapi_in_l2_window, 0x12000000, 0},
    {"l2_last", sysapi_in_l2_window, 0x127FFFFF, 0},
    {"l2_above", sysapi_in_l2_window, 0x12800000, -1},
    {"ddr_below", sysapi_in_ddr_window, 0x7FFFFFFF, -1},
    {"ddr_first", sysapi_in_ddr_window, 0x80000000, 0},
    {"ddr_last", sysapi_in_ddr_window, 0x47FFFFFFF, 0},
    {"ddr_above", sysapi_in_ddr_window, 0x480000000, -1},
};

class Window : public ::testing::TestWithParam<WindowCase> {};

TEST_P(Window, BothEnds) { EXPECT_EQ(GetParam().fn(GetParam().addr), GetParam().rc); }

INSTANTIATE_TEST_SUITE_P(Sysapi, Window, ::testing::ValuesIn(WINDOWS), [](const auto& info) { return info.param.name; });

TEST(SysapiComposite, RefusedAndTimedOutStepsGiveMinusOne) {
  // In two's complement -3 ends in binary 01 and -2 in 10, with all higher bits set in both, so
  // their OR is all ones, which is -1. ORing with 0 leaves a single failure code as it was.
  static_assert((SYSAPI_BAD_ARG | SYSAPI_TIMEOUT) == SYSAPI_FAIL);
  EmulatedDevice d;
  // Domain 3 never acknowledges its release (-2), and request domain 15 does not exist (-3).
  d.chip->script_reads(0x10006038, {0x8});
  // The value -1 tells the combined result from that of either step: the time-out alone would give
  // -2 and the refused domain alone -3.
  EXPECT_EQ(car_domain_release(d.dev(), 3, 15, 0, 10, 1), -1);
}

// Wrapping each call in a std::function lets functions with different argument lists share one
// table. Output variables live inside the lambdas, as their contents don't matter for a refused
// call.
struct RefusedCase {
  const char* name;
  std::function<int32_t(zelio_handle)> call;
};

// The write_pll rows change one argument at a time from the same set (1, 1, 2, 239, 0, 1, 0, 0, 3,
// 15), so a refusal can be tied to that argument. A new row should keep this habit and leave its
// other arguments acceptable.
const RefusedCase REFUSED[] = {
    {"reset_bit_71", [](zelio_handle h) { return car_set_reset(h, 71, 1); }},
    {"reset_value_2", [](zelio_handle h) { return car_set_reset(h, 3, 2); }},
    {"get_reset_bit_71", [](zelio_handle h) { uint32_t v; return car_get_reset(h, &v, 71); }},
    {"clock_enable_bit_70", [](zelio_handle h) { return car_set_clock_enable(h, 70, 1); }},
    {"clock_enable_word_3", [](zelio_handle h) { return car_write_clock_enable_word(h, 3, 0); }},
    {"aux_control_bit_70", [](zelio_handle h) { return car_set_aux_control(h, 70, 1); }},
    {"domain_hold_15", [](zelio_handle h) { return car_set_domain_hold(h, 15, 1); }},
    {"domain_gate_value_2", [](zelio_handle h) { return car_set_domain_gate(h, 0, 2); }},
    {"get_domain_hold_15", [](zelio_handle h) { return car_get_domain_hold(h, 15); }},
    {"domain_request_15", [](zelio_handle h) { return car_domain_request_on(h, 15); }},
    {"strap_bit_9", [](zelio_handle h) { uint32_t v; return car_get_strap_bit(h, &v, 9); }},
    {"request_cycle_domain_15", [](zelio_handle h) { return car_domain_request_cycle(h, 15, 10); }},
    {"wait_ack_domain_15", [](zelio_handle h) { return car_wait_domain_ack(h, 15, 0, 10); }},
    {"poll_count_minus_2", [](zelio_handle h) { return car_wait_domain_ready(h, 4, -2); }},
    {"monitor_word_4", [](zelio_handle h) { return car_set_monitor_word(h, 4, 0); }},
    {"ctl_flag_9", [](zelio_handle h) { return car_set_ctl_flag(h, 9); }},
    {"write_pll_4", [](zelio_handle h) { return car_write_pll(h, 4, 1, 2, 239, 0, 1, 0, 0, 3, 15); }},
    {"write_pll_range_8", [](zelio_handle h) { return car_write_pll(h, 1, 8, 2, 239, 0, 1, 0, 0, 3, 15); }},
    {"write_pll_ref_64", [](zelio_handle h) { return car_write_pll(h, 1, 1, 64, 239, 0, 1, 0, 0, 3, 15); }},
    {"write_pll_fb_512", [](zelio_handle h) { return car_write_pll(h, 1, 1, 2, 512, 0, 1, 0, 0, 3, 15); }},
    {"write_pll_leg_16", [](zelio_handle h) { return car_write_pll(h, 1, 1, 2, 239, 0, 1, 16, 0, 3, 15); }},
    {"write_pll_exponent_8", [](zelio_handle h) { return car_write_pll(h, 1, 1, 2, 239, 0, 1, 0, 0, 8, 15); }},
    {"write_pll_mask_16", [](zelio_handle h) { return car_write_pll(h, 1, 1, 2, 239, 0, 1, 0, 0, 3, 16); }},
    {"setup_pll_unreachable", [](zelio_handle h) { return car_setup_pll(h, 1, 550, 275, 550, 500, 15); }},
    {"setup_pll_exponent_12", [](zelio_handle h) { return car_setup_pll(h, 1, 1, 1, 1, 1, 15); }},
    {"setup_pll_zero_leg", [](zelio_handle h) { return car_setup_pll(h, 1, 500, 0, 500, 500, 15); }},
    {"pll_bypass_leg_4", [](zelio_handle h) { return car_set_pll_leg_bypass(h, 1, 0, 4); }},
    {"pll_bypass_mask_16", [](zelio_handle h) { return car_set_pll_leg_bypass_mask(h, 0, 16, 15); }},
    {"pll_divider_leg_16", [](zelio_handle h) { return car_set_pll_divider(h, 0, 16, 1); }},
    {"pll_hold_pll_4", [](zelio_handle h) { return car_set_pll_hold(h, 4, 1); }},
    {"clock_freq_12", [](zelio_handle h) { uint32_t v; return car_get_clock_freq(h, 12, &v); }},
    {"pll_freqs_4", [](zelio_handle h) { uint32_t a, b, c, d; return car_get_pll_freqs(h, 4, &a, &b, &c, &d); }},
    {"proc_assert_reset_13", [](zelio_handle h) { return proc_assert_reset(h, 13); }},
    {"proc_set_clock_flag_2", [](zelio_handle h) { return proc_set_clock(h, 0, 2); }},
    {"proc_domain_hold_12", [](zelio_handle h) { return proc_set_domain_hold(h, 12, 1); }},
    {"proc_reset_13", [](zelio_handle h) { return proc_reset(h, 13, 1); }},
    {"proc_stall_12", [](zelio_handle h) { return proc_stall(h, 12); }},
    {"proc_run_12", [](zelio_handle h) { return proc_run(h, 12); }},
    {"proc_start_address_12", [](zelio_handle h) { return proc_set_start_address(h, 12, 0x1000); }},
    {"mcp_stall_2", [](zelio_handle h) { return mcp_stall(h, 2); }},
    {"nnp_run_8", [](zelio_handle h) { return nnp_run(h, 8); }},
    {"vpu_stall_2", [](zelio_handle h) { return vpu_stall(h, 2); }},
    {"mcp_start_address_2", [](zelio_handle h) { return mcp_set_start_address(h, 0x1000, 2); }},
    {"nnp_start_address_8", [](zelio_handle h) { return nnp_set_start_address(h, 0x1000, 8); }},
    {"vpu_ctl_bit3_2", [](zelio_handle h) { return vpu_set_ctl_bit3(h, 2); }},
};

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// The return code alone would not show a call that reads a register before it checks its index.
// The log must therefore hold no access of any kind, reads included.
TEST_P(Refused, LeavesTheAccessLogEmpty) {
  EmulatedDevice d;
  EXPECT_EQ(GetParam().call(d.dev()), SYSAPI_BAD_ARG);
  EXPECT_TRUE(no_access(*d.chip));
}

INSTANTIATE_TEST_SUITE_P(Sysapi, Refused, ::testing::ValuesIn(REFUSED), [](const auto& info) { return info.param.name; });

}  // namespace
