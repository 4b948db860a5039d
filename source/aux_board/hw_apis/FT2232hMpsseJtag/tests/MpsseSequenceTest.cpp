// Command sequences: room in a slot, the read-back area, running and the
// sole-device forms.
#include "MpsseFixture.hpp"

namespace tvx::wox::aux::testing {
namespace {

using SequenceTest = MpsseFixture;

// Fills the handle's slot with two writes of `total` command bytes from idle
// (a write of s bytes and 8s bits costs s + 11 bytes).
void fill(MpsseJtagDriver& driver, MpsseJtagHandle h, uint32_t total) {
  static std::vector<uint8_t> data(65535, 0x33);
  const uint32_t first = 60000;
  ASSERT_EQ(driver.DeviceSeqAddWrite(h, false, first * 8, data.data(), first, 2), 0u);
  const uint32_t second = total - (first + 11) - 11;
  ASSERT_EQ(driver.DeviceSeqAddWrite(h, false, second * 8, data.data(), second, 2), 0u);
}

TEST_F(SequenceTest, RoomIsCountedInCommandBytes) {
  MpsseJtagHandle h = ready_b();
  std::vector<uint8_t> data(65535, 0x44);
  fill(driver_, h, 65600);
  EXPECT_EQ(driver_.DeviceSeqAddWrite(h, false, 65535 * 8, data.data(), 65535, 2), MPSSE_SEQUENCE_FULL);
  ASSERT_EQ(driver_.DeviceSeqClear(h), 0u);
  fill(driver_, h, 65500);
  EXPECT_EQ(driver_.DeviceSeqAddWrite(h, false, 65535 * 8, data.data(), 65535, 2), 0u);
  EXPECT_TRUE(channel_b().writes.empty());  // nothing goes out before the run
}

TEST_F(SequenceTest, ReadsThatWouldOverrunTheReadBackAreaAreRefused) {
  MpsseJtagHandle h = ready_b();
  // 524280 bits come back as 65536 bytes: two fill the 131072-byte area.
  EXPECT_EQ(driver_.DeviceSeqAddRead(h, false, 524280, 2), 0u);
  EXPECT_EQ(driver_.DeviceSeqAddRead(h, false, 524280, 2), 0u);
  EXPECT_EQ(driver_.DeviceSeqAddRead(h, false, 8, 2), MPSSE_SEQUENCE_FULL);
  const uint8_t data[] = {0};
  EXPECT_EQ(driver_.DeviceSeqAddWrite(h, false, 8, data, 1, 2), 0u);  // a write brings nothing back
}

TEST_F(SequenceTest, RunSendsOneStringAndReassemblesEveryRead) {
  MpsseJtagHandle h = ready_b();
  uint8_t read[16] = {};
  uint32_t bytes = 77;
  EXPECT_EQ(driver_.SeqRun(h, read, &bytes), MPSSE_NO_SEQUENCE);
  EXPECT_EQ(driver_.SeqRun(h, nullptr, &bytes), MPSSE_NULL_SEQUENCE_READ);

  const uint8_t ones[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(driver_.DeviceSeqAddRead(h, false, 9, 2), 0u);              // IDCODE bits 0..8
  ASSERT_EQ(driver_.DeviceSeqAddWriteRead(h, false, 32, ones, 4, 2), 0u);  // the whole IDCODE
  ASSERT_EQ(driver_.DeviceSeqAddWrite(h, false, 4, ones, 1, 2), 0u);
  EXPECT_TRUE(channel_b().writes.empty());
  ASSERT_EQ(driver_.SeqRun(h, read, &bytes), 0u);
  ASSERT_EQ(channel_b().writes.size(), 1u);
  EXPECT_EQ(channel_b().writes[0].back(), 0x87);
  EXPECT_EQ(channel_b().read_bytes, 2u + 5u);
  EXPECT_EQ(bytes, 6u);
  EXPECT_EQ(Bytes(read, read + 6), (Bytes{0xEF, 0x01, 0xEF, 0xBF, 0xAD, 0xDE}));
  // Run empties the slot.
  bytes = 77;
  EXPECT_EQ(driver_.SeqRun(h, read, &bytes), MPSSE_NO_SEQUENCE);
  EXPECT_EQ(bytes, 77u);
}

TEST_F(SequenceTest, SoleDeviceFormsNeedExactlyOneOlderDual) {
  ready_b();
  const uint8_t data[] = {0x01};
  EXPECT_EQ(driver_.SeqAddWrite(false, 8, data, 1, 2), MPSSE_SEVERAL_DEVICES);
  const size_t older = ftdi_.add_bridge(BridgeKind::ft2232c, "Dual RS232");
  MpsseJtagHandle h = nullptr;
  ASSERT_EQ(driver_.OpenSoleDevice(&h), 0u);
  ASSERT_EQ(driver_.Setup(h, 0), 0u);
  EXPECT_EQ(ftdi_.interface(older).engine->clocks(), 7u + 1);  // the TAP reset, then idle
  // The first slot in use is the quad's channel B, opened first.
  EXPECT_EQ(driver_.SeqAddWrite(false, 8, data, 1, 2), 0u);
  EXPECT_EQ(driver_.SeqAddRead(false, 8, 9), MPSSE_BAD_STATE);
  EXPECT_EQ(driver_.SeqClear(), 0u);
  uint8_t read[4];
  uint32_t bytes = 0;
  EXPECT_EQ(driver_.SeqRun(h, read, &bytes), MPSSE_NO_SEQUENCE);
  ftdi_.add_bridge(BridgeKind::ft2232c, "Dual RS232 Two");
  EXPECT_EQ(driver_.SeqClear(), MPSSE_SEVERAL_DEVICES);
}

}  // namespace
}  // namespace tvx::wox::aux::testing
