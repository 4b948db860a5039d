// Command strings of the driver, byte for byte, against the emulated engine
// and TAP: set-up, scans, clock pulses, lines, and the argument checks.
#include <cstring>
#include <string>

#include "MpsseFixture.hpp"

namespace tvx::wox::aux::testing {
namespace {

using ScanTest = MpsseFixture;

TEST_F(ScanTest, FirstSetUpSynchronisesAndResetsTheTapTwice) {
  MpsseJtagHandle h = open_b();
  ASSERT_EQ(driver_.Setup(h, 3), 0u);
  // Each inner list is one USB write, so this fixes the grouping as well as the bytes. 0xAA and
  // 0xAB are the invalid opcodes whose echoes prove synchronisation; they must come before the
  // settings. The last write resets the TAP: 0x06 stands for seven clocks with TMS high, where
  // five would do, and one low clock enters Run-Test/Idle.
  const std::vector<Bytes> expected = {
      {0x8A}, {0x97}, {0x8D}, {0xAA}, {0xAB}, {0x80, 0x08, 0x0B, 0x82, 0x00, 0x00}, {0x86, 0x03, 0x00}, {0x85},
      {0x80, 0x08, 0x0B, 0x4B, 0x06, 0x7F, 0x4B, 0x06, 0x7F, 0x4B, 0x00, 0x00}};
  EXPECT_EQ(channel_b().writes, expected);
  EXPECT_EQ(channel_b().engine->divisor(), 3u);
  EXPECT_EQ(channel_b().latency, 16);
  EXPECT_EQ(channel_b().write_timeout, 5000u);
  EXPECT_EQ(tap_->state(), emulator::TapState::run_test_idle);

  channel_b().clear_writes();
  ASSERT_EQ(driver_.Setup(h, 0), 0u);
  // The state is known by now, so the reset clocks appear once.
  EXPECT_EQ(channel_b().writes.back(), (Bytes{0x80, 0x08, 0x0B, 0x4B, 0x06, 0x7F, 0x4B, 0x00, 0x00}));
  uint32_t frequency = 0;
  EXPECT_EQ(driver_.SetClockDivisor(h, 3, &frequency), 0u);
  // Setup turned divide-by-5 off: 60 MHz / ((1 + 3) * 2).
  EXPECT_EQ(frequency, 7500000u);
}

TEST_F(ScanTest, TwoBitWriteFromIdleToIdle) {
  MpsseJtagHandle h = ready_b();
  const uint8_t data[] = {0x02};
  ASSERT_EQ(driver_.ScanWrite(h, false, 2, data, 1, MPSSE_JTAG_RUN_TEST_IDLE), 0u);
  // TMS bits go out lowest first: 0x01 over three clocks is 1, 0, 0, from Run-Test/Idle to
  // Shift-DR. One data bit, 0, is shifted. The final byte 0x83 has TMS 1, 1, 0 back to idle, and
  // its top bit holds the second data bit, 1, on TDI.
  EXPECT_EQ(channel_b().written(), (Bytes{0x4B, 0x02, 0x01, 0x1B, 0x00, 0x02, 0x4B, 0x02, 0x83}));
  EXPECT_EQ(tap_->state(), emulator::TapState::run_test_idle);
}

TEST_F(ScanTest, ThirtyTwoBitWriteReadReadsFiveAndReturnsFour) {
  MpsseJtagHandle h = ready_b();
  const uint8_t data[] = {0x11, 0x22, 0x33, 0x84};
  uint8_t read[4] = {};
  uint32_t bytes = 0;
  ASSERT_EQ(driver_.ScanWriteRead(h, false, 32, data, 4, read, &bytes, MPSSE_JTAG_RUN_TEST_IDLE), 0u);
  // Three whole bytes, then seven bits of 0x84, whose top bit goes into the 0x83 of the closing
  // move. That move uses the reading opcode, because the last TDO bit arrives with it.
  EXPECT_EQ(channel_b().written(), (Bytes{0x4B, 0x02, 0x01, 0x39, 0x02, 0x00, 0x11, 0x22, 0x33, 0x3B, 0x06, 0x84,
                                          0x6B, 0x02, 0x83, 0x87}));
  // 3 whole bytes, one for the seven bits and one for the move; the driver joins the last two into
  // the fourth result byte.
  EXPECT_EQ(channel_b().read_bytes, 5u);
  EXPECT_EQ(bytes, 4u);
  // The TAP still holds IDCODE after reset, so the capture is the identification.
  EXPECT_EQ(Bytes(read, read + 4), (Bytes{0xEF, 0xBF, 0xAD, 0xDE}));
}

TEST_F(ScanTest, NineBitReadKeepsOnlyBitZeroOfTheLastByte) {
  MpsseJtagHandle h = ready_b();
  // Filled with ones so that leftover high bits in the last byte would show.
  uint8_t read[2] = {0xFF, 0xFF};
  uint32_t bytes = 0;
  ASSERT_EQ(driver_.ScanRead(h, false, 9, read, &bytes, MPSSE_JTAG_RUN_TEST_IDLE), 0u);
  // Of nine bits, eight make one whole byte and the ninth goes with the move, so there is no
  // command for single bits.
  EXPECT_EQ(channel_b().written(), (Bytes{0x4B, 0x02, 0x01, 0x28, 0x00, 0x00, 0x6B, 0x02, 0x03, 0x87}));
  EXPECT_EQ(channel_b().read_bytes, 2u);
  EXPECT_EQ(bytes, 2u);
  // The identification is 0xDEADBFEF: its low byte is 0xEF, and bit 8, the lowest bit of 0xBF, is
  // 1.
  EXPECT_EQ(Bytes(read, read + 2), (Bytes{0xEF, 0x01}));
}

TEST_F(ScanTest, ArgumentsAreCheckedBeforeAnyByteGoesOut) {
  MpsseJtagHandle h = ready_b();
  uint8_t data[65536] = {};
  uint8_t read[65536] = {};
  uint32_t bytes = 0;
  struct Case {
    uint32_t bits;
    uint32_t size;
    uint32_t state;
    MpsseJtagStatus status;
  };
  // One bit is below the minimum of two. 65535 bytes hold 524280 bits, so 524281 is one too many.
  // 25 bits need 4 bytes, one more than the 3 given.
  const Case cases[] = {
      {1, 4, 2, MPSSE_BAD_BITS},      {524281, 65535, 2, MPSSE_BAD_BITS}, {25, 3, 2, MPSSE_WRITE_TOO_SMALL},
      {8, 0, 2, MPSSE_BAD_WRITE_SIZE}, {8, 65536, 2, MPSSE_BAD_WRITE_SIZE}, {8, 1, 0, MPSSE_BAD_STATE},
      {8, 1, 7, MPSSE_BAD_STATE},      {8, 1, 5, MPSSE_BAD_STATE},        {8, 1, 6, MPSSE_BAD_STATE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    EXPECT_EQ(driver_.ScanWrite(h, false, c.bits, data, c.size, c.state), c.status);
    EXPECT_EQ(driver_.ScanWriteRead(h, true, c.bits, data, c.size, read, &bytes, c.state), c.status);
  }
  // Both pointers are null, and the write buffer is reported first.
  EXPECT_EQ(driver_.ScanWriteRead(h, true, 8, nullptr, 1, nullptr, &bytes, 2), MPSSE_NULL_WRITE);
  EXPECT_EQ(driver_.ScanWriteRead(h, true, 8, data, 1, nullptr, &bytes, 2), MPSSE_NULL_READ);
  EXPECT_EQ(driver_.ScanRead(h, true, 8, nullptr, &bytes, 2), MPSSE_NULL_READ);
  EXPECT_EQ(driver_.ScanRead(h, true, 8, read, &bytes, 6), MPSSE_BAD_STATE);
  // A handle that was never opened is looked up in the tables and refused.
  EXPECT_EQ(driver_.ScanWrite(reinterpret_cast<MpsseJtagHandle>(0x1234), false, 8, data, 1, 2), 1u);
  // All the refused calls above must leave the engine and the tracked TAP state as they were.
  EXPECT_TRUE(channel_b().writes.empty());
}

TEST_F(ScanTest, ClockPulsesGoInChunksOf256000AfterFiveIdleClocks) {
  MpsseJtagHandle h = ready_b();
  const uint64_t before = channel_b().engine->clocks();
  ASSERT_EQ(driver_.ClockPulses(h, 256000), 0u);
  // 0x04 stands for five idle clocks. 0x7CFF is 31999, one less than the 32000 zero bytes that
  // make 256000 clocks.
  Bytes expected = {0x4B, 0x04, 0x00, 0x19, 0xFF, 0x7C};
  expected.resize(expected.size() + 32000, 0x00);
  ASSERT_EQ(channel_b().writes.size(), 8u);  // 32006 bytes in pieces of 4096
  EXPECT_EQ(channel_b().written(), expected);
  EXPECT_EQ(channel_b().engine->clocks() - before, 5u + 256000u);

  channel_b().clear_writes();
  ASSERT_EQ(driver_.ClockPulses(h, 256001), 0u);
  // The one pulse left over is sent as a single-bit command in a string of its own, after the full
  // chunk has gone out.
  expected.insert(expected.end(), {0x1B, 0x00, 0xFF});
  EXPECT_EQ(channel_b().written(), expected);
  EXPECT_EQ(channel_b().writes.back(), (Bytes{0x1B, 0x00, 0xFF}));
  EXPECT_EQ(driver_.ClockPulses(h, 0), MPSSE_BAD_PULSES);
  // One past 2000000000.
  EXPECT_EQ(driver_.ClockPulses(h, 2000000001u), MPSSE_BAD_PULSES);
  EXPECT_EQ(tap_->state(), emulator::TapState::run_test_idle);
}

TEST_F(ScanTest, HiSpeedPulsesCheckTheirUnitsAndSplitLongCounts) {
  MpsseJtagHandle h = ready_b();
  EXPECT_EQ(driver_.HiSpeedClockPulses(h, false, 9, false, false), MPSSE_BAD_PULSES_8);
  EXPECT_EQ(driver_.HiSpeedClockPulses(h, true, 0, false, false), MPSSE_BAD_PULSES_UNITS);
  // Units are of eight clocks, so this is just above the same total of 2000000000.
  EXPECT_EQ(driver_.HiSpeedClockPulses(h, true, 250000001u, false, false), MPSSE_BAD_PULSES_UNITS);
  EXPECT_TRUE(channel_b().writes.empty());
  ASSERT_EQ(driver_.HiSpeedClockPulses(h, false, 8, false, false), 0u);
  // The length is sent as one less than the count: 7 for eight clocks.
  EXPECT_EQ(channel_b().writes.back(), (Bytes{0x8E, 0x07}));
  ASSERT_EQ(driver_.HiSpeedClockPulses(h, true, 2, true, true), 0u);
  EXPECT_EQ(channel_b().writes.back(), (Bytes{0x98, 0x01, 0x00}));
  ASSERT_EQ(driver_.HiSpeedClockPulses(h, true, 2, true, false), 0u);
  EXPECT_EQ(channel_b().writes.back(), (Bytes{0x99, 0x01, 0x00}));
  const uint64_t before = channel_b().engine->clocks();
  ASSERT_EQ(driver_.HiSpeedClockPulses(h, true, 65537, false, false), 0u);
  // One command holds at most 65536 units, written as 0xFFFF; the last unit needs a second
  // command, whose length field is 0.
  EXPECT_EQ(channel_b().writes.back(), (Bytes{0x8F, 0xFF, 0xFF, 0x8F, 0x00, 0x00}));
  // The count is exact: unlike ClockPulses, no idle clocks are added.
  EXPECT_EQ(channel_b().engine->clocks() - before, 65537u * 8);
}

TEST_F(ScanTest, LatencyVersionAndStatusTexts) {
  MpsseJtagHandle h = ready_b();
  EXPECT_EQ(driver_.SetLatency(h, 1), MPSSE_BAD_LATENCY);
  // The refused value must not have reached the bridge, which still has the 16 ms from Setup.
  EXPECT_EQ(channel_b().latency, 16);
  EXPECT_EQ(driver_.SetLatency(h, 2), 0u);
  uint8_t latency = 0;
  EXPECT_EQ(driver_.GetLatency(h, &latency), 0u);
  EXPECT_EQ(latency, 2);

  char version[4] = {};
  // The three characters of the version need a fourth byte for the terminator.
  EXPECT_EQ(driver_.GetVersion(version, 3), MPSSE_VERSION_TOO_SMALL);
  EXPECT_EQ(driver_.GetVersion(nullptr, 4), MPSSE_NULL_VERSION);
  EXPECT_EQ(driver_.GetVersion(version, 4), 0u);
  EXPECT_STREQ(version, "2.0");

  struct Case {
    const char* language;
    MpsseJtagStatus status;
    uint32_t size;
    MpsseJtagStatus result;
    const char* text;
  };
  const std::string index_text = "Invalid device name index.";
  // An unknown status is reported before the language is looked at, as "XX" with 7 shows. The
  // language must match in case, so "en" is unsupported. Both failures still write a text, while a
  // buffer too small for text and terminator is left alone.
  const Case cases[] = {
      {"XX", 7, 100, 54, "Unknown status code = 7"},
      {"EN", 55, 100, 54, "Unknown status code = 55"},
      {"en", 22, 100, 53, "Unsupported language code."},
      {"EN", 22, static_cast<uint32_t>(index_text.size()), 52, nullptr},
      {"EN", 22, static_cast<uint32_t>(index_text.size() + 1), 0, "Invalid device name index."},
      {"EN", 27, 100, 0, "Device already in use by another application."},
      {"EN", 0, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    char text[100];
    // A known filler, so that an untouched buffer can be told from a written one.
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(driver_.GetStatusText(c.language, c.status, text, c.size), c.result);
    if (c.text != nullptr) {
      EXPECT_STREQ(text, c.text);
    } else {
      EXPECT_EQ(text[0], '#');
    }
  }
  char text[8];
  EXPECT_EQ(driver_.GetStatusText(nullptr, 1, text, 8), MPSSE_NULL_LANGUAGE);
  EXPECT_EQ(driver_.GetStatusText("EN", 1, nullptr, 8), MPSSE_NULL_TEXT);
}

TEST_F(ScanTest, QuadBridgeSetsOnlyItsLowLinesAndReadsThemBack) {
  MpsseJtagHandle h = ready_b();
  MpsseJtagLowPins low{};
  low.pins[0] = {1, 1};
  low.pins[2] = {1, 0};
  MpsseJtagHighPins high{};
  high.pins[0] = {1, 1};
  ASSERT_EQ(driver_.SetHiSpeedPins(h, true, &low, true, &high), 0u);
  ASSERT_EQ(driver_.SetPins(h, true, &low, true, &high), 0u);
  EXPECT_EQ(channel_b().writes, (std::vector<Bytes>{{0x80, 0x18, 0x5B}, {0x80, 0x18, 0x5B}}));
  // The high pointer is checked even though a quad bridge would not use it.
  EXPECT_EQ(driver_.SetPins(h, true, &low, true, nullptr), MPSSE_NULL_PINS);

  channel_b().engine->set_input_levels(0x80, 0xFF);  // GPIOL3 driven high from outside
  MpsseJtagPinLevels low_levels{};
  MpsseJtagPinLevels high_levels{};
  // Set beforehand so that the clearing below can be seen.
  high_levels.high[0] = 1;
  ASSERT_EQ(driver_.GetHiSpeedPins(h, true, &low_levels, true, &high_levels), 0u);
  EXPECT_EQ(low_levels.high[0], 1);
  EXPECT_EQ(low_levels.high[1], 0);
  EXPECT_EQ(low_levels.high[2], 0);
  EXPECT_EQ(low_levels.high[3], 1);
  EXPECT_EQ(high_levels.high[0], 0);  // cleared: a quad bridge has no high byte
}

TEST_F(ScanTest, DualHiSpeedBridgeDrivesItsHighByte) {
  const size_t dual = ftdi_.add_bridge(BridgeKind::ft2232h, "Dual RS232-HS");
  char name[] = "Dual RS232-HS A";
  char channel[] = "A";
  MpsseJtagHandle h = nullptr;
  ASSERT_EQ(driver_.OpenHiSpeedDevice(name, ftdi_.interface(dual).location_id, channel, &h), 0u);
  ASSERT_EQ(driver_.Setup(h, 0), 0u);
  ftdi_.interface(dual).clear_writes();
  MpsseJtagLowPins low{};
  MpsseJtagHighPins high{};
  high.pins[7] = {1, 1};
  high.pins[1] = {1, 0};
  ASSERT_EQ(driver_.SetHiSpeedPins(h, false, &low, true, &high), 0u);
  // The value is bit 7 alone, 0x80; the direction is bits 7 and 1, 0x82. The low byte is not sent,
  // because set_low is false.
  EXPECT_EQ(ftdi_.interface(dual).writes, (std::vector<Bytes>{{0x82, 0x80, 0x82}}));
  uint32_t kind = 0;
  EXPECT_EQ(driver_.GetHiSpeedKind(h, &kind), 0u);
  EXPECT_EQ(kind, 1u);
}

TEST_F(ScanTest, FinalPinStatesAreDrivenBeforeTheClose) {
  MpsseJtagHandle h = ready_b();
  EXPECT_EQ(driver_.CloseWithPinStates(h, nullptr), MPSSE_NULL_FINAL_PINS);
  // The null call above did not close the handle, so it can still be used here.
  MpsseJtagFinalPins pins{1, 1, 0, 0, 1, 0};
  ASSERT_EQ(driver_.CloseWithPinStates(h, &pins), 0u);
  // From 0x08/0x0B: TCK high, TMS low.
  EXPECT_EQ(channel_b().writes, (std::vector<Bytes>{{0x80, 0x01, 0x0B}}));
  EXPECT_FALSE(channel_b().open);
  uint32_t kind = 0;
  // The table entry went with the close, so the handle is no longer known.
  EXPECT_EQ(driver_.GetHiSpeedKind(h, &kind), 1u);
}

}  // namespace
}  // namespace tvx::wox::aux::testing
