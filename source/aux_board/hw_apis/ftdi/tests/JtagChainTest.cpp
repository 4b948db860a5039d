// The chain description, the connection and the instruction-then-data scans
// over TAPs in bypass; the bit routines.
#include <cstdio>
#include <cstring>

#include "ChainFixture.hpp"
#include "JtagBits.hpp"
#include "d2xx/D2xx.hpp"

namespace tvx::wox::aux::testing {
namespace {

using ChainTest = ChainFixture;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Sixteen is a valid count but not a valid index. The refused count of 17 leaves 16 in force,
// which is why index 15 is still accepted afterwards and the later messages name 16.
TEST_F(ChainTest, ConfigurationRefusesWhatTheChainCannotHold) {
  CaptureStdout();
  EXPECT_EQ(chain_.set_num_taps(16), 0);
  EXPECT_EQ(chain_.set_num_taps(17), -1);
  EXPECT_EQ(chain_.set_tap_info(16, 7, 32), -1);
  EXPECT_EQ(chain_.enable_tap(16), -1);
  EXPECT_EQ(chain_.set_tap_info(15, 7, 32), 0);
  EXPECT_EQ(chain_.enable_tap(15), 0);
  EXPECT_EQ(GetCapturedStdout(),
            "ftdi: Error: Maximum number of taps cannot be more than 16, but passed tap count: 17\n"
            "ftdi: Error: The max number of taps set is 16, cannot set tap info for idx: 16\n"
            "ftdi: Error: Total taps configuread are 16, but provided 16 to enable\n");
}

// There is no bring-up here, so the scan opens the connection itself and then succeeds without
// shifting. The output keeps its pattern, which shows that nothing was written to it.
TEST_F(ChainTest, AChainOfNoTapsShiftsNothing) {
  build(1, 0);
  ASSERT_EQ(chain_.set_num_taps(0), 0);
  const uint32_t ir = 2;
  const uint32_t in = 0;
  uint32_t out = 0xA5A5A5A5;
  const uint64_t clocks = channel_b().engine->clocks();
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &in, &out), 0);
  EXPECT_EQ(out, 0xA5A5A5A5u);
  // Only the connection's set-up clocked the chain.
  EXPECT_EQ(channel_b().engine->clocks() - clocks, 7u + 7 + 1);
}

// The caller passes and receives only the 32 bits of the middle TAP. The chain adds the padding
// for its neighbours on the way out and drops their bypass bits on the way back.
TEST_F(ChainTest, MiddleTapOfThreeIsScannedWithTheOthersInBypass) {
  emulator::J2aBridgeTap& bridge = build(3, 1);
  bring_up();
  // Drops the writes of the connection's set-up, so the list holds just two: one for the
  // instruction scan and one for the data scan.
  channel_b().clear_writes();
  const uint32_t ir = 2;
  const uint32_t in = 0;
  uint32_t out = 0;
  ASSERT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &in, &out), 0);
  EXPECT_EQ(out, emulator::J2aBridgeTap::DEFAULT_IDCODE);
  // 21 instruction bits: seven ones for TAP 2, the instruction, seven ones for TAP 0.
  const std::vector<Bytes> expected = {
      {0x4B, 0x03, 0x03, 0x39, 0x01, 0x00, 0x7F, 0xC1, 0x3B, 0x03, 0x1F, 0x6B, 0x03, 0x83, 0x87},
      // 34 data bits: a bypass bit, 32 data bits, a bypass bit.
      {0x4B, 0x02, 0x01, 0x39, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3B, 0x00, 0x02, 0x6B, 0x02, 0x83, 0x87},
  };
  EXPECT_EQ(channel_b().writes, expected);
  EXPECT_EQ(bridge.instruction(), 2u);
}

// Each refusal comes from the description or the length, before a working connection is touched.
// One capture spans all three, and the messages are looked up in it at the end.
TEST_F(ChainTest, ScansRefuseAChainThatIsNotDescribedOrTooLong) {
  build(3, 2);
  bring_up();
  const uint32_t ir = 2;
  const uint32_t in = 0;
  uint32_t out = 0;
  CaptureStdout();
  ASSERT_EQ(chain_.set_num_taps(1), 0);  // lowered after TAP 2 was selected
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &in, &out), -1);
  ASSERT_EQ(chain_.set_num_taps(2), 0);
  ASSERT_EQ(chain_.enable_tap(1), 0);
  ASSERT_EQ(chain_.set_tap_info(1, 7, 32), 0);  // TAP 0 left without lengths
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &in, &out), -1);
  ASSERT_EQ(chain_.set_tap_info(0, 7, 600000), 0);
  ASSERT_EQ(chain_.enable_tap(0), 0);
  // Buffers of 18751 words hold the full 600000 bits, so the scan is refused for its length and
  // not for want of room.
  std::vector<uint32_t> big(600000 / 32 + 1);
  std::vector<uint32_t> big_out(600000 / 32 + 1);
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 600000, big.data(), big_out.data()), -1);
  const std::string said = GetCapturedStdout();
  EXPECT_NE(said.find("selected tap 2 is not below the tap count 1"), std::string::npos) << said;
  EXPECT_NE(said.find("lengths of tap 0 are not set"), std::string::npos) << said;
  EXPECT_NE(said.find("does not fit"), std::string::npos) << said;
  EXPECT_NE(chain_.handle(), nullptr);  // refusals do not drop the connection
}

// Ones are shifted in so that the IDCODE coming out cannot be mistaken for an echo of the input.
TEST_F(ChainTest, IdcodeOfTheChipIsCapturedWithAllOnes) {
  emulator::J2aBridgeTap& bridge = build(1, 0);
  bridge.set_idcode(0x4BA00477);
  const uint32_t ir = J2A_IDCODE;
  const uint32_t ones = 0xFFFFFFFF;
  uint32_t out = 0;
  ASSERT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &ones, &out), 0);  // opens on the first scan
  EXPECT_EQ(out, 0x4BA00477u);
  // The flag false scans the instruction register and true the data register. Seven bits come
  // back, hence the mask, and a TAP following IEEE 1149.1 captures 01 in the lowest two.
  ASSERT_EQ(chain_.scan_register(JTAG_POSITION, false, 7, &ir, &out), 0);
  EXPECT_EQ(out & 0x7F, 0x1u);  // the instruction register's capture
}

// What comes back never runs past what the caller asked for, whatever the
// TAP's own register length; a caller that wants nothing back passes none.
TEST_F(ChainTest, TheCapturedBitsFitTheCallersBuffer) {
  build(1, 0);
  bring_up();
  ASSERT_EQ(chain_.set_tap_info(0, 7, 64), 0);  // described longer than the scans below
  const uint32_t ir = 2;
  const uint32_t ones = 0xFFFFFFFF;
  // The guard lies directly behind the word, so a capture written by the described 64 bits instead
  // of the requested 32 would overwrite it.
  struct {
    uint32_t word;
    uint32_t guard;
  } out{0, 0x5A5A5A5A};
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &ones, &out.word), 0);
  EXPECT_EQ(out.guard, 0x5A5A5A5Au);
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &ones, nullptr), 0);
  EXPECT_EQ(chain_.scan_register(JTAG_POSITION, true, 32, &ones, &out.word), 0);
  EXPECT_EQ(out.guard, 0x5A5A5A5Au);
  EXPECT_EQ(chain_.scan_register(JTAG_POSITION, false, 7, &ir, nullptr), 0);
  // A 64-bit field given room for 64 bits fills both words.
  const uint32_t wide_in[2] = {0x12345678, 0x9ABCDEF0};
  // Two words of room for 64 bits, with the third as the guard.
  uint32_t wide_out[3] = {0, 0, 0x5A5A5A5A};
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 64, wide_in, wide_out), 0);
  EXPECT_EQ(wide_out[2], 0x5A5A5A5Au);
}

// Unlike a refused description, a failed transfer drops the handle and closes the channel, so the
// next scan has to start from a fresh connection.
TEST_F(ChainTest, AFailedScanClosesTheConnection) {
  build(1, 0);
  bring_up();
  // Set after bring-up, so that the open succeeds and the scan is what fails.
  ftdi_.knobs(0).silent = true;
  const uint32_t ir = 2;
  const uint32_t in = 0;
  uint32_t out = 0;
  CaptureStdout();
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &in, &out), -1);
  EXPECT_EQ(GetCapturedStdout(), "JTAG command write failed. Status = 20\n");
  EXPECT_EQ(chain_.handle(), nullptr);
  EXPECT_FALSE(channel_b().open);
}

TEST_F(ChainTest, ConnectionThatCannotOpenFailsTheScan) {
  build(1, 0);
  // Set before a connection exists. The scan tries to open one first, so its -1 here comes from
  // the open.
  ftdi_.knobs(0).failing_open = true;
  const uint32_t ir = 2;
  const uint32_t in = 0;
  uint32_t out = 0;
  CaptureStdout();
  EXPECT_EQ(chain_.ir_dr_scan(JTAG_POSITION, 7, &ir, 32, &in, &out), -1);
  EXPECT_EQ(GetCapturedStdout(), "DBG: FAILURE IN ftdi_jtag_init\n");
}

// Failing to set up the channel exits the process instead of returning an error, so it can only be
// watched from a child process.
TEST(ChainDeathTest, ChannelThatCannotBeSetUpEndsTheProcessWith255) {
  // The threadsafe style runs the test again in a fresh process, and the emulated bridges are
  // built inside the statement so that they exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        emulator::ScopedVirtualClock clock;
        emulator::ScopedEmulatedFtdi bridges;
        bridges.ftdi().add_bridge(BridgeKind::ft4232h, "Quad RS232-HS", {.silent = true});
        ftdi_jtag_init(JTAG_POSITION);
      },
      ::testing::ExitedWithCode(255), "");
}

// Covers the free functions, which share one chain instead of the fixture's own. The order
// matters: the count, then the lengths and the selected TAP, then set-up and open, and only then
// commands.
TEST(ChainProcessTest, TheProcessChainRunsOverTheInstalledBridges) {
  emulator::ScopedVirtualClock clock;
  emulator::ScopedEmulatedFtdi bridges;
  emulator::Zel2Chip chip;
  const size_t quad = bridges.ftdi().add_bridge(BridgeKind::ft4232h, "Quad RS232-HS");
  // The TAP hangs on the entry after the quad's first one, the second channel.
  bridges.ftdi().add_tap(quad + 1, std::make_unique<emulator::J2aBridgeTap>(chip));
  ASSERT_EQ(jtag_set_num_taps(1), 0);
  ASSERT_EQ(jtag_set_tap_info(0, 7, 32), 0);
  ASSERT_EQ(jtag_enable_tap(0), 0);
  ASSERT_EQ(ftdi_jtag_setup(JTAG_POSITION), 0);
  ASSERT_EQ(ftdi_jtag_open(JTAG_POSITION), 0);
  ASSERT_EQ(do_j2a_cmd(JTAG_POSITION, 1, 0x00A0, 0x600DCAFE), 0);
  ASSERT_EQ(do_j2a_cmd(JTAG_POSITION, 0, 0x00A0, 0), 0);
  EXPECT_EQ(j2a_read_data(JTAG_POSITION, 0x00A0), 0x600DCAFEu);
  // The shared chain is not owned by this test, so its handle is closed before the emulated
  // bridges go away.
  ASSERT_EQ(MpsseJtag_Close(jtag_chain().handle()), 0u);
}

// A field of 9 bits at bit 28 puts 4 bits at the top of word 0 and the other 5 at the bottom of
// word 1. The 34-bit field at bit 5 likewise fills 27 bits of word 0 and 7 of word 1.
TEST(JtagBitsTest, FieldsCrossWordBoundaries) {
  uint32_t words[3] = {0, 0, 0};
  set_bits(words, 0x1FF, 28, 9);
  EXPECT_EQ(words[0], 0xF0000000u);
  EXPECT_EQ(words[1], 0x1Fu);
  const uint32_t field[2] = {0xDEADBEEF, 0x3};
  // Starts as all ones, so the zeros of the field come back right only if the copy overwrites bits
  // instead of merging them in.
  uint32_t out[3] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  copy_bits(out, field, 5, 34);
  uint32_t back[2] = {};
  extract_bits(out, back, 5, 34);
  EXPECT_EQ(back[0], 0xDEADBEEFu);
  EXPECT_EQ(back[1], 0x3u);
  EXPECT_EQ(out[0] & 0x1F, 0x1Fu);  // bits below the field keep their values
  uint32_t reversed = 0;
  const uint32_t forward = 0b0001011;
  // Reversal is within the given 7 bits, not the whole word: bit 0 moves to bit 6.
  reverse_bits(&forward, &reversed, 7);
  EXPECT_EQ(reversed, 0b1101000u);
}

}  // namespace
}  // namespace tvx::wox::aux::testing
