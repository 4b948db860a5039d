// MSI delivery through the uio DMA node's eventfd registration, over the
// emulated chip's node, and the boot helpers' register traces.
#include "hif/HifRecords.hpp"
#include "PcieTestSupport.hpp"

#include <thread>

#include "EmulatedDevice.hpp"
#include "io/EventFDWrapper.hpp"
#include "sysapi/FirmwareUtil.hpp"
#include "sysapi/IntrRegisters.hpp"

namespace {

using namespace pcie_test;
using tvx::wox::proxy::device_manager::EventFDWrapper;
using tvx::wox::zeldevice::FirmwareImage;
using tvx::wox::zeldevice::zel2device::Zel2Device;

class Msi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(d.io->init(), 0);
    wrapper = std::make_shared<EventFDWrapper>(std::make_shared<Zel2Device>(d.io));
    ASSERT_EQ(wrapper->init(), 0);
    EXPECT_EQ(wrapper->get_name(), "EventFDWrapper");
    EXPECT_EQ(d.pcie.msi_registrations(), 1u);
  }
  EmulatedPcieDevice d;
  std::shared_ptr<EventFDWrapper> wrapper;
};

TEST_F(Msi, InterruptsBeforeAWaitAreConsumedByOneWait) {
  d.pcie.raise_msi();
  d.pcie.raise_msi();
  EXPECT_EQ(wrapper->wait_for_interrupt(), 2);
  // The counter was cleared: the next wait sees only what comes after it.
  d.pcie.raise_msi();
  EXPECT_EQ(wrapper->wait_for_interrupt(), 1);
}

// A re-initialisation (host resume) keeps the DMA node, and with it the
// registration made at bring-up: the chip's MSI still reaches the waiter.
TEST_F(Msi, ARegistrationOutlivesAReinit) {
  ASSERT_EQ(d.io->init(), 0);
  ASSERT_EQ(d.io->init(), 0);
  // Without it the waiter below would never be woken.
  ASSERT_EQ(d.pcie.msi_registrations(), 1u);
  int64_t got = -5;
  std::thread waiter([&] { got = wrapper->wait_for_interrupt(); });
  d.pcie.raise_msi();
  waiter.join();
  EXPECT_EQ(got, 1);
}

TEST_F(Msi, AnInterruptWakesABlockedWaiter) {
  int64_t got = -5;
  std::thread waiter([&] { got = wrapper->wait_for_interrupt(); });
  d.pcie.raise_msi();
  waiter.join();
  EXPECT_EQ(got, 1);
}

// The chip's own path: a response posted on queue 6 raises host group 12
// bit 29, which reaches the host as an MSI only while that source is enabled.
TEST_F(Msi, APostedQueue6ResponseWakesABlockedWaiter) {
  namespace intr = tvx::wox::zeldevice::sysapi::intr;
  tvx::wox::zeldevice::hif_rsp_t rsp;
  rsp.cmd_id = 0xABCD0001;
  rsp.qid = 6;
  const uint32_t bit = 1u << intr::HOST_HIF_RESPONSE_BIT;
  d.chip->hif().post_response(6, rsp);  // source disabled: no MSI
  // The host clears the pending bit (write one to clear) and enables it.
  d.chip->write32(intr::group_status(intr::HOST_GROUP), bit);
  d.chip->poke(intr::group_enable(intr::HOST_GROUP), bit);
  int64_t got = -5;
  std::thread waiter([&] { got = wrapper->wait_for_interrupt(); });
  d.chip->hif().post_response(6, rsp);
  waiter.join();
  EXPECT_EQ(got, 1);
  // A response on another queue raises nothing.
  d.chip->write32(intr::group_status(intr::HOST_GROUP), bit);
  d.chip->hif().post_response(1, rsp);
  d.chip->hif().post_response(6, rsp);
  EXPECT_EQ(wrapper->wait_for_interrupt(), 1);
}

TEST_F(Msi, CloseWakesABlockedWaiterAndLeavesTheNodeUsable) {
  int64_t got = -5;
  std::thread waiter([&] { got = wrapper->wait_for_interrupt(); });
  EXPECT_EQ(wrapper->close(), 0);
  waiter.join();
  // Woken by the close (0), or it had not started waiting and found the wrapper closed (-1).
  EXPECT_TRUE(got == 0 || got == -1) << got;
  EXPECT_EQ(wrapper->wait_for_interrupt(), -1);
  EXPECT_EQ(wrapper->close(), 0);
  // The node belongs to the backend: transfers and interrupts still reach the driver.
  EXPECT_GE(d.io->dma_node_descriptor(), 0);
  std::vector<uint8_t> data(0x1000, 0x77), back(0x1000);
  ASSERT_EQ(d.io->buf_write(0x80000000, data.data(), data.size(), {}), 0);
  ASSERT_EQ(d.io->buf_read(0x80000000, back.data(), back.size(), {}), 0);
  EXPECT_EQ(back, data);
  d.pcie.raise_msi();  // the driver's reference is still good
  auto again = std::make_shared<EventFDWrapper>(std::make_shared<Zel2Device>(d.io));
  ASSERT_EQ(again->init(), 0);
  d.pcie.raise_msi();
  EXPECT_EQ(again->wait_for_interrupt(), 1);
}

TEST(MsiSetup, NoDmaNodeGives201) {
  NoErrorLimit no_limit;
  LogCapture log;
  tvx::wox::testing_support::FakePciFunction f;
  f.uiodma = false;
  PcieBackendOptions options;
  options.continue_without_uiodma = true;
  EmulatedPcieDevice d(f, options);
  ASSERT_EQ(d.io->init(), 0);
  EventFDWrapper wrapper(std::make_shared<Zel2Device>(d.io));
  EXPECT_EQ(wrapper.init(), 201);
  EXPECT_TRUE(has_line(log, "opening fd failed"));
  EXPECT_EQ(wrapper.wait_for_interrupt(), -1);
  // Not a PCIe backend at all.
  EmulatedDevice other;
  EventFDWrapper second(std::make_shared<Zel2Device>(other.io));
  EXPECT_EQ(second.init(), 201);
}

// Reset word 0 at 0x1000601C; MCP control 0x10007020 + 4 n (bit 0 start
// load, bit 1 stall), MCP start address 0x10007A80 + 8 n; VPU control
// 0x10007A78 + 4 n and start address 0x10007A90 + 8 n.
TEST(BootHelpers, GoldenTraces) {
  const struct {
    const char* name;
    int32_t (*boot)(const FirmwareImage&, zelio_handle);
    uint64_t start;
    std::vector<RegWrite> golden;
  } cases[] = {
      {"mcp1", boot_mcp1, 0x83A00000,
       {{0x1000601C, 1u << 17}, {0x1000601C, (1u << 17) | (1u << 19)}, {0x10007024, 0x2},
        {0x10007A88, 0x83A00000}, {0x10007A8C, 0}, {0x10007024, 0x3},
        {0x1000601C, 1u << 19}, {0x1000601C, 0}, {0x10007024, 0x1}}},
      {"mcp0", boot_mcp0, 0x80000000,
       {{0x10007020, 0x2}, {0x1000601C, 1u << 16}, {0x1000601C, (1u << 16) | (1u << 18)},
        {0x10007A80, 0x80000000}, {0x10007A84, 0}, {0x10007020, 0x3},
        {0x1000601C, 1u << 18}, {0x1000601C, 0}, {0x10007020, 0x1}}},
      {"vpu0", boot_vpu0, 0x12345000,
       {{0x10007A78, 0x2}, {0x1000601C, 1u << 20}, {0x1000601C, (1u << 20) | (1u << 22)},
        {0x10007A90, 0x12345000}, {0x10007A94, 0}, {0x10007A78, 0x3},
        {0x1000601C, 1u << 22}, {0x1000601C, 0}, {0x10007A78, 0x1}}},
      {"vpu1", boot_vpu1, 0x112233440,
       {{0x1000601C, 1u << 21}, {0x1000601C, (1u << 21) | (1u << 23)}, {0x10007A7C, 0x2},
        {0x10007A98, 0x12233440}, {0x10007A9C, 0x1}, {0x10007A7C, 0x3},
        {0x1000601C, 1u << 23}, {0x1000601C, 0}, {0x10007A7C, 0x1}}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    EmulatedDevice d;
    for (uint64_t reg : {0x1000601Cull, 0x10007020ull, 0x10007024ull, 0x10007A78ull, 0x10007A7Cull}) d.chip->poke(reg, 0);
    d.chip->clear_log();
    const uint8_t image_bytes[4] = {};
    const FirmwareImage image{image_bytes, c.start, 4, std::string(c.name) + ".hex"};
    EXPECT_EQ(c.boot(image, d.dev()), 0) << c.name;
    EXPECT_TRUE(writes_are(*d.chip, c.golden)) << c.name;
    EXPECT_TRUE(has_line(log, fmt::format("booting on {} fw_ptr=", c.name))) << log.text();
    EXPECT_TRUE(has_line(log, fmt::format("size=4 fw_name={}.hex", c.name))) << log.text();
  }
}

}  // namespace
