// The DDR wrapper's services, controls and waits against the emulated
// wrapper: requests stay pending until acknowledged, the handshake bits and
// dfi_init_complete come as the hardware raises them, and each knob that
// keeps one away turns into a bounded -2.
#include <gtest/gtest.h>

#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/DdrCtl.hpp"
#include "sysapi/DdrFields.hpp"
#include "sysapi/DdrWrap.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tvx::wox::emulator;

// Lets the emulated wrapper raise requests and handshake bits and checks how the services answer
// them. A service reads the request from the status register at WRAP_84, sets the clock or PLL,
// raises its bit in WRAP_0C, waits for the request to drop and lowers the bit again. The tests
// follow this path through the order of writes, the number of status reads and the clock field.
// Knobs on the chip hold back one answer at a time, and the registers then show at which stage the
// call stopped. Bad arguments give -3.
constexpr uint64_t WRAP_00 = 0x10018000;
constexpr uint64_t WRAP_08 = 0x10018008;
constexpr uint64_t WRAP_0C = 0x1001800C;
constexpr uint64_t WRAP_10 = 0x10018010;
constexpr uint64_t WRAP_84 = 0x10018084;
constexpr uint64_t WRAP_88 = 0x10018088;
constexpr uint64_t CLOCK_SOURCE = 0x10006010;  // DDR clock in bits 0-2

constexpr uint64_t ctl(uint32_t n) { return 0x10010000ull + 4ull * n; }

// Clock-source field values for the source ids 4, 8, 12 and 17.
constexpr uint32_t FIELD_4 = 0, FIELD_8 = 1, FIELD_12 = 2, FIELD_17 = 4;

uint32_t ddr_clock_field(EmulatedDevice& d) { return d.chip->peek(CLOCK_SOURCE) & 7u; }

// Keeps the order and the repeats, so {0x2, 0x0} means that the acknowledge was raised and then
// lowered, with no other write to that register.
std::vector<uint32_t> writes_to(const EmulatedChip& chip, uint64_t addr) {
  std::vector<uint32_t> out;
  for (const auto& w : register_writes(chip)) {
    if (w.addr == addr) out.push_back(w.value);
  }
  return out;
}

// One row of the service table. The function pointer takes nothing but the device, so services
// with a further argument are wrapped in the small functions below.
struct FreqCase {
  const char* what;
  int32_t (*serve)(zelio_handle);
  uint32_t set;
  uint32_t field;
};

int32_t service_idx3(zelio_handle dev) { return ddr_freq_change_service_idx(dev, 3); }
int32_t service_idx1(zelio_handle dev) { return ddr_freq_change_service_idx(dev, 1); }
int32_t service_cfg21(zelio_handle dev) { return ddr_freq_change_service_cfg(dev, 21); }
int32_t service_cfg3(zelio_handle dev) { return ddr_freq_change_service_cfg(dev, 3); }

TEST(DdrFreqService, SelectsTheClockAndAcknowledges) {
  // The same set can lead to different clocks: set 2 gives 12 in the fixed service, 17 with index
  // 3 and 8 with index 1. Code 21 swaps the fixed order of sets 1 and 2, and code 3 gives 17 for
  // both.
  const FreqCase cases[] = {
      {"fixed, set 0", ddr_freq_change_service, 0, FIELD_4},
      {"fixed, set 1", ddr_freq_change_service, 1, FIELD_8},
      {"fixed, set 2", ddr_freq_change_service, 2, FIELD_12},
      {"index 3, set 2", service_idx3, 2, FIELD_17},
      {"index 1, set 2", service_idx1, 2, FIELD_8},
      {"index 3, set 1", service_idx3, 1, FIELD_12},
      {"code 21, set 1", service_cfg21, 1, FIELD_12},
      {"code 21, set 2", service_cfg21, 2, FIELD_8},
      {"code 3, set 1", service_cfg3, 1, FIELD_17},
      {"code 3, set 2", service_cfg3, 2, FIELD_17},
  };
  for (const auto& c : cases) {
    EmulatedDevice d;
    // FIELD_4 is 0, which a register that was never written could also hold. Starting from 7, a
    // value in no row, makes each row depend on a real write.
    d.chip->poke(CLOCK_SOURCE, 0x7);
    d.chip->ddr().request_freq_change(c.set);
    // Cleared after the request is raised, so the log holds just what the service does.
    d.chip->clear_log();
    ASSERT_EQ(c.serve(d.dev()), 0) << c.what;
    EXPECT_EQ(ddr_clock_field(d), c.field) << c.what;
    // Bit 1 acknowledges a frequency request; low-power requests use bit 0 instead. It has to be
    // lowered again once the request has dropped.
    EXPECT_EQ(writes_to(*d.chip, WRAP_0C), (std::vector<uint32_t>{0x2, 0x0})) << c.what;
    EXPECT_EQ(d.chip->peek(WRAP_84) & 0x4u, 0u) << c.what;
  }
}

TEST(DdrFreqService, NoRequestAndNoSelect) {
  EmulatedDevice d;
  d.chip->clear_log();
  EXPECT_EQ(ddr_freq_change_service(d.dev()), 0);
  EXPECT_EQ(d.chip->log().size(), 1u);  // one status read
  // An index of 4 is refused although no request is pending, so the argument is checked without
  // regard to the request.
  EXPECT_EQ(ddr_freq_change_service_idx(d.dev(), 4), -3);

  // An unknown code and a set beyond 2 select nothing but are still acknowledged.
  for (uint32_t set : {1u, 5u}) {
    EmulatedDevice e;
    e.chip->ddr().request_freq_change(set);
    e.chip->clear_log();
    // Two ways to select nothing: set 1 with the unknown code 44, and set 5 with the known code
    // 21. The result is 0 in both, so a caller cannot see from it that the clock stayed as it was.
    EXPECT_EQ(ddr_freq_change_service_cfg(e.dev(), set == 1 ? 44 : 21), 0);
    EXPECT_EQ(e.chip->count(AccessKind::reg_write, CLOCK_SOURCE), 0u);
    EXPECT_EQ(writes_to(*e.chip, WRAP_0C), (std::vector<uint32_t>{0x2, 0x0}));
  }
}

TEST(DdrFreqService, RequestNeverDroppedGivesTimeout) {
  EmulatedDevice d;
  d.chip->ddr().set_requests_never_drop(true);
  d.chip->ddr().request_freq_change(1);
  d.chip->clear_log();
  EXPECT_EQ(ddr_freq_change_service(d.dev()), -2);
  EXPECT_EQ(d.chip->peek(WRAP_0C), 0x2u);  // the acknowledge stays set
  // One read finds the request, and the rest are the polls that wait for it to drop.
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, WRAP_84), 1u + DDR_ACK_POLL_LIMIT);
}

TEST(DdrFreqService, BypassService) {
  {
    EmulatedDevice d;
    d.chip->ddr().request_freq_change(1);
    d.chip->clear_log();
    // Set 1 has no bypass setting. The call returns -3 before any acknowledge, so the request is
    // still pending afterwards and can be served another way.
    EXPECT_EQ(ddr_freq_change_service_bypass(d.dev(), 1, 2), -3);
    EXPECT_EQ(d.chip->count(AccessKind::reg_write, WRAP_0C), 0u);
    EXPECT_EQ(d.chip->peek(WRAP_84) & 0x4u, 0x4u);
  }
  EmulatedDevice d;
  // Set 0 turns the bypass on and set 2 turns it off. Both run on one device, so the cleared bit
  // below really was set before.
  d.chip->ddr().request_freq_change(0);
  EXPECT_EQ(ddr_freq_change_service_bypass(d.dev(), 1, 2), 0);
  EXPECT_EQ(d.chip->peek(0x1000600C) & (1u << 16), 1u << 16);  // PLL 1 control, leg 2 bypass
  d.chip->ddr().request_freq_change(2);
  EXPECT_EQ(ddr_freq_change_service_bypass(d.dev(), 1, 2), 0);
  EXPECT_EQ(d.chip->peek(0x1000600C) & (1u << 16), 0u);
  EXPECT_EQ(d.chip->peek(WRAP_0C), 0u);
}

TEST(DdrFreqService, PllServiceAndLockTimeout) {
  ScopedVirtualClock clock(100ms);
  {
    EmulatedDevice d;
    d.chip->ddr().request_freq_change(1);
    EXPECT_EQ(ddr_freq_change_service_pll(d.dev()), 0);
    EXPECT_EQ(ddr_clock_field(d), FIELD_8);
    uint32_t f0 = 0, f1 = 0, f2 = 0, f3 = 0;
    // A fatal check, because the frequencies compared next mean nothing if the call fails.
    ASSERT_EQ(car_get_pll_freqs(d.dev(), 2, &f0, &f1, &f2, &f3), 0);
    EXPECT_EQ(f0, 25u);  // legs 0 and 3 stay on the reference clock (leg mask 6)
    EXPECT_EQ(f1, 1200u);
    EXPECT_EQ(f2, 600u);
    EXPECT_EQ(d.chip->peek(WRAP_0C), 0u);
  }
  EmulatedDevice d;
  d.chip->car().set_pll_never_lock(true);
  d.chip->ddr().request_freq_change(0);
  d.chip->clear_log();
  // The PLL comes before the acknowledge: when it does not lock, the result is -1, nothing is
  // written to WRAP_0C and the request stays pending.
  EXPECT_EQ(ddr_freq_change_service_pll(d.dev()), -1);
  EXPECT_EQ(d.chip->count(AccessKind::reg_write, WRAP_0C), 0u);
  EXPECT_EQ(d.chip->peek(WRAP_84) & 0x4u, 0x4u);
}

TEST(DdrLpService, SleepsOnTheVirtualClock) {
  // One clock serves all three devices in this test, so the slept times below are running totals.
  ScopedVirtualClock clock;
  EmulatedDevice d;
  d.chip->ddr().request_low_power(1);
  d.chip->clear_log();
  EXPECT_EQ(ddr_lp_change_service(d.dev()), 0);
  EXPECT_EQ(clock.clock().slept(), 150ms);  // 100 before the acknowledge, 50 after
  EXPECT_EQ(ddr_clock_field(d), FIELD_8);
  EXPECT_EQ(writes_to(*d.chip, WRAP_0C), (std::vector<uint32_t>{0x1, 0x0}));

  EmulatedDevice n;
  EXPECT_EQ(ddr_lp_change_service(n.dev()), 0);  // nothing pending: no sleep
  EXPECT_EQ(clock.clock().slept(), 150ms);

  EmulatedDevice never;
  never.chip->ddr().set_requests_never_drop(true);
  never.chip->ddr().request_low_power(3);
  never.chip->poke(CLOCK_SOURCE, 0x7);
  EXPECT_EQ(ddr_lp_change_service(never.dev()), -2);
  EXPECT_EQ(never.chip->peek(WRAP_0C), 0x1u);
  EXPECT_EQ(never.chip->peek(CLOCK_SOURCE), 0x7u);  // state 3 selects nothing
  // The first 150 ms are from the first device. The last one adds its own 100 + 50 ms and then 100
  // ms for each poll, up to the limit.
  EXPECT_EQ(clock.clock().slept(), 150ms + 150ms + 100ms * DDR_ACK_SLEEP_POLL_LIMIT);
}

TEST(DdrServiceRequests, NoRequestGivesMinusOneAfterFivePolls) {
  EmulatedDevice d;
  d.chip->clear_log();
  // The 10 does not lengthen the search for a request, which ends after five status reads without
  // touching a register.
  EXPECT_EQ(ddr_service_requests(d.dev(), 10), -1);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, WRAP_84), 5u);
  EXPECT_TRUE(register_writes(*d.chip).empty());
}

TEST(DdrServiceRequests, ServesEitherKind) {
  {
    EmulatedDevice d;
    d.chip->ddr().request_freq_change(2);
    d.chip->clear_log();
    EXPECT_EQ(ddr_service_requests(d.dev(), 10), 0);
    EXPECT_EQ(ddr_clock_field(d), FIELD_12);
    // The acknowledge bit shows which kind was served: 0x2 for a frequency change here, 0x1 for
    // low power in the next block.
    EXPECT_EQ(writes_to(*d.chip, WRAP_0C), (std::vector<uint32_t>{0x2, 0x0}));
  }
  {
    EmulatedDevice d;
    d.chip->ddr().request_low_power(0);
    d.chip->clear_log();
    EXPECT_EQ(ddr_service_requests(d.dev(), 10), 0);
    EXPECT_EQ(ddr_clock_field(d), FIELD_4);
    EXPECT_EQ(writes_to(*d.chip, WRAP_0C), (std::vector<uint32_t>{0x1, 0x0}));
  }
  {
    EmulatedDevice d;
    d.chip->ddr().request_low_power(3);
    EXPECT_EQ(ddr_service_requests(d.dev(), 10), -1);  // no clock for state 3
  }
  {
    EmulatedDevice d;
    d.chip->ddr().set_requests_never_drop(true);
    d.chip->ddr().request_freq_change(1);
    d.chip->clear_log();
    EXPECT_EQ(ddr_service_requests(d.dev(), 10), -2);
    // The limit of 10 covers all the status reads, including the one that found the request. The
    // fixed service counts differently and allows its limit on top of the first read.
    EXPECT_EQ(d.chip->count(AccessKind::reg_read, WRAP_84), 10u);
    EXPECT_EQ(d.chip->peek(WRAP_0C), 0x2u);
  }
}

TEST(DdrServiceRequests, RequestSeenOnlyAtTheFifthPoll) {
  EmulatedDevice d;
  // The fifth value is 0x4 + 0x200 = 0x204, a frequency request for set 1. Arriving that late it
  // is not served, and the result is the same -1 as with no request at all.
  d.chip->script_reads(WRAP_84, {0, 0, 0, 0, 0x4 | (1u << 9)});
  EXPECT_EQ(ddr_service_requests(d.dev(), 10), -1);
}

TEST(DdrWrapFields, Set0c10AcceptsBitAndSelectorPairs) {
  EmulatedDevice d;
  d.chip->clear_log();
  // The third argument picks the set and the first the field, four bits each with 16 bits to a
  // set: 16 + 4 * 2 = 24, so 0xA lands in bits 24-27.
  EXPECT_EQ(ddr_wrap_set_0c_10(d.dev(), 2, 1, 1, 0xA), 0);
  EXPECT_EQ(d.chip->peek(WRAP_0C), 0x20u);        // bit 5 = b, bit 4 = 0
  EXPECT_EQ(d.chip->peek(WRAP_10), 0xAu << 24);   // bits 24-27: second set, field 2
  EXPECT_EQ(ddr_wrap_set_0c_10(d.dev(), 1, 1, 0, 0x3), 0);
  EXPECT_EQ(d.chip->peek(WRAP_0C), 0x10u);
  // Field 1 of the first set starts at bit 4. The 0xA from the call before is still there, so one
  // field is changed without disturbing the others; WRAP_0C, in contrast, swaps bit 5 for bit 4.
  EXPECT_EQ(d.chip->peek(WRAP_10), (0xAu << 24) | (0x3u << 4));
  EXPECT_EQ(ddr_wrap_set_0c_10(d.dev(), 3, 0, 0, 0xF), 0);
  EXPECT_EQ(d.chip->peek(WRAP_0C), 0u);
  d.chip->clear_log();
  // Each refused call breaks one bound: the second argument at 2, with either third argument, then
  // field 4, then 16, which does not fit in four bits. The log was cleared first, so a check made
  // after an access would show.
  EXPECT_EQ(ddr_wrap_set_0c_10(d.dev(), 0, 2, 0, 1), -3);
  EXPECT_EQ(ddr_wrap_set_0c_10(d.dev(), 0, 2, 1, 1), -3);
  EXPECT_EQ(ddr_wrap_set_0c_10(d.dev(), 4, 1, 0, 1), -3);
  EXPECT_EQ(ddr_wrap_set_0c_10(d.dev(), 0, 1, 0, 16), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(DdrWrapFields, ControlsAndDecoders) {
  EmulatedDevice d;
  // All eight low bits are set so that the 0x20 expected below proves a plain write: bit 5 gets
  // the value and the other bits are not kept.
  d.chip->poke(0x10018014, 0xFF);
  d.chip->clear_log();
  EXPECT_EQ(ddr_wrap_write_14(d.dev(), 5, 1), 0);
  EXPECT_EQ(ddr_wrap_write_cc(d.dev(), 0x7F), 0);
  EXPECT_EQ(ddr_wrap_set_04(d.dev(), 3), 0);
  EXPECT_EQ(ddr_wrap_ack_freq(d.dev(), 2), 0);  // bit 1 = 2 & 1
  EXPECT_TRUE(writes_are(*d.chip, {{0x10018014, 0x20}, {0x100180CC, 0x7F}, {0x10018004, 3}, {WRAP_0C, 0}}));
  d.chip->clear_log();
  // These values sit just past what is accepted: 6, 128, 4, 3 and 128, where 5, 0x7F, 3 and 2 went
  // through above.
  EXPECT_EQ(ddr_wrap_write_14(d.dev(), 6, 1), -3);
  EXPECT_EQ(ddr_wrap_write_cc(d.dev(), 128), -3);
  EXPECT_EQ(ddr_wrap_set_04(d.dev(), 4), -3);
  EXPECT_EQ(ddr_wrap_ack_freq(d.dev(), 3), -3);
  EXPECT_EQ(ddr_wrap_set_08(d.dev(), 128), -3);
  EXPECT_TRUE(no_access(*d.chip));

  // Both kinds are pending in one word: bit 2 with set 2 from bit 9 up, and bit 1 with state 3
  // from bit 14 up. The two fields at bits 17 and 24 are filled as well, to show that they do not
  // leak into the index.
  d.chip->poke(WRAP_84, (0x55u << 17) | (0x2Au << 24) | 0x4 | (2u << 9) | 0x2 | (3u << 14));
  // The kind starts at 9, which is neither 0 nor 1, so the check sees whether it was written.
  uint32_t pending = 0, index = 0, kind = 9, field = 0;
  // With both pending, the frequency request is the one reported, as kind 0 with index 2. The
  // low-power request appears as kind 1 only after bit 2 is gone.
  ddr_wrap_get_request(d.dev(), &pending, &index, &kind);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(index, 2u);
  EXPECT_EQ(kind, 0u);
  ddr_wrap_get_84_field(d.dev(), &field, 0);
  EXPECT_EQ(field, 0x55u);
  ddr_wrap_get_84_field(d.dev(), &field, 1);
  EXPECT_EQ(field, 0x2Au);
  d.chip->poke(WRAP_84, 0x2 | (3u << 14));
  ddr_wrap_get_request(d.dev(), &pending, &index, &kind);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(kind, 1u);
  ddr_wrap_get_lp_state(d.dev(), &pending, &index);
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(index, 3u);
}

TEST(DdrWrapHandshake, Set08WaitsForEachBit) {
  ScopedVirtualClock clock(50ms);
  EmulatedDevice d;
  const uint32_t one = 1;
  // Both the PI and the controller must be started, or dfi_init_complete does not come and the
  // wait below would time out.
  ddr_pi_start_set(d.dev(), 1, &one);
  ddr_ctl_start_set(d.dev(), 1, &one);
  d.chip->clear_log();
  EXPECT_EQ(ddr_wrap_set_08_wait(d.dev(), 0x47), 0);
  // The order is the handshake: enable in WRAP_00, then the value, then enable off again. The
  // argument 0x47 arrives as 0x07, so bit 6 does not reach the register.
  EXPECT_TRUE(writes_are(*d.chip, {{WRAP_00, 1}, {WRAP_08, 0x07}, {WRAP_00, 0}}));
  EXPECT_GE(d.chip->count(AccessKind::reg_read, WRAP_88), 1u);

  // The knob is a pointer to a member function, so one loop can hold back a different bit in each
  // case.
  struct Case {
    const char* what;
    void (DdrModel::*knob)(bool);
    bool with_dfi_wait;
    size_t writes;  // before the time-out
  };
  // The number of writes tells where the call stopped. Without bit 4 only the enable went out;
  // without bit 3 or dfi_init_complete the value followed it, but the closing write that clears
  // the enable did not.
  const Case cases[] = {
      {"bit 4 never", &DdrModel::set_handshake_ready_never, false, 1},
      {"bit 3 never", &DdrModel::set_handshake_done_never, false, 2},
      {"bit 4 never, with the dfi wait", &DdrModel::set_handshake_ready_never, true, 1},
      {"dfi_init_complete never", &DdrModel::set_dfi_init_never, true, 2},
  };
  for (const auto& c : cases) {
    EmulatedDevice e;
    (e.chip->ddr().*c.knob)(true);
    e.chip->clear_log();
    const int32_t rc = c.with_dfi_wait ? ddr_wrap_set_08_wait(e.dev(), 5) : ddr_wrap_set_08(e.dev(), 5);
    EXPECT_EQ(rc, -2) << c.what;
    EXPECT_EQ(register_writes(*e.chip).size(), c.writes) << c.what;
    EXPECT_EQ(e.chip->peek(WRAP_00), 1u) << c.what;  // left enabled, as at the time-out
  }
  EmulatedDevice e;  // without dfi_init_complete, the plain form still finishes
  e.chip->ddr().set_dfi_init_never(true);
  EXPECT_EQ(ddr_wrap_set_08(e.dev(), 5), 0);
}

TEST(DdrWrapWaits, CountsAndInitDone) {
  EmulatedDevice d;
  d.chip->clear_log();
  EXPECT_EQ(ddr_wrap_wait_dfi_init(d.dev(), 3), -2);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, WRAP_88), 3u);
  // A count of 0 is a valid wait that times out at once with -2, while a negative count is a bad
  // argument and gives -3.
  EXPECT_EQ(ddr_wrap_wait_84_bit0(d.dev(), 0), -2);
  EXPECT_EQ(ddr_wrap_wait_88_bit2(d.dev(), -2), -3);
  EXPECT_EQ(ddr_wait_init_done(d.dev(), 4), -2);
  const uint32_t one = 1;
  ddr_pi_start_set(d.dev(), 1, &one);
  EXPECT_EQ(ddr_wrap_wait_dfi_init(d.dev(), 3), -2);  // the controller has not started yet
  ddr_ctl_start_set(d.dev(), 1, &one);
  EXPECT_EQ(ddr_wait_init_done(d.dev(), 4), 0);
  // 0x19 has bits 0, 3 and 4 set, the three that the waits below look for, so a count of 1 is
  // enough for each.
  d.chip->poke(WRAP_84, 0x19);
  EXPECT_EQ(ddr_wrap_wait_84_bit0(d.dev(), 1), 0);
  EXPECT_EQ(ddr_wrap_wait_84_bit3(d.dev(), 1), 0);
  EXPECT_EQ(ddr_wrap_wait_84_bit4(d.dev(), 1), 0);
}

TEST(DdrModeRegisterPeek, RequestAndBoundedWait) {
  EmulatedDevice d;
  d.chip->clear_log();
  EXPECT_EQ(ddr_ctl_mode_register_peek(d.dev(), 12, 0x3), 0);
  // 12 goes to bits 16-23 and 3 to bits 8-15, giving 0x000C0300. The same word is then written
  // again with bit 24 set, so the fields are in place before the request is raised.
  EXPECT_TRUE(writes_are(*d.chip, {{ctl(186), 0x000C0300}, {ctl(186), 0x010C0300}}));
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, ctl(187)), 1u);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, ctl(188)), 1u);

  // With ctl(24) at 1 and 14 as the first argument, the call succeeds without reading ctl(187), so
  // which result registers are read depends on the setup.
  d.chip->poke(ctl(24), 1);
  d.chip->clear_log();
  EXPECT_EQ(ddr_ctl_mode_register_peek(d.dev(), 14, 1), 0);
  EXPECT_EQ(d.chip->count(AccessKind::reg_read, ctl(187)), 0u);

  EmulatedDevice never;
  never.chip->ddr().set_mode_register_never(true);
  never.chip->clear_log();
  EXPECT_EQ(ddr_ctl_mode_register_peek(never.dev(), 12, 1), -2);
  EXPECT_EQ(never.chip->count(AccessKind::reg_read, ctl(351)), DDR_MODE_REGISTER_POLL_LIMIT);
  // After the time-out the result register is left unread, so old data cannot pass for an answer.
  EXPECT_EQ(never.chip->count(AccessKind::reg_read, ctl(187)), 0u);
}

}  // namespace
