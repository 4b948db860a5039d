// The flash read and write requests on the real runner, against the emulated
// chip's flash through the real PCIe and USB backends.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "EmulatedUsbSetup.hpp"
#include "LogCapture.hpp"
#include "VirtualClock.hpp"
#include "Zel2Device.hpp"
#include "chip/SlpXspi.hpp"
#include "requests/SpiZelRequests.hpp"
#include "runner/DeviceRunner.hpp"

namespace {

using namespace tvx::wox::emulator;
using tvx::wox::runner::DeviceRunner;
using tvx::wox::runner::SpiZelReadRequest;
using tvx::wox::runner::SpiZelWritePartialRequest;
using tvx::wox::zeldevice::zel2device::Zel2Device;

// Requests take bare flash offsets, while the chip log records window addresses, so offset 0x20000
// is looked up there as 0x14020000.
constexpr uint64_t FLASH = 0x14000000;

// Counts occurrences of the fragment, not lines. The two agree only while a line holds the
// fragment at most once.
size_t count_lines(const std::string& text, const std::string& fragment) {
  size_t n = 0;
  for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++n;
  return n;
}

// Transfers that began at one window address: the PCIe backend without DMA
// moves them as word accesses, the USB one as buffers.
size_t transfers(const EmulatedChip& chip, AccessKind kind, uint64_t addr) {
  // Anything but buf_read is paired with reg_write, so pass only buf_read or buf_write.
  const AccessKind word = kind == AccessKind::buf_read ? AccessKind::reg_read : AccessKind::reg_write;
  size_t n = 0;
  // Only the start address is compared, so a transfer split into words counts once. Four words at
  // 0x14020000 also touch ...04, ...08 and ...0C, and those entries don't match.
  for (const auto& a : chip.log()) n += (a.kind == kind || a.kind == word) && a.addr == addr ? 1 : 0;
  return n;
}

// Members are destroyed in reverse order, so the clock and log capture, declared first, outlive
// the device and the runner. TearDown stops the runner while all of them still exist.
class FlashRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.io->init(), 0);
    d.io->set_dma_enabled(false);
    device = std::make_shared<Zel2Device>(d.backend);
    ASSERT_EQ(slp_xspi_get_boot_status(d.dev()), 0);
    slp_xspi_remap(d.dev());
    runner->init();
    runner->run();
    // Cleared last, so that accesses made during setup don't add to the counts the tests check.
    d.chip->clear_log();
  }
  void TearDown() override { runner->stop(); }

  // Blocks until queue 1 has drained, so a test can read the request's results as soon as this
  // returns.
  template <typename Request>
  void run(const std::shared_ptr<Request>& request) {
    runner->submit(1, request);
    runner->wait_for_queue_completion(1);
  }
  // Puts words straight into the emulated flash without a request. The offset counts from the
  // start of the flash, not from FLASH.
  void write_flash(uint32_t offset, const std::vector<uint32_t>& words) {
    d.chip->slow().poke_flash(offset, reinterpret_cast<const uint8_t*>(words.data()), words.size() * 4);
  }
  // Looks at the flash contents directly, so a write can be judged independently of the read-back
  // its own request reports.
  std::vector<uint32_t> flash_words(uint32_t offset, size_t n) {
    std::vector<uint32_t> out(n);
    d.chip->slow().peek_flash(offset, reinterpret_cast<uint8_t*>(out.data()), n * 4);
    return out;
  }

  ScopedVirtualClock clock_;
  zel::testing::LogCapture log_;
  EmulatedPcieDevice d;
  std::shared_ptr<Zel2Device> device;
  std::shared_ptr<DeviceRunner> runner = std::make_shared<DeviceRunner>("runner", 5);
};

// The request takes its size in bytes and returns words: 92 / 4 = 23.
TEST_F(FlashRequests, ReadOf92BytesGives23Words) {
  std::vector<uint32_t> header(23);
  for (uint32_t i = 0; i < 23; ++i) header[i] = 0x1000 + i;
  write_flash(0x10000, header);
  auto read = SpiZelReadRequest::create(7, device, 0x10000, 92);
  run(read);
  EXPECT_EQ(read->get_data(), header);
  EXPECT_EQ(read->get_response().get_status(), 0);
  EXPECT_EQ(read->get_response().get_name(), "SpiZelReadResponse");
  EXPECT_EQ(read->get_instance_name(), "7");
}

TEST_F(FlashRequests, WriteVerifiesAndSkipsTheCheckWhenAsked) {
  const std::vector<uint32_t> words = {0x12345678, 0, 0xFFFFFFFF, 0xA5A5A5A5};
  // The last argument selects the check that the region is erased before writing: 1 runs it, 0
  // skips it.
  auto write = SpiZelWritePartialRequest::create(1, device, 0x20000, words, 1);
  run(write);
  EXPECT_EQ(write->get_response().get_status(), 0);
  EXPECT_EQ(write->get_response().get_name(), "SpiWritePartialResponse");
  EXPECT_EQ(flash_words(0x20000, 4), words);
  EXPECT_EQ(write->get_read_back(), words);
  // An erased region: one check read, no re-read, one read-back.
  EXPECT_EQ(transfers(*d.chip, AccessKind::buf_read, FLASH + 0x20000), 2u);
  EXPECT_FALSE(log_.contains("READ BACK AFTER ERASE SKIPPED"));
  // This empties only the chip's access log. The captured text stays, which is why the absence of
  // the SKIPPED message is tested before the second write.
  d.chip->clear_log();
  auto unchecked = SpiZelWritePartialRequest::create(2, device, 0x30000, words, 0);
  run(unchecked);
  EXPECT_TRUE(log_.contains("READ BACK AFTER ERASE SKIPPED"));
  // With the erase check skipped, only the read-back after the write is left.
  EXPECT_EQ(transfers(*d.chip, AccessKind::buf_read, FLASH + 0x30000), 1u);
  EXPECT_EQ(unchecked->get_response().get_status(), 0);
}

TEST_F(FlashRequests, EmptyListMovesNothing) {
  const std::vector<uint32_t> none;
  auto write = SpiZelWritePartialRequest::create(1, device, 0, none, 0);
  run(write);
  EXPECT_EQ(write->get_response().get_status(), 0);
  EXPECT_TRUE(log_.contains("READ BACK AFTER ERASE SKIPPED"));
  EXPECT_EQ(transfers(*d.chip, AccessKind::buf_read, FLASH) + transfers(*d.chip, AccessKind::buf_write, FLASH), 0u);
  // With the check on, an empty list has no word that could fail it, so the status is still 0.
  auto checked = SpiZelWritePartialRequest::create(2, device, 0, none, 1);
  run(checked);
  EXPECT_EQ(checked->get_response().get_status(), 0);
}

TEST_F(FlashRequests, WordStuckAtZeroFailsTheCheckWithoutAWrite) {
  // 0x40008 is 0x40000 + 2 * 4, so word 2 reads as zero instead of the erased 0xFFFFFFFF. The
  // index reported below counts words, not bytes.
  d.chip->slow().stick_bits(0x40008, 0xFFFFFFFF, 0);
  const std::vector<uint32_t> words(4, 0x11111111);
  auto write = SpiZelWritePartialRequest::create(1, device, 0x40000, words, 1);
  run(write);
  // The first read and three re-reads; the word named once; nothing written.
  EXPECT_EQ(transfers(*d.chip, AccessKind::buf_read, FLASH + 0x40000), 4u);
  EXPECT_EQ(write->get_not_erased(), std::vector<uint32_t>{2});
  EXPECT_EQ(write->get_response().get_status(), 1);
  EXPECT_EQ(transfers(*d.chip, AccessKind::buf_write, FLASH + 0x40000), 0u);
  EXPECT_EQ(count_lines(log_.text(), "flash is not erased idx= 2"), 1u);
  // Word 0 was erased and could have been written, yet it still holds the erased value: one bad
  // word stops the whole write.
  EXPECT_EQ(flash_words(0x40000, 1)[0], 0xFFFFFFFFu);
}

TEST_F(FlashRequests, OneMismatchGivesOneLine) {
  // Holds bit 0 of word 5 at one. Erased flash is all ones, so the erase check still passes and
  // the fault shows only after writing.
  d.chip->slow().stick_bits(0x60000 + 5 * 4, 0x1, 0x1);
  std::vector<uint32_t> words(8);
  // The values are all even, so bit 0 should be zero. Word 5 is 0x12345670 + 10 = 0x1234567a and
  // reads back as 0x1234567b; the other words match.
  for (uint32_t i = 0; i < 8; ++i) words[i] = 0x12345670 + 2 * i;
  auto write = SpiZelWritePartialRequest::create(1, device, 0x60000, words, 1);
  run(write);
  EXPECT_EQ(write->get_response().get_status(), 1);  // later equal words keep it
  const std::string text = log_.text();
  EXPECT_EQ(count_lines(text, "flash is not written properly"), 1u);
  EXPECT_EQ(count_lines(text, "idx= 5"), 1u);
  EXPECT_TRUE(text.find("1234567a") != std::string::npos && text.find("1234567b") != std::string::npos) << text;
}

TEST_F(FlashRequests, RequestsSwitchTheControllerToDirectMode) {
  // Starting from command mode means the direct mode seen at the end was set by the request, not
  // left over from setup.
  ASSERT_EQ(slp_xspi_set_ctrl_work_mode(d.dev(), SLP_XSPI_MODE_COMMAND), 0);
  const std::vector<uint32_t> words = {0xCAFEF00D};
  auto write = SpiZelWritePartialRequest::create(1, device, 0x70000, words, 0);
  run(write);
  EXPECT_EQ(write->get_response().get_status(), 0);
  EXPECT_TRUE(d.chip->slow().direct_mode());
}

// Builds its own USB backend because the fixture is tied to PCIe, but keeps the same order: init,
// boot status, remap, then start the runner.
TEST(FlashRequestsUsb, WriteAndReadBackOverUsb) {
  ScopedVirtualClock clock;
  EmulatedUsbSetup s;
  std::shared_ptr<tvx::wox::zeldevice::IZelIO> io = s.make_backend();
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  auto device = std::make_shared<Zel2Device>(io);
  ASSERT_EQ(slp_xspi_get_boot_status(&io), 0);
  slp_xspi_remap(&io);
  auto runner = std::make_shared<DeviceRunner>("runner", 5);
  runner->init();
  runner->run();
  std::vector<uint32_t> words(0x4000);
  // The multiplier is odd, so the products modulo 2^32 are all different and a block landing at
  // the wrong offset can't compare equal.
  for (uint32_t i = 0; i < words.size(); ++i) words[i] = i * 2654435761u;
  auto write = SpiZelWritePartialRequest::create(1, device, 0x110000, words, 1);
  runner->submit(1, write);
  runner->wait_for_queue_completion(1);
  EXPECT_EQ(write->get_response().get_status(), 0);
  // The size goes in as bytes again: 0x4000 words * 4 = 0x10000.
  auto read = SpiZelReadRequest::create(2, device, 0x110000, static_cast<uint32_t>(words.size() * 4));
  runner->submit(1, read);
  runner->wait_for_queue_completion(1);
  EXPECT_EQ(read->get_data(), words);
  // There is no TearDown here, so the test stops the runner itself.
  runner->stop();
}

}  // namespace
