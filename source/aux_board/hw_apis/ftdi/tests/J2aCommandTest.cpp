// JTAG-to-AXI commands against the chip's bridge TAP: the register
// accesses each command makes, what reaches the chip's bus, the response
// poll and the burst lanes.
#include <cstdio>

#include "ChainFixture.hpp"

namespace tvx::wox::aux::testing {
namespace {

using J2aTest = ChainFixture;
using emulator::AccessKind;
using Updates = std::vector<std::pair<uint32_t, uint32_t>>;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// The bridge register updates, without the status polls.
Updates without_polls(const Updates& all) {
  // Polls are left out because their number depends on how soon the bridge answers, while the
  // remaining updates come in a fixed order that can be compared whole.
  Updates out;
  for (const auto& u : all) {
    if (u.first != J2A_RESPONSE_STATUS) out.push_back(u);
  }
  return out;
}

// Counts updates of one register. The default is the response status of single commands; burst
// tests pass J2A_BURST_STATUS instead.
size_t polls(const Updates& all, uint32_t reg = J2A_RESPONSE_STATUS) {
  size_t n = 0;
  for (const auto& u : all) n += u.first == reg ? 1 : 0;
  return n;
}

// Bring-up itself clears registers 8 to 13, so the logs are emptied before the first command.
// Address 0x1008 falls in lane 2 because its bits 2 and 3 hold 2.
TEST_F(J2aTest, RegisterWriteAndReadReachTheChip) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  EXPECT_EQ(without_polls(bridge.updates()), (Updates{{8, 0}, {9, 0}, {10, 0}, {11, 0}, {12, 0}, {13, 0}}));
  bridge.clear_updates();
  chip_.clear_log();

  ASSERT_EQ(chain_.do_j2a_cmd(JTAG_POSITION, true, 0x1008, 0xA1B2C3D4), 0);
  // Lane 2: write data in register 31, strobes 0xF << 16.
  EXPECT_EQ(without_polls(bridge.updates()),
            (Updates{{21, 0}, {25, 0x1008}, {26, 0}, {31, 0xA1B2C3D4}, {21, 0xF0005}, {17, 37}}));
  EXPECT_EQ(polls(bridge.updates()), 1u);
  // Only the bridge's updates are cleared here. The chip's log keeps the write, so the checks at
  // the end see the write and the read in order.
  bridge.clear_updates();
  ASSERT_EQ(chain_.do_j2a_cmd(JTAG_POSITION, false, 0x1008, 0), 0);
  EXPECT_EQ(chain_.j2a_read_data(JTAG_POSITION, 0x1008), 0xA1B2C3D4u);
  // A read sends no data word and carries no strobes. The second write to register 17 and the
  // update of register 35 belong to j2a_read_data, which must be given the same address to pick
  // the same lane.
  EXPECT_EQ(without_polls(bridge.updates()),
            (Updates{{21, 0}, {25, 0x1008}, {26, 0}, {21, 0x3}, {17, 37}, {17, 35}, {35, 0}}));

  const auto log = chip_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, AccessKind::reg_write);
  EXPECT_EQ(log[0].addr, 0x1008u);
  EXPECT_EQ(log[0].value, 0xA1B2C3D4u);
  EXPECT_EQ(log[1].kind, AccessKind::reg_read);
  EXPECT_EQ(log[1].addr, 0x1008u);
  EXPECT_EQ(bridge.refused(), 0u);
}

// The lane is bits 2 and 3 of the address. It chooses data register 29 + lane and strobes 0xF <<
// (8 + 4 * lane), so lane 3 writes register 32 with command 0xF00000 | 5.
TEST_F(J2aTest, EachLaneUsesItsRegisterAndStrobes) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  const uint32_t commands[4] = {0xF05, 0xF005, 0xF0005, 0xF00005};
  for (uint32_t lane = 0; lane < 4; ++lane) {
    SCOPED_TRACE(lane);
    bridge.clear_updates();
    const uint32_t address = 0x2000 + 4 * lane;
    ASSERT_EQ(chain_.do_j2a_cmd(JTAG_POSITION, true, address, 0x100 + lane), 0);
    const Updates u = without_polls(bridge.updates());
    // With the polls removed, entries 0 to 2 are the idle command and the two address registers,
    // entry 3 is the data and entry 4 the command that starts the write.
    EXPECT_EQ(u[3], std::make_pair(29 + lane, 0x100 + lane));
    EXPECT_EQ(u[4], std::make_pair(21u, commands[lane]));
    EXPECT_EQ(chip_.peek(address), 0x100 + lane);
  }
}

// Pins the edge of the poll limit. Both commands read the status 1001 times, so only the answer to
// the last read separates success from J2A_NO_RESPONSE.
TEST_F(J2aTest, ResponseValidOnTheLastPollIsInTimeAndOneLaterIsNot) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  bridge.set_valid_after(J2A_POLLS);
  CaptureStdout();
  EXPECT_EQ(chain_.do_j2a_cmd(JTAG_POSITION, true, 0x3000, 7), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(polls(bridge.updates()), 1001u);

  bridge.set_valid_after(J2A_POLLS + 1);
  bridge.clear_updates();
  CaptureStdout();
  EXPECT_EQ(chain_.do_j2a_cmd(JTAG_POSITION, false, 0x3000, 0), J2A_NO_RESPONSE);
  EXPECT_EQ(GetCapturedStdout(), "Error: do_j2a_cmd: No response valid came for Addr: 0x3000 , isWrite: 0\n");
  EXPECT_EQ(polls(bridge.updates()), 1001u);
}

TEST_F(J2aTest, CommandsStopAtTheFirstFailedScan) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  bridge.clear_updates();
  // Silenced after bring-up, so the connection is already open and the failure falls on the
  // command's own first scan.
  ftdi_.knobs(0).silent = true;
  CaptureStdout();
  EXPECT_EQ(chain_.do_j2a_cmd(JTAG_POSITION, true, 0x3000, 7), J2A_SCAN_FAILED);
  EXPECT_EQ(GetCapturedStdout(), "JTAG command write failed. Status = 20\n");
  // The first access's instruction went out; its answer never came, and nothing followed.
  EXPECT_TRUE(bridge.updates().empty());
  EXPECT_TRUE(chip_.log().empty());
}

// The start address 0x400C lies in lane 3, and each further word moves on one lane and wraps after
// lane 3. The strobes follow: 0xF << 20 for lane 3, then 0xF << 8 for lane 0.
TEST_F(J2aTest, BurstRotatesLanesFromTheFirstAddress) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  bridge.clear_updates();
  chip_.clear_log();
  const uint32_t words[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(chain_.do_j2a_burst(JTAG_POSITION, 0x400C, words, 8), 0);
  std::vector<uint32_t> command_words;
  for (const auto& u : bridge.updates()) {
    if (u.first == J2A_COMMAND) command_words.push_back(u.second);
  }
  // Framing, idle, eight words of lanes 3, 0, 1, 2, 3, 0, 1, 2, framing.
  const std::vector<uint32_t> expected = {0x19,       0,          0x07F0000D, 0x07000F0D, 0x0700F00D, 0x070F000D,
                                          0x07F0000D, 0x07000F0D, 0x0700F00D, 0x070F000D, 0x19};
  EXPECT_EQ(command_words, expected);
  const auto log = chip_.log();
  ASSERT_EQ(log.size(), 8u);
  for (uint32_t j = 0; j < 8; ++j) {
    EXPECT_EQ(log[j].kind, AccessKind::reg_write);
    EXPECT_EQ(log[j].addr, 0x400Cu + 4 * j);
    EXPECT_EQ(log[j].value, words[j]);
  }
  // When the bridge asks for nothing again, one look at the burst status is enough and no word is
  // repeated.
  EXPECT_EQ(polls(bridge.updates(), J2A_BURST_STATUS), 1u);
  EXPECT_TRUE(bridge.repeated().empty());
}

TEST_F(J2aTest, BurstSendsTheWordsTheBridgeAsksForAgain) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  bridge.set_burst_repeats(2);
  const uint32_t words[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  ASSERT_EQ(chain_.do_j2a_burst(JTAG_POSITION, 0x400C, words, 8), 0);
  // The first two words again, from the lane of 0x400C + 4 * 7.
  EXPECT_EQ(bridge.repeated(), (Updates{{2, 0x11}, {3, 0x22}}));
}

TEST_F(J2aTest, BurstWithoutResponseSaysSoAndStillClosesTheFrame) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  // With -1 the response never turns valid, so the poll runs to its limit.
  bridge.set_valid_after(-1);
  bridge.clear_updates();
  const uint32_t words[2] = {1, 2};
  CaptureStdout();
  EXPECT_EQ(chain_.do_j2a_burst(JTAG_POSITION, 0x5000, words, 2), J2A_NO_RESPONSE);
  EXPECT_EQ(GetCapturedStdout(), "Error: do_j2a_cmd: No response valid came for Addr: 0x5000 , len: 2\n");
  // The closing frame must go out even after a timeout, so it has to be the very last update.
  EXPECT_EQ(bridge.updates().back(), std::make_pair(J2A_COMMAND, J2A_FRAMING));
  EXPECT_EQ(polls(bridge.updates()), 3u + 1001u);
}

// Address 0x6004 is in lane 1, and all sixteen words use that lane's register 30 and strobes 0xF
// << 12. The chip's addresses still advance by 4 per word, so word 15 lands at 0x6004 + 60.
TEST_F(J2aTest, FixedLaneBurstOfSixteenWords) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  chip_.clear_log();
  uint32_t words[16];
  for (uint32_t j = 0; j < 16; ++j) words[j] = 0xB000 + j;
  bridge.clear_updates();
  ASSERT_EQ(chain_.do_j2a_burst16(JTAG_POSITION, 0x6004, words, 16), 0);
  const Updates u = bridge.updates();
  // Four updates of set-up, then three for each word: the command, the data and a zero to register
  // 32. Polls are not filtered out here, so an extra one would change the size.
  ASSERT_EQ(u.size(), 4u + 16 * 3);
  EXPECT_EQ(u[4], std::make_pair(J2A_COMMAND, 0x0F00F00Du));
  EXPECT_EQ(u[5], std::make_pair(30u, 0xB000u));
  EXPECT_EQ(u[6], std::make_pair(32u, 0u));
  const auto log = chip_.log();
  ASSERT_EQ(log.size(), 16u);
  EXPECT_EQ(log[15].addr, 0x6004u + 60);
  EXPECT_EQ(log[15].value, 0xB00Fu);
}

// This map has its own command, address and data registers, 60 to 62. The value 0x800000 in
// register 12 is the register bit for 115, the register then scanned: 115 + 36 = 151 = 4 * 32 +
// 23, so bit 23 of register 8 + 4.
TEST_F(J2aTest, AlternativeMapReadsAndWrites) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  bridge.clear_updates();
  chip_.clear_log();
  ASSERT_EQ(chain_.do_j2a_cmd_alt(JTAG_POSITION, true, 0x7010, 0x5EED), 0);
  EXPECT_EQ(without_polls(bridge.updates()),
            (Updates{{60, 0}, {61, 0x7010}, {62, 0x5EED}, {60, 0x5}, {12, 0x800000}, {115, 0x5EED}}));
  ASSERT_EQ(chain_.do_j2a_cmd_alt(JTAG_POSITION, false, 0x7010, 0), 0);
  EXPECT_EQ(chain_.j2a_alt_read_data(JTAG_POSITION), 0x5EEDu);
  const auto log = chip_.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kind, AccessKind::reg_write);
  EXPECT_EQ(log[1].kind, AccessKind::reg_read);
  EXPECT_EQ(log[1].addr, 0x7010u);
}

// Register bits sit 36 places up in a field that starts at register 8. For 30 that gives 66 = 2 *
// 32 + 2, bit 2 of register 10; for 3 it gives 39, bit 7 of register 9. A select simply writes the
// number to register 17.
TEST_F(J2aTest, RegisterBitAndSelectWrites) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bring_up();
  bridge.clear_updates();
  ASSERT_EQ(chain_.j2a_set_reg_bit(JTAG_POSITION, 30), 0);
  ASSERT_EQ(chain_.j2a_set_reg_bit(JTAG_POSITION, 3), 0);
  ASSERT_EQ(chain_.j2a_select(JTAG_POSITION, 41), 0);
  EXPECT_EQ(bridge.updates(), (Updates{{10, 1u << 2}, {9, 1u << 7}, {17, 41}}));
}

}  // namespace
}  // namespace tvx::wox::aux::testing
