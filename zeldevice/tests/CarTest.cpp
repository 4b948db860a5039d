// The clock-and-reset block over the emulated chip: bit placement, clock
// sources, PLL programming and read-back, range codes, the clock table and
// the domain sequences.
#include <gtest/gtest.h>

#include <array>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/Car.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tvx::wox::emulator;

// A bit number as the functions take it, with the register and the mask where it must show up.
struct BitCase {
  uint32_t bit;
  uint64_t reg;
  uint32_t mask;
};

TEST(CarBits, ResetBitsLandInTheirWords) {
  // Numbers run on across three words whose addresses are not evenly spaced: 0..31, 32..63 and
  // from 64 up. Bit 70, for example, is 70 - 64 = 6 in the word at 0x10006058. The cases take both
  // ends of the first two words.
  const BitCase cases[] = {{0, 0x1000601C, 1u << 0},  {31, 0x1000601C, 1u << 31}, {32, 0x10006020, 1u << 0},
                           {63, 0x10006020, 1u << 31}, {64, 0x10006058, 1u << 0},  {70, 0x10006058, 1u << 6}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->poke(c.reg, 0);
    ASSERT_EQ(car_set_reset(d.dev(), c.bit, 1), 0) << c.bit;
    EXPECT_EQ(d.chip->peek(c.reg), c.mask) << c.bit;
    // Neither 0 nor 1, so the check below proves that the getter stored its result.
    uint32_t value = 9;
    EXPECT_EQ(car_get_reset(d.dev(), &value, c.bit), 0);
    EXPECT_EQ(value, 1u) << c.bit;
    EXPECT_EQ(car_deassert_reset(d.dev(), c.bit), 0);
    EXPECT_EQ(d.chip->peek(c.reg), 0u) << c.bit;
  }
}

TEST(CarBits, ClockEnableBitsLandInTheirWords) {
  // Clock enables use the same numbering as resets but their own three words; bit 33 is 33 - 32 =
  // 1 in the second.
  const BitCase cases[] = {{0, 0x10006014, 1u << 0}, {33, 0x10006018, 1u << 1}, {64, 0x10006054, 1u << 0},
                           {69, 0x10006054, 1u << 5}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->poke(c.reg, 0);  // every clock of the word off (the chip starts with the NNPs' on)
    ASSERT_EQ(car_clock_on(d.dev(), c.bit), 0) << c.bit;
    EXPECT_EQ(d.chip->peek(c.reg), c.mask) << c.bit;
    uint32_t value = 0;
    EXPECT_EQ(car_get_clock_enable(d.dev(), &value, c.bit), 0);
    EXPECT_EQ(value, 1u);
  }
}

// Resets end at bit 70 and clock enables at 69, one earlier. The log is cleared after the accepted
// call so that the final check covers only the two refused ones, which must not touch a register.
TEST(CarBits, Bits70And71) {
  EmulatedDevice d;
  d.chip->poke(0x10006058, 0);
  EXPECT_EQ(car_set_reset(d.dev(), 70, 1), 0);
  EXPECT_EQ(d.chip->peek(0x10006058), 1u << 6);
  d.chip->clear_log();
  EXPECT_EQ(car_set_reset(d.dev(), 71, 1), -3);
  EXPECT_EQ(car_set_clock_enable(d.dev(), 70, 1), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(CarBits, DomainBitsAndStraps) {
  EmulatedDevice d;
  d.chip->poke(0x10006030, 0);
  EXPECT_EQ(car_domain_hold_on(d.dev(), 14), 0);
  // The domain getters hand the bit back as the return value, unlike the reset and clock getters,
  // which return a status and fill a pointer.
  EXPECT_EQ(car_get_domain_hold(d.dev(), 14), 1);
  EXPECT_EQ(car_get_domain_hold(d.dev(), 13), 0);
  EXPECT_EQ(d.chip->peek(0x10006030), 1u << 14);
  EXPECT_EQ(car_domain_request_on(d.dev(), 14), 0);
  // Domain requests share this word with resets 64 to 70 and sit above them: domain 14 is at bit
  // 14 + 7 = 21.
  EXPECT_EQ(d.chip->peek(0x10006058) & (1u << 21), 1u << 21);

  uint32_t mode = 0;
  d.chip->set_strap(0x10);
  EXPECT_EQ(car_get_mode(d.dev(), &mode), 0);
  EXPECT_EQ(mode, 4u);
  d.chip->set_strap(0x0F);
  EXPECT_EQ(car_get_mode(d.dev(), &mode), 0);
  EXPECT_EQ(mode, 5u);
  uint32_t bit = 0;
  d.chip->set_strap(0x100);
  EXPECT_EQ(car_get_strap_bit(d.dev(), &bit, 8), 0);
  EXPECT_EQ(bit, 1u);
}

TEST(CarBits, ReadyBitChecks) {
  EmulatedDevice d;
  d.chip->poke(0x10006078, 1u << 18);
  // Only bit 18 is set, so its neighbours on both sides show that each check looks at its own bit.
  // A clear bit gives -1.
  EXPECT_EQ(car_check_ready_bit18(d.dev()), 0);
  EXPECT_EQ(car_check_ready_bit17(d.dev()), -1);
  EXPECT_EQ(car_check_ready_bit19(d.dev()), -1);
}

TEST(CarResets, ClearResetsKeepsOnlyTheDomainRequestsUpTo15) {
  EmulatedDevice d;
  d.chip->poke(0x10006058, 0xFFFFFFFF);
  EXPECT_EQ(car_clear_resets(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x1000601C), 0u);
  EXPECT_EQ(d.chip->peek(0x10006020), 0u);
  // 0xFF80 is bits 7 to 15. Resets 64 to 70 in bits 0 to 6 are released, and requests above bit 15
  // are dropped too, such as domain 14's at bit 21.
  EXPECT_EQ(d.chip->peek(0x10006058), 0xFF80u);
}

TEST(CarResets, DdrDomain) {
  EmulatedDevice d;
  d.chip->poke(0x10006030, 0x7FFF);
  d.chip->poke(0x10006034, 0x7FFF);
  d.chip->poke(0x10006020, 0xFFFFFFFF);
  EXPECT_EQ(car_set_ddr_domain(d.dev(), 1), 0);
  // Switching the domain on clears bit 2 in both registers (0x7FFF - 4 = 0x7FFB) and leaves the
  // other domains' bits alone.
  EXPECT_EQ(d.chip->peek(0x10006030), 0x7FFBu);
  EXPECT_EQ(d.chip->peek(0x10006034), 0x7FFBu);
  EXPECT_EQ(d.chip->peek(0x10006020), 0u);
  EXPECT_EQ(car_set_ddr_domain(d.dev(), 0), 0);
  // The word was 0 after the first call, so this value is exactly what switching off asserts: bits
  // 14 and 16 to 22, which are resets 46 and 48 to 54. The earlier all-ones value is not restored.
  EXPECT_EQ(d.chip->peek(0x10006020), 0x007F4000u);
  EXPECT_EQ(d.chip->peek(0x10006030), 0x7FFFu);
}

// A clock picks a field of the select register, and the source id is translated into that field's
// code, so id and code usually differ. Each clock accepts its own set of ids.
struct SourceCase {
  uint32_t clock;
  uint32_t id;
  int32_t rc;
  uint32_t select;  // the select register afterwards, from 0xFFFFFFFF... see below
};

TEST(CarClockSource, AcceptedIdsAndTheirFieldValues) {
  // Starting from all ones, each case shows its field value and nothing else changed.
  const SourceCase cases[] = {
      {0, 17, 0, 0xFFFFFFFC},  // bits 0..2 = 4
      {0, 4, 0, 0xFFFFFFF8},   // 0
      {0, 12, 0, 0xFFFFFFFA},  // 2
      {0, 5, -3, 0xFFFFFFFF},
      {1, 0, 0, 0xFFFFFFEF},   // bit 4 = 0
      {1, 2, -3, 0xFFFFFFFF},
      {2, 13, 0, 0xFFFFFFDF},  // bits 5..6 = 2
      {2, 17, -3, 0xFFFFFFFF},
      {3, 2, 0, 0xFFFFF0FF},   // bits 8..11 = 0
      {3, 17, 0, 0xFFFFFFFF},  // 15
      {3, 18, -3, 0xFFFFFFFF},
      {4, 2, -3, 0xFFFFFFFF},
      {0, 19, -3, 0xFFFFFFFF},
  };
  // For clock 0, id 17 becomes code 4, and 0xFFFFFFF8 | 4 = 0xFFFFFFFC. For clock 3 the same id
  // becomes 15, which leaves the register at all ones just as a refusal does, so there only the
  // return code tells the two apart.
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->poke(0x10006010, 0xFFFFFFFF);
    d.chip->clear_log();
    EXPECT_EQ(car_set_clock_source(d.dev(), c.clock, c.id), c.rc) << c.clock << " " << c.id;
    EXPECT_EQ(d.chip->peek(0x10006010), c.select) << c.clock << " " << c.id;
    // The select register is read before the arguments are checked.
    EXPECT_GE(d.chip->count(AccessKind::reg_read, 0x10006010), 1u);
    if (c.rc != 0) {
      EXPECT_TRUE(register_writes(*d.chip).empty());
    }
  }
}

// The ASSERT returns from this helper alone; a caller carries on with its next check after a
// failure here.
void expect_config(zelio_handle dev, uint32_t pll, std::array<uint32_t, 8> expected) {
  std::array<uint32_t, 8> got{};
  ASSERT_EQ(car_get_pll_config(dev, pll, &got[0], &got[1], &got[2], &got[3], &got[4], &got[5], &got[6], &got[7]), 0);
  EXPECT_EQ(got, expected) << "exponent, legs 0..3, feedback, reference, range";
}

// EXPECT is needed because gtest's ASSERT macros work only in functions returning void. If the
// call fails, whatever it left in the array is returned.
std::array<uint32_t, 4> freqs(zelio_handle dev, uint32_t pll) {
  std::array<uint32_t, 4> f{};
  EXPECT_EQ(car_get_pll_freqs(dev, pll, &f[0], &f[1], &f[2], &f[3]), 0);
  return f;
}

TEST(CarPll, SetupFromLegFrequenciesAndReadBack) {
  ScopedVirtualClock scoped;
  EmulatedDevice d;
  ASSERT_EQ(car_setup_pll(d.dev(), 1, 500, 250, 500, 500, 15), 0);
  // The fields hold a divisor minus one: 25 MHz / 3 * 240 * 2 = 4000 MHz, and exponent 3 divides
  // by 8 to give 500. Leg 1 holds 1, divides by 2 and gives 250. The input of 25 / 3 MHz falls
  // into range code 1.
  expect_config(d.dev(), 1, {3, 0, 1, 0, 0, 239, 2, 1});
  EXPECT_EQ(freqs(d.dev(), 1), (std::array<uint32_t, 4>{500, 250, 500, 500}));
  uint32_t lock = 0;
  EXPECT_EQ(car_get_pll_lock(d.dev(), 1, &lock), 0);
  EXPECT_EQ(lock, 1u);
}

TEST(CarPll, LowestFrequencyUsesExponent7) {
  ScopedVirtualClock scoped;
  EmulatedDevice d;
  ASSERT_EQ(car_setup_pll(d.dev(), 2, 25, 25, 25, 25, 15), 0);
  // VCO 3200 MHz: feedback 3200 x 3 / 50 - 1.
  expect_config(d.dev(), 2, {7, 0, 0, 0, 0, 191, 2, 1});
  EXPECT_EQ(freqs(d.dev(), 2), (std::array<uint32_t, 4>{25, 25, 25, 25}));
}

TEST(CarPll, UnreachableFrequenciesAreRefused) {
  EmulatedDevice d;
  // The least common multiple of 550, 275 and 500 is 5500. The next calls ask for 1 MHz and for
  // zeros, and a zero on a single leg is enough for a refusal. Each is refused before the first
  // register access, so a bad request leaves the PLL's settings as they were.
  EXPECT_EQ(car_setup_pll(d.dev(), 1, 550, 275, 550, 500, 15), -3);
  EXPECT_EQ(car_setup_pll(d.dev(), 1, 1, 1, 1, 1, 15), -3);
  EXPECT_EQ(car_setup_pll(d.dev(), 1, 0, 0, 0, 0, 15), -3);
  EXPECT_EQ(car_setup_pll(d.dev(), 1, 100, 0, 100, 100, 15), -3);
  EXPECT_TRUE(no_access(*d.chip));
}

TEST(CarPll, NeverLockingTimesOutWithTheLegsBypassed) {
  ScopedVirtualClock scoped(50ms);
  EmulatedDevice d;
  d.chip->car().set_pll_never_lock(true);
  EXPECT_EQ(car_setup_pll(d.dev(), 0, 500, 250, 500, 500, 15), -2);
  EXPECT_GE(scoped.clock().peek(), 50ms);
  for (uint32_t leg = 0; leg < 4; ++leg) {
    uint32_t bypassed = 0;
    EXPECT_EQ(car_get_pll_leg_bypass(d.dev(), &bypassed, 0, leg), 0);
    EXPECT_EQ(bypassed, 1u) << leg;
  }
  // A bypassed leg reports the 25 MHz reference, whatever its divider fields say.
  EXPECT_EQ(freqs(d.dev(), 0), (std::array<uint32_t, 4>{25, 25, 25, 25}));
}

TEST(CarPll, DisabledLegsStayOnTheReference) {
  ScopedVirtualClock scoped;
  EmulatedDevice d;
  // Mask bits 0 and 2 enable those legs; legs 1 and 3 stay bypassed and read 25, although 250 and
  // 500 were asked for.
  ASSERT_EQ(car_setup_pll(d.dev(), 3, 500, 250, 500, 500, 0b0101), 0);
  EXPECT_EQ(freqs(d.dev(), 3), (std::array<uint32_t, 4>{500, 25, 500, 25}));
}

TEST(CarPll, ExponentField0DividesBy2) {
  EmulatedDevice d;
  // VCO 4000 MHz, legs 0 and 1 dividing by 1 and 2, exponent field 0.
  d.chip->poke(0x10006000, 2u | (239u << 6) | (1u << 19));
  // Zero sets the exponent field to 0 and also clears the bypass bits 14 to 17, without which the
  // legs would read as the reference. Field 0 divides by 2, not 1, so 4000 gives 2000 and leg 1
  // gives 1000.
  d.chip->poke(0x10006004, 0);
  EXPECT_EQ(freqs(d.dev(), 0), (std::array<uint32_t, 4>{2000, 1000, 2000, 2000}));
}

TEST(CarPll, ReferenceClockSetsTheInputRange) {
  ScopedVirtualClock scoped;
  EmulatedDevice d;
  car_set_ref_clock(d.dev(), 300);  // 300 / 3 = 100 MHz: range code 6
  const int32_t rc = car_write_pll(d.dev(), 0, 1, 2, 239, 0, 1, 0, 0, 3, 15);
  // The reference goes back to 25 before the result is checked, since a failing ASSERT would leave
  // the test and skip it.
  car_set_ref_clock(d.dev(), 25);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ((d.chip->peek(0x10006004) >> 5) & 7u, 6u);
}

TEST(CarPll, RangeCodeFailureLeavesTheLegsBypassedAndTheHoldSet) {
  EmulatedDevice d;
  car_set_ref_clock(d.dev(), 6);  // 6 / 1 = 6 MHz: no range
  const int32_t rc = car_write_pll(d.dev(), 0, 1, 0, 239, 0, 1, 0, 0, 3, 15);
  car_set_ref_clock(d.dev(), 25);
  EXPECT_EQ(rc, -3);
  const uint32_t control = d.chip->peek(0x10006004);
  // 0x3C000 covers the four leg bypass bits and 0x2800 the two hold bits. Both stay set after the
  // failure, which keeps the legs off a PLL that is only partly programmed.
  EXPECT_EQ(control & 0x3C000u, 0x3C000u);
  EXPECT_EQ(control & 0x2800u, 0x2800u);
  EXPECT_TRUE(register_writes(*d.chip).size() == 5u) << describe(register_writes(*d.chip));
}

TEST(CarPll, DividerAndBypassFields) {
  EmulatedDevice d;
  d.chip->poke(0x10006040, 0);
  EXPECT_EQ(car_set_pll_divider(d.dev(), 2, 3, 0x1F), 0);
  uint32_t div = 0;
  EXPECT_EQ(car_get_pll_divider(d.dev(), 2, 3, &div), 0);
  // The field is four bits wide, so 0x1F is cut to 15 and no error is returned.
  EXPECT_EQ(div, 15u);
  const uint32_t config = d.chip->peek(0x1000603C);
  EXPECT_EQ(car_set_pll_divider(d.dev(), 2, 9, 3), 0);
  EXPECT_EQ(d.chip->peek(0x1000603C), config) << "legs 4..15 write the register back unchanged";
  EXPECT_EQ(car_set_pll_leg_bypass_mask(d.dev(), 2, 0b1010, 0b0011), 0);
  // From a cleared field only bits present in both arguments come out set: 0b1010 & 0b0011 =
  // 0b0010.
  EXPECT_EQ((d.chip->peek(0x10006040) >> 14) & 0xFu, 0b0010u);
  EXPECT_EQ(car_set_pll_hold(d.dev(), 2, 1), 0);
  EXPECT_EQ(d.chip->peek(0x10006040) & 0x2800u, 0x2800u);
  // A value of 2 clears both hold bits, so not every non-zero value means on.
  EXPECT_EQ(car_set_pll_hold(d.dev(), 2, 2), 0);
  EXPECT_EQ(d.chip->peek(0x10006040) & 0x2800u, 0u);
}

TEST(CarArithmetic, RangeCodes) {
  const struct {
    uint32_t mhz;
    int32_t rc;
    uint32_t code;
  } cases[] = {{6, -3, 0xDEAD}, {7, 0, 1},   {11, 0, 1},  {12, 0, 2},  {30, 0, 3},       {31, 0, 4},
               {80, 0, 5},      {81, 0, 6},  {130, 0, 6}, {131, 0, 7}, {200, 0, 7}, {201, -3, 0xDEAD}};
  // The cases sit on both sides of the limits: 11 is still code 1 and 12 is code 2, 130 is code 6
  // and 131 is code 7. Outside 7 to 200 the call fails but still overwrites the output, with
  // 0xDEAD instead of the initial 0.
  for (const auto& c : cases) {
    uint32_t code = 0;
    EXPECT_EQ(car_pll_range_code(c.mhz, &code), c.rc) << c.mhz;
    EXPECT_EQ(code, c.code) << c.mhz;
  }
}

TEST(CarArithmetic, PowersAndMultiples) {
  // An exponent of 0 gives 2, the same as 1, which matches the PLL's exponent field.
  const uint32_t pow_cases[][2] = {{0, 2}, {1, 2}, {2, 4}, {7, 128}};
  for (const auto& c : pow_cases) {
    uint32_t out = 0;
    car_pow2(c[0], &out);
    EXPECT_EQ(out, c[1]) << c[0];
  }
  // A zero operand gives 0 rather than an error; 12 and 18 give 12 * 18 / 6 = 36.
  const uint32_t lcm_cases[][3] = {{500, 250, 500}, {550, 275, 550}, {5, 7, 35}, {1, 9, 9}, {0, 5, 0}, {12, 18, 36}};
  for (const auto& c : lcm_cases) {
    uint32_t out = 0;
    car_lcm(c[0], c[1], &out);
    EXPECT_EQ(out, c[2]) << c[0] << " " << c[1];
  }
}

TEST(CarArithmetic, LookupTables) {
  EXPECT_EQ(car_map_domain_a(0), 14);
  EXPECT_EQ(car_map_domain_a(14), 0);
  // An index past the end of a table returns -3, which cannot be mistaken for an entry because
  // entries are not negative.
  EXPECT_EQ(car_map_domain_a(15), -3);
  EXPECT_EQ(car_map_domain_b(6), 2);
  EXPECT_EQ(car_map_proc_domain(0), 13);
  EXPECT_EQ(car_map_proc_domain(11), 12);
  EXPECT_EQ(car_map_proc_domain(12), -3);
  EXPECT_EQ(car_map_proc_identity(11), 11);
  EXPECT_EQ(car_map_proc_identity(12), -3);
}

TEST(CarClocks, TableFromTheEmulatedPllRegisters) {
  EmulatedDevice d;
  // The power-on PLLs: 500 (legs /1 /2 /4 /5), 800 (/1 /2 /4 /8), 1000 (/1 /2 /4 /10)
  // and 375 (/3 /5 /1 /3) MHz; the DDR clock from PLL1 leg 2.
  const std::array<uint32_t, 12> expected = {500, 250, 800, 800, 400, 400, 1000, 100, 125, 75, 375, 200};
  std::array<uint32_t, 12> table{};
  EXPECT_EQ(car_get_clock_freqs(d.dev(), table.data()), 0);
  EXPECT_EQ(table, expected);
  uint32_t one = 0;
  EXPECT_EQ(car_get_clock_freq(d.dev(), 6, &one), 0);
  EXPECT_EQ(one, 1000u);
  // The table has entries 0 to 11, so 12 is the first index refused. Entry 11, the DDR clock, is
  // 800 / 4 = 200.
  EXPECT_EQ(car_get_clock_freq(d.dev(), 12, &one), -3);
}

TEST(CarClocks, DdrClockFollowsItsSelector) {
  // With the power-on PLLs, ids 8 and 12 select 800 / 4 = 200 and 1000 / 4 = 250, while 125 is
  // both 500 / 4 and 375 / 3. A new device for each pair keeps one selection from carrying over.
  const uint32_t cases[][2] = {{4, 125}, {8, 200}, {12, 250}, {17, 125}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    ASSERT_EQ(car_set_clock_source(d.dev(), 0, c[0]), 0);
    uint32_t ddr = 0;
    EXPECT_EQ(car_get_clock_freq(d.dev(), 11, &ddr), 0);
    EXPECT_EQ(ddr, c[1]) << c[0];
  }
}

TEST(CarDomains, RequestCycleAndRelease) {
  EmulatedDevice d;
  EXPECT_EQ(car_domain_release(d.dev(), 5, 5, 10, 10, 1), 0);
  // A finished release leaves both the hold and the gate off, and the domain's own bit set in the
  // status register read below.
  EXPECT_EQ(car_get_domain_hold(d.dev(), 5), 0);
  EXPECT_EQ(car_get_domain_gate(d.dev(), 5), 0);
  EXPECT_NE(d.chip->peek(0x10006078) & (1u << 5), 0u);
  // Domains 0..2 acknowledge their release with 1.
  EXPECT_EQ(car_domain_release(d.dev(), 1, 1, 10, 10, 0), 0);
}

TEST(CarDomains, BusyDomainTimesOutWithCount0) {
  EmulatedDevice d;
  // The emulated domain is busy for one read after its request.
  EXPECT_EQ(car_domain_request_cycle(d.dev(), 4, 0), -2);
  // A count of 1 leaves room for a second look, by which time the emulated domain is no longer
  // busy.
  EXPECT_EQ(car_domain_request_cycle(d.dev(), 4, 1), 0);
}

TEST(CarDomains, AcknowledgeWaitsFollowTheHoldBit) {
  EmulatedDevice d;
  // Domains start out held, so no setup is needed. Domain 11 acknowledges with 1 while held and
  // with 0 once released; domain 2 below works the other way round.
  EXPECT_EQ(car_wait_domain_ack(d.dev(), 11, 0, 3), -2) << "still held";
  EXPECT_EQ(car_wait_domain_ack(d.dev(), 11, 1, 3), 0);
  car_domain_hold_off(d.dev(), 11);
  EXPECT_EQ(car_wait_domain_ack(d.dev(), 11, 0, 3), 0);
  // Domain 2 waits for 1 whatever the value asked.
  EXPECT_EQ(car_wait_domain_ack(d.dev(), 2, 0, 3), -2) << "held: no acknowledge";
  car_domain_hold_off(d.dev(), 2);
  EXPECT_EQ(car_wait_domain_ack(d.dev(), 2, 0, 3), 0);
}

TEST(CarOther, MonitorDividerAndFlagRegisters) {
  EmulatedDevice d;
  EXPECT_EQ(car_set_monitor_word(d.dev(), 0, 0xABCD), 0);
  uint32_t words[4] = {};
  EXPECT_EQ(car_get_monitor_words(d.dev(), words), 0);
  EXPECT_EQ(words[0], 0xABCDu);
  EXPECT_EQ(words[3], 0x2210u) << "monitor word 3 is the firmware version register";
  EXPECT_EQ(car_wait_monitor_word0(d.dev(), 0xABCD, 0), 0);
  EXPECT_EQ(car_wait_monitor_word0(d.dev(), 0xABCE, 2), -2);

  EXPECT_EQ(car_set_divider_pair(d.dev(), 0x12345, 3), 0);
  // Each half takes 16 bits: 0x12345 is cut to 0x2345, and the second argument, 3, lands in the
  // upper half.
  EXPECT_EQ(d.chip->peek(0x1000604C), 0x00032345u);
  EXPECT_EQ(car_set_divider_pair2(d.dev(), 7, 1), 0);
  EXPECT_EQ(d.chip->peek(0x10006050), 0x00010007u);
  EXPECT_EQ(car_set_rate_divider(d.dev(), 1000), 0);
  EXPECT_EQ(d.chip->peek(0x1000607C), 12500u);
  EXPECT_EQ(d.chip->peek(0x10006080), 12500u);
  EXPECT_EQ(car_set_rate_divider(d.dev(), 0), 0);
  EXPECT_EQ(d.chip->peek(0x1000607C), 0u);

  d.chip->poke(0x1000606C, 0xFFFFFFFF);
  EXPECT_EQ(car_set_ctl_field(d.dev(), 0xF), 0);
  // 0xF is cut to three bits, so 7 * 512 = 0xE00 remains, and the ones poked before are gone.
  EXPECT_EQ(d.chip->peek(0x1000606C), 7u * 512u) << "a whole-register write";
  EXPECT_EQ(car_set_ctl_flag(d.dev(), 8), 0);
  EXPECT_EQ(car_set_ctl_flags_4_8(d.dev()), 0);
  // The flag calls add bits 4 to 8 (0x1F0) and keep the field. The order matters: setting the
  // field afterwards would wipe the flags, because it writes the whole register.
  EXPECT_EQ(d.chip->peek(0x1000606C), 7u * 512u | 0x1F0u);
}

}  // namespace
