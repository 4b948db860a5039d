// Listing, opening and closing bridge channels, and the USB transport:
// pieces, partial writes, silence and synchronisation.
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "MpsseFixture.hpp"

namespace tvx::wox::aux::testing {
namespace {

using TablesTest = MpsseFixture;

// Positions and counts cover only channels with a command engine: A and B of the quad, A of the
// older dual.
TEST_F(TablesTest, QuadListsAAndBAndTheOlderDualOnlyA) {
  ftdi_.add_bridge(BridgeKind::ft2232c, "Dual RS232");
  ftdi_.add_bridge(BridgeKind::ft2232h, "Board A Rev");  // " A" first occurs inside the text
  uint32_t count = 99;
  ASSERT_EQ(driver_.CountHiSpeedDevices(&count), 0u);
  // These two are the quad's channels; "Board A Rev" adds nothing, because the channel suffix is
  // looked for at its first occurrence.
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(driver_.CountDevices(&count), 0u);
  EXPECT_EQ(count, 1u);

  struct Case {
    uint32_t position;
    const char* name;
    const char* channel;
  };
  for (const Case& c : {Case{0, "Quad RS232-HS A", "A"}, Case{1, "Quad RS232-HS B", "B"}}) {
    char name[64] = {};
    char channel[5] = {};
    uint32_t location = 0;
    // Starts at a value that is no expected kind, so the check below proves the call wrote it.
    uint32_t kind = 9;
    ASSERT_EQ(driver_.GetHiSpeedDeviceDetails(c.position, name, sizeof name, &location, channel, sizeof channel, &kind),
              0u);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(channel, c.channel);
    EXPECT_EQ(kind, 2u);
    EXPECT_EQ(location, ftdi_.interface(quad_ + c.position).location_id);
  }
  char name[64];
  uint32_t location = 0;
  ASSERT_EQ(driver_.GetDeviceName(0, name, sizeof name, &location), 0u);
  EXPECT_STREQ(name, "Dual RS232 A");
  // The list has one entry, so position 1 is just past its end.
  EXPECT_EQ(driver_.GetDeviceName(1, name, sizeof name, &location), MPSSE_BAD_NAME_INDEX);
}

TEST_F(TablesTest, DetailBuffersMustHoldTheirTexts) {
  char name[64];
  char channel[8];
  uint32_t location = 0;
  uint32_t kind = 0;
  // 15 characters without the terminator: a buffer of 15 is refused and one of 16 is enough.
  const uint32_t exact = static_cast<uint32_t>(std::strlen("Quad RS232-HS A"));
  EXPECT_EQ(driver_.GetHiSpeedDeviceDetails(0, name, exact, &location, channel, 8, &kind), MPSSE_NAME_TOO_SMALL);
  // The name now fits, so the channel buffer decides. It must have 5 bytes although the text is a
  // single letter; 4 are refused here and 5 pass below.
  EXPECT_EQ(driver_.GetHiSpeedDeviceDetails(0, name, exact + 1, &location, channel, 4, &kind),
            MPSSE_CHANNEL_TOO_SMALL);
  EXPECT_EQ(driver_.GetHiSpeedDeviceDetails(0, nullptr, 64, &location, channel, 8, &kind), MPSSE_NULL_NAME);
  EXPECT_EQ(driver_.GetHiSpeedDeviceDetails(0, name, 64, &location, nullptr, 8, &kind), MPSSE_NULL_CHANNEL);
  EXPECT_EQ(driver_.GetHiSpeedDeviceDetails(2, name, 64, &location, channel, 8, &kind), MPSSE_BAD_NAME_INDEX);
  EXPECT_EQ(driver_.GetHiSpeedDeviceDetails(0, name, exact + 1, &location, channel, 5, &kind), 0u);
  // Only a quad is attached, so the older list is empty, which is reported as no device and not as
  // a bad index.
  EXPECT_EQ(driver_.GetDeviceName(0, name, 64, &location), MPSSE_NO_DEVICE);
}

TEST_F(TablesTest, OpensAreCheckedAgainstTheListAndTheTable) {
  // Same description as the fixture's bridge but other locations, and listed after it.
  const size_t twin = ftdi_.add_bridge(BridgeKind::ft4232h, "Quad RS232-HS");
  const size_t nowhere = ftdi_.add_bridge(BridgeKind::ft2232h, "Hidden HS", {.location_zero = true});
  char channel[] = "B";
  MpsseJtagHandle h = nullptr;
  // The first listed device with the description decides.
  EXPECT_EQ(driver_.OpenHiSpeedDevice("Quad RS232-HS B", ftdi_.interface(twin + 1).location_id, channel, &h),
            MPSSE_BAD_LOCATION);
  // A listed location of zero is taken to mean that the channel is held elsewhere.
  EXPECT_EQ(driver_.OpenHiSpeedDevice("Hidden HS B", ftdi_.interface(nowhere + 1).location_id, channel, &h),
            MPSSE_IN_USE);
  EXPECT_EQ(driver_.OpenHiSpeedDevice("No Such B", 1, channel, &h), MPSSE_BAD_NAME);
  char bad[] = "C";
  EXPECT_EQ(driver_.OpenHiSpeedDevice("Quad RS232-HS B", channel_b().location_id, bad, &h), MPSSE_BAD_CHANNEL);

  MpsseJtagHandle first = open_b();
  // The second open finds the table entry and hands back its handle.
  MpsseJtagHandle second = open_b();
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(driver_.Close(first), 0u);
  // The first Close removed the entry although there were two opens, so the handle is now unknown.
  EXPECT_EQ(driver_.Close(first), 1u);
  EXPECT_FALSE(channel_b().open);
}

TEST_F(TablesTest, AnOpenThatFailsRecordsNothing) {
  const size_t broken = ftdi_.add_bridge(BridgeKind::ft2232h, "Broken HS", {.failing_open = true});
  char channel[] = "A";
  MpsseJtagHandle h = nullptr;
  EXPECT_EQ(driver_.OpenHiSpeedDevice("Broken HS A", ftdi_.interface(broken).location_id, channel, &h), 3u);
  // The layer's status 3 came back from the open above. Had the failed open left an entry, this
  // would not be the invalid-handle status.
  EXPECT_EQ(driver_.Setup(h, 0), 1u);
}

TEST_F(TablesTest, ChannelOpenedByAnotherProcessIsInUse) {
  MpsseJtagHandle h = open_b();
  ASSERT_NE(h, nullptr);
  // The child gets a copy of the driver with its tables filled in, but the recorded pid is still
  // the parent's.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char name[] = "Quad RS232-HS B";
    char channel[] = "B";
    MpsseJtagHandle mine = nullptr;
    const MpsseJtagStatus st = driver_.OpenHiSpeedDevice(name, channel_b().location_id, channel, &mine);
    // The parent's handle is not this process's either.
    const MpsseJtagStatus scan = driver_.ClockPulses(h, 8);
    // The child reports through its exit code, since a failed expectation there would not reach
    // the parent. _exit also keeps it from running the rest of the test program.
    _exit(st == MPSSE_IN_USE && scan == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TablesTest, ListsStopAtFiftyAndTheFiftyFirstOpenGetsNoSlot) {
  // 25 duals with two channels each, plus the quad's two from the fixture, make 52.
  for (int i = 0; i < 25; ++i) ftdi_.add_bridge(BridgeKind::ft2232h, "Dual HS " + std::to_string(i));
  const size_t older = ftdi_.add_bridge(BridgeKind::ft2232c, "Dual RS232");
  uint32_t count = 0;
  ASSERT_EQ(driver_.CountHiSpeedDevices(&count), 0u);
  EXPECT_EQ(count, 50u);  // 52 attached
  std::vector<MpsseJtagHandle> handles;
  for (uint32_t p = 0; p < 50; ++p) {
    char name[64];
    char channel[8];
    uint32_t location = 0;
    uint32_t kind = 0;
    ASSERT_EQ(driver_.GetHiSpeedDeviceDetails(p, name, 64, &location, channel, 8, &kind), 0u);
    MpsseJtagHandle h = nullptr;
    ASSERT_EQ(driver_.OpenHiSpeedDevice(name, location, channel, &h), 0u) << p;
    handles.push_back(h);
  }
  MpsseJtagHandle last = nullptr;
  // The older device goes into the other table, which still has room, so the open succeeds; the 50
  // Hi-Speed opens have already taken all the slots.
  ASSERT_EQ(driver_.OpenDevice("Dual RS232 A", ftdi_.interface(older).location_id, &last), 0u);
  const uint8_t data[] = {0x01};
  uint8_t read[8];
  uint32_t bytes = 0;
  // The arguments are valid, so status 1 can only come from the missing slot.
  EXPECT_EQ(driver_.DeviceSeqAddWrite(last, false, 8, data, 1, 2), 1u);
  EXPECT_EQ(driver_.DeviceSeqClear(last), 1u);
  EXPECT_EQ(driver_.SeqRun(last, read, &bytes), 1u);
  // Slot 0 belongs to the first channel and stays untouched.
  EXPECT_EQ(driver_.SeqRun(handles[0], read, &bytes), MPSSE_NO_SEQUENCE);
  EXPECT_EQ(driver_.Close(last), 0u);
}

TEST_F(TablesTest, LongStringsGoInPiecesOf4096) {
  MpsseJtagHandle h = ready_b();
  std::vector<uint8_t> data(65535, 0x5A);
  // The string is 3 bytes of move, 3 of header, 65534 data bytes, 3 for the seven leftover bits
  // and 3 for the closing move: 65546 = 16 * 4096 + 10.
  ASSERT_EQ(driver_.ScanWrite(h, false, 524280, data.data(), 65535, 2), 0u);
  const auto& writes = channel_b().writes;
  ASSERT_EQ(writes.size(), 17u);  // 65546 bytes
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(writes[i].size(), 4096u);
  EXPECT_EQ(writes[16].size(), 10u);
  const Bytes all = channel_b().written();
  // The length field is one less than the count, low byte first: 0xFFFD stands for 65534 bytes.
  EXPECT_EQ(Bytes(all.begin(), all.begin() + 6), (Bytes{0x4B, 0x02, 0x01, 0x19, 0xFD, 0xFF}));
  // The top bit of 0x5A is 0, so the closing move carries 0x03; with a 1 it would be 0x83.
  EXPECT_EQ(Bytes(all.end() - 6, all.end()), (Bytes{0x1B, 0x06, 0x5A, 0x4B, 0x02, 0x03}));
}

TEST_F(TablesTest, PartialWritesContinueAndWritesOfNothingEndWithAnError) {
  MpsseJtagHandle h = ready_b();
  ftdi_.knobs(0).write_limit = 1000;
  std::vector<uint8_t> data(5000);
  // A counting pattern, so that a piece sent twice or left out shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t read[5000];
  uint32_t bytes = 0;
  ASSERT_EQ(driver_.ScanWriteRead(h, false, 40000, data.data(), 5000, read, &bytes, 2), 0u);
  for (const Bytes& w : channel_b().writes) EXPECT_LE(w.size(), 1000u);
  const Bytes all = channel_b().written();
  // Move, header, all data bytes but the last, that byte's seven bits, closing move, and one byte
  // that makes the bridge return its data at once.
  ASSERT_EQ(all.size(), 3u + 3 + 4999 + 3 + 3 + 1);
  EXPECT_TRUE(std::equal(data.begin(), data.end() - 1, all.begin() + 6));

  // Now the bridge accepts nothing. The driver must try again, but only a bounded number of times,
  // before it reports the I/O error.
  ftdi_.knobs(0).write_limit = 0;
  channel_b().clear_writes();
  EXPECT_EQ(driver_.ClockPulses(h, 8), 4u);
  EXPECT_GE(channel_b().writes.size(), 2u);
  EXPECT_LE(channel_b().writes.size(), 100u);
}

TEST_F(TablesTest, SilenceEndsReadsAfterFiveSeconds) {
  MpsseJtagHandle h = ready_b();
  ftdi_.knobs(0).silent = true;
  uint8_t read[4];
  uint32_t bytes = 0;
  // Time is virtual here, so the five-second wait costs the test nothing.
  const auto start = clock_.clock().peek();
  EXPECT_EQ(driver_.ScanRead(h, false, 32, read, &bytes, 2), MPSSE_COMMAND_FAILED);
  EXPECT_GE(clock_.clock().peek() - start, std::chrono::seconds(5));
  EXPECT_LT(clock_.clock().peek() - start, std::chrono::seconds(6));
}

TEST_F(TablesTest, SynchronisationSkipsStaleBytesAndFailsWithoutAnEcho) {
  // Holds the traps for the echo search: 0xFA with the wrong follower, the pair in reverse order,
  // and a last 0xFA standing directly before the real echo.
  ftdi_.knobs(0).garbage = {0xFA, 0x00, 0xAA, 0xFA};
  MpsseJtagHandle h = open_b();
  EXPECT_EQ(driver_.Setup(h, 0), 0u);
  EXPECT_EQ(tap_->state(), emulator::TapState::run_test_idle);

  ftdi_.knobs(0).silent = true;
  // Without an echo Setup reports its own status, not the MPSSE_COMMAND_FAILED of an ordinary
  // read.
  EXPECT_EQ(driver_.Setup(h, 0), MPSSE_SYNC_FAILED);
}

}  // namespace
}  // namespace tvx::wox::aux::testing
