// Processor control over the emulated chip: run control per processor kind,
// the rwcp's reset-only id, the current-processor id and the run states that
// the emulated chip derives from the registers.
#include <gtest/gtest.h>

#include <vector>

#include "EmulatedDevice.hpp"
#include "TraceAssert.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Proc.hpp"

namespace {

using namespace tvx::wox::emulator;

// nnp n (proc id n + 2) has its control register at 0x10007028 + 4 n: nnp3
// (proc 5) at 0x10007034, nnp1 (proc 3) at 0x1000702C.
TEST(Proc, RunClearsTheStallBitOfTheNnpsOwnControlRegister) {
  const struct {
    uint32_t id;
    uint64_t control;
  } cases[] = {{5, 0x10007034}, {3, 0x1000702C}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    // All three low bits are set beforehand, so the result 0x5 shows that only bit 1 is cleared
    // and its neighbours survive the read-modify-write.
    d.chip->poke(c.control, 0x7);
    EXPECT_EQ(proc_run(d.dev(), c.id), 0);
    EXPECT_EQ(d.chip->peek(c.control), 0x5u) << c.id;
    EXPECT_TRUE(writes_are(*d.chip, {{c.control, 0x5}})) << c.id;
  }
}

TEST(Proc, StallAndRunReachEachKindsControlRegister) {
  const struct {
    uint32_t id;
    uint64_t control;
  } cases[] = {{0, 0x10007020}, {1, 0x10007024}, {2, 0x10007028}, {9, 0x10007044}, {10, 0x10007A78}, {11, 0x10007A7C}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    // The stall comes first so that run has a bit to clear; on a fresh chip the register would
    // read 0 either way.
    EXPECT_EQ(proc_stall(d.dev(), c.id), 0);
    EXPECT_EQ(d.chip->peek(c.control), 0x2u) << c.id;
    EXPECT_EQ(proc_run(d.dev(), c.id), 0);
    EXPECT_EQ(d.chip->peek(c.control), 0x0u) << c.id;
  }
}

TEST(Proc, RwcpIsForResetsOnly) {
  EmulatedDevice d;
  // Id 12 is refused with -3 before any register access. Its run control goes through the rwcp_
  // functions below instead.
  EXPECT_EQ(proc_stall(d.dev(), 12), -3);
  EXPECT_TRUE(no_access(*d.chip));
  d.chip->poke(0x10006058, 0);
  EXPECT_EQ(proc_assert_reset(d.dev(), 12), 0);
  // Reset bits are numbered across 32-bit words: 64 and 65 are bits 0 and 1 of the third word,
  // hence 0x3. The word is zeroed first so that the change is visible.
  EXPECT_EQ(d.chip->peek(0x10006058), 0x3u) << "reset bits 64 and 65";
  EXPECT_EQ(rwcp_stall(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x10032788), 0x2u);
  EXPECT_EQ(rwcp_run(d.dev()), 0);
  EXPECT_EQ(d.chip->peek(0x10032788), 0x0u);
  EXPECT_EQ(rwcp_set_word(d.dev(), 0x55), 0);
  EXPECT_EQ(d.chip->peek(0x1003278C), 0x55u);
}

TEST(Proc, NnpStartAddressIsOneWord) {
  EmulatedDevice d;
  EXPECT_EQ(proc_set_start_address(d.dev(), 4, 0x00123400), 0);
  // Proc 4 is nnp2, so its control register is 0x10007028 + 4 * 2 = 0x10007030. Bit 0 is set there
  // after the address, and no high word is written.
  EXPECT_TRUE(writes_are(*d.chip, {{0x10007008, 0x00123400}, {0x10007030, 0x1}}));
}

TEST(Proc, WideStartAddressKeepsTheHighWord) {
  EmulatedDevice d;
  EXPECT_EQ(vpu_set_start_address(d.dev(), 0x1'83A00000ull, 1), 0);
  // The 33-bit address is split into low word 0x83A00000 and high word 0x1, followed by bit 0 in
  // the control register of vpu 1.
  EXPECT_TRUE(writes_are(*d.chip, {{0x10007A98, 0x83A00000}, {0x10007A9C, 0x1}, {0x10007A7C, 0x1}}));
}

TEST(Proc, ControlBits2And3) {
  EmulatedDevice d;
  EXPECT_EQ(mcp_set_ctl_bit2(d.dev(), 1), 0);
  EXPECT_EQ(mcp_set_ctl_bit3(d.dev(), 1), 0);
  // Bits 2 and 3 add up to 0x4 + 0x8 = 0xC, so the second call must keep what the first one set.
  EXPECT_EQ(d.chip->peek(0x10007024), 0xCu);
  EXPECT_EQ(mcp_clear_ctl_bit2(d.dev(), 1), 0);
  EXPECT_EQ(d.chip->peek(0x10007024), 0x8u);
  // These functions take the index within the kind, not the proc id: nnp 7 is proc 9, with its
  // register at 0x10007044.
  EXPECT_EQ(nnp_set_ctl_bit2(d.dev(), 7), 0);
  EXPECT_EQ(d.chip->peek(0x10007044), 0x4u);
  EXPECT_EQ(nnp_clear_ctl_bit2(d.dev(), 7), 0);
  EXPECT_EQ(vpu_set_ctl_bit3(d.dev(), 0), 0);
  EXPECT_EQ(d.chip->peek(0x10007A78), 0x8u);
}

TEST(Proc, CurrentIdFromTheSourceNumber) {
  // Sources 8 to 15 map to ids 2 to 9, the source minus 6. From 16 on, two neighbouring sources
  // share an id, as 24 and 25 both give 10. A source without a processor gives 255, and the call
  // still returns 0.
  const uint32_t cases[][2] = {{0, 12}, {1, 255}, {3, 255},  {7, 255},  {8, 2},   {9, 3},   {15, 9},
                               {16, 0}, {17, 0},  {18, 1},   {19, 1},   {20, 13}, {21, 13}, {22, 255},
                               {23, 255}, {24, 10}, {25, 10}, {26, 11}, {27, 11}, {28, 255}, {0xFFFFFFFF, 255}};
  for (const auto& c : cases) {
    EmulatedDevice d;
    d.chip->poke(0x10007AA0, c[0]);
    // 77 is not an expected answer in the table, so an output that was never written fails the
    // check.
    uint32_t id = 77;
    EXPECT_EQ(proc_get_current_id(d.dev(), &id), 0);
    EXPECT_EQ(id, c[1]) << "source " << c[0];
  }
}

TEST(ProcStates, PowerOnHeldThenStalledThenRunningThenHeldAgain) {
  EmulatedDevice d;
  auto& proc = d.chip->proc();
  for (uint32_t id = 0; id <= 12; ++id) EXPECT_EQ(proc.state(id), RunState::held) << id;
  std::vector<uint32_t> started;
  proc.on_started([&](uint32_t id, uint64_t) { started.push_back(id); });

  // Stalling before the reset is released makes the processor come out stalled; the explicit run
  // then starts it.
  EXPECT_EQ(mcp_stall(d.dev(), 1), 0);
  EXPECT_EQ(proc_reset(d.dev(), 1, 1), 0);
  EXPECT_EQ(proc.state(1), RunState::stalled);
  EXPECT_EQ(proc_run(d.dev(), 1), 0);
  EXPECT_EQ(proc.state(1), RunState::running);
  // A stall stops it without a reset; a hold returns it to held.
  EXPECT_EQ(proc_stall(d.dev(), 1), 0);
  EXPECT_EQ(proc.state(1), RunState::stalled);
  EXPECT_EQ(proc_run(d.dev(), 1), 0);
  EXPECT_EQ(proc_reset(d.dev(), 1, 0), 0);
  EXPECT_EQ(proc.state(1), RunState::held);
  // Both changes from stalled to running count as a start, even the second, which had no reset
  // before it. Going back to held adds none.
  EXPECT_EQ(started, (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(proc.starts(1), 2u);
  EXPECT_EQ(proc.state(0), RunState::held) << "mcp0 shares no bit with mcp1";
}

TEST(ProcStates, NnpGroupBootStartsEachNnp) {
  EmulatedDevice d;
  std::vector<uint32_t> started;
  d.chip->proc().on_started([&](uint32_t id, uint64_t) { started.push_back(id); });
  // nnp_stall takes the index 0 to 7, while state and proc_run take the proc id, which is 2
  // higher. With all eight stalled first, enabling the cluster releases them without starting one.
  for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(nnp_stall(d.dev(), n), 0);
  EXPECT_EQ(car_enable_nnp_cluster(d.dev(), 1), 0);
  EXPECT_TRUE(started.empty());
  for (uint32_t id = 2; id <= 9; ++id) EXPECT_EQ(d.chip->proc().state(id), RunState::stalled) << id;
  for (uint32_t id = 2; id <= 9; ++id) EXPECT_EQ(proc_run(d.dev(), id), 0);
  EXPECT_EQ(started, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9}));
}

}  // namespace
