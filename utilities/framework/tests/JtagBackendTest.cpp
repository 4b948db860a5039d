// The JTAG backend and its discovery over two emulated auxiliary boards on
// the USB seam, each an emulated quad bridge whose channel B carries a chip's
// JTAG-to-AXI bridge. The bridge layer's state is process-wide, so the whole
// binary shares one set of boards, as one utility process would.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "AuxFtdiBoard.hpp"
#include "FtdiJtag.hpp"
#include "EmulatedFtdi.hpp"
#include "EmulatedUsbBus.hpp"
#include "J2aBridgeTap.hpp"
#include "JtagTap.hpp"
#include "VirtualClock.hpp"
#include "Zel2Chip.hpp"
#include "conf_mgmnt/ConfigDb.hpp"
#include "device/IODeviceManager.hpp"
#include "io/Zel2JtagIO.hpp"

namespace tvx::wox::zeldevice {
namespace {

using emulator::AccessKind;

struct Boards {
  Boards() {
    for (int b = 0; b < 2; ++b) {
      chips.push_back(std::make_shared<emulator::Zel2Chip>());
      const size_t quad = emu.ftdi().add_bridge(emulator::BridgeKind::ft4232h, "Quad RS232-HS");
      auto tap = std::make_unique<emulator::J2aBridgeTap>(*chips.back());
      bridges.push_back(tap.get());
      emu.ftdi().add_tap(quad + 1, std::move(tap));
      emulator::UsbIdentity identity;
      identity.vendor = 0x0403;
      identity.product = 0x6011;
      identity.port = static_cast<uint8_t>(1 + b);
      bus->attach(chips.back(), identity);
    }
    // A chip of the accelerator's own vendor is no board.
    bus->attach(std::make_shared<emulator::Zel2Chip>());
  }
  emulator::ScopedVirtualClock clock;
  emulator::ScopedEmulatedFtdi emu;
  std::vector<std::shared_ptr<emulator::Zel2Chip>> chips;
  std::vector<emulator::J2aBridgeTap*> bridges;
  std::shared_ptr<emulator::EmulatedUsbBus> bus = std::make_shared<emulator::EmulatedUsbBus>();
};

class JtagBackendTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The error lines under test must not end the run.
    logger::LoggerFactory::get_instance()->set_max_error_count(-1);
    logger::LoggerFactory::get_instance()->set_max_warn_count(-1);
    boards_ = new Boards();
  }
  static void TearDownTestSuite() {
    delete boards_;
    boards_ = nullptr;
  }
  void SetUp() override {
    for (auto* b : boards_->bridges) {
      b->set_valid_after(1);
      b->clear_updates();
    }
    for (auto& c : boards_->chips) c->clear_log();
    conf_mgmnt::set_configdb_values({"JTAG.NUM_TAPS:uint32:1", "JTAG.TAP_IDX:uint32:0"});
  }

  // A backend brought up on the first board.
  std::shared_ptr<Zel2JtagIO> backend() {
    auto io = std::make_shared<Zel2JtagIO>("Zel2UsbIO0", std::make_shared<aux::AuxFtdiBoard>());
    EXPECT_EQ(io->init(), ZT_SUCCESS);
    chip().clear_log();
    return io;
  }
  emulator::Zel2Chip& chip() { return *boards_->chips[0]; }

  static Boards* boards_;
};

Boards* JtagBackendTest::boards_ = nullptr;

TEST_F(JtagBackendTest, DeviceInformationBeforeAndAfterInit) {
  auto io = std::make_shared<Zel2JtagIO>("Zel2UsbIO7", std::make_shared<aux::AuxFtdiBoard>());
  const auto before = io->get_device_info();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->interface_type, INTERFACE_TYPE_JTAG);
  EXPECT_EQ(io->get_instance_name(), "Zel2UsbIO7");
  EXPECT_EQ(io->init(), ZT_SUCCESS);
  const auto after = io->get_device_info();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->interface_type, INTERFACE_TYPE_JTAG);
  EXPECT_EQ(after->bus, 0);
  EXPECT_EQ(after->device, 0);
  EXPECT_EQ(after->function, 0);
  EXPECT_EQ(after->strap_id, 0u);
}

TEST_F(JtagBackendTest, InitClearsLineSixPausesOneSecondAndClearsTheBridge) {
  auto& line_d = boards_->emu.ftdi().interface(3);
  line_d.clear_writes();
  const auto slept = boards_->clock.clock().slept();
  auto io = std::make_shared<Zel2JtagIO>("Zel2UsbIO0", std::make_shared<aux::AuxFtdiBoard>());
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  ASSERT_EQ(line_d.written().size(), 1u);
  EXPECT_EQ(line_d.written()[0] & 0x40, 0);
  EXPECT_GE(boards_->clock.clock().slept() - slept, std::chrono::seconds(1));
  // The bridge's registers 8 to 13 end cleared.
  std::vector<uint32_t> cleared;
  for (const auto& u : boards_->bridges[0]->updates()) {
    if (u.first >= 8 && u.first <= 13) cleared.push_back(u.first);
  }
  EXPECT_EQ(cleared, (std::vector<uint32_t>{8, 9, 10, 11, 12, 13}));
}

TEST_F(JtagBackendTest, RegistersAndBuffersReachTheChip) {
  auto io = backend();
  EXPECT_EQ(io->reg_write(0x1'0000'2000ull, 0x11223344, nullptr), ZT_SUCCESS);  // low 32 bits of the address
  EXPECT_EQ(chip().peek(0x2000), 0x11223344u);
  uint32_t value = 0;
  EXPECT_EQ(io->reg_read(0x2000, value, nullptr), ZT_SUCCESS);
  EXPECT_EQ(value, 0x11223344u);
  EXPECT_EQ(io->reg_read(0x2000, nullptr), 0x11223344u);

  // 36 bytes from an odd host address: 8 words, then 1.
  std::vector<uint8_t> source(37);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
  boards_->bridges[0]->clear_updates();
  EXPECT_EQ(io->buf_write(0x3000, source.data() + 1, 36, nullptr), ZT_SUCCESS);
  std::vector<uint32_t> starts;
  for (const auto& u : boards_->bridges[0]->updates()) {
    if (u.first == aux::J2A_ADDRESS) starts.push_back(u.second);
  }
  EXPECT_EQ(starts, (std::vector<uint32_t>{0x3000, 0x3020}));
  std::vector<uint8_t> back(36, 0);
  EXPECT_EQ(io->buf_read(0x3000, back.data(), 36, nullptr), ZT_SUCCESS);
  EXPECT_EQ(0, std::memcmp(back.data(), source.data() + 1, 36));
}

TEST_F(JtagBackendTest, UnalignedAndEmptyBuffers) {
  auto io = backend();
  std::vector<uint8_t> dest(8, 0xEE);
  EXPECT_EQ(io->buf_read(0x3000, dest.data(), 6, nullptr), ZT_TENSOR_READ_FAILURE);
  EXPECT_EQ(dest, std::vector<uint8_t>(8, 0xEE));
  EXPECT_EQ(io->buf_read(0x3000, dest.data(), 0, nullptr), ZT_SUCCESS);
  EXPECT_EQ(io->buf_write(0x3000, dest.data(), 6, nullptr), ZT_TENSOR_WRITE_FAILURE);
  EXPECT_EQ(io->buf_write(0x3000, dest.data(), 0, nullptr), ZT_SUCCESS);
  EXPECT_TRUE(chip().log().empty());
}

TEST_F(JtagBackendTest, BoardFailuresArePassedOn) {
  auto io = backend();
  boards_->bridges[0]->set_valid_after(-1);  // no response ever becomes valid
  uint32_t value = 0;
  EXPECT_EQ(io->reg_read(0x2000, value, nullptr), ZT_TENSOR_READ_FAILURE);
  EXPECT_EQ(io->reg_write(0x2000, 1, nullptr), ZT_TENSOR_WRITE_FAILURE);
  std::vector<uint8_t> dest(16, 0xEE);
  boards_->bridges[0]->clear_updates();
  EXPECT_EQ(io->buf_read(0x2000, dest.data(), 16, nullptr), ZT_TENSOR_READ_FAILURE);
  // Stopped at the first word: one read command only, the rest untouched.
  size_t commands = 0;
  for (const auto& u : boards_->bridges[0]->updates()) commands += u.first == aux::J2A_ADDRESS ? 1 : 0;
  EXPECT_EQ(commands, 1u);
  EXPECT_EQ(std::vector<uint8_t>(dest.begin() + 4, dest.end()), std::vector<uint8_t>(12, 0xEE));
  const std::vector<uint8_t> source(36, 1);
  EXPECT_EQ(io->buf_write(0x3000, source.data(), 36, nullptr), ZT_TENSOR_WRITE_FAILURE);
}

TEST_F(JtagBackendTest, RefusedChainSetUpFailsInit) {
  for (const char* entry : {"JTAG.NUM_TAPS:uint32:17", "JTAG.TAP_IDX:uint32:3"}) {
    SCOPED_TRACE(entry);
    conf_mgmnt::set_configdb_values({"JTAG.NUM_TAPS:uint32:1", "JTAG.TAP_IDX:uint32:0", entry});
    auto io = std::make_shared<Zel2JtagIO>("Zel2UsbIO0", std::make_shared<aux::AuxFtdiBoard>());
    EXPECT_NE(io->init(), ZT_SUCCESS);
  }
  // The chain stays usable after a refusal.
  conf_mgmnt::set_configdb_values({"JTAG.NUM_TAPS:uint32:1", "JTAG.TAP_IDX:uint32:0"});
  EXPECT_EQ(backend()->reg_write(0x1000, 9, nullptr), ZT_SUCCESS);
}

TEST_F(JtagBackendTest, DiscoveryMakesOneInitialisedBackendPerBridge) {
  IODeviceManager manager(DiscoverySeams{"/nonexistent/", {}, boards_->bus});
  const auto found = manager.enumerate_jtag_devices();
  ASSERT_TRUE(found);
  ASSERT_EQ((*found)->size(), 2u);
  EXPECT_EQ((*found)->at(0)->get_instance_name(), "Zel2UsbIO0");
  EXPECT_EQ((*found)->at(1)->get_instance_name(), "Zel2UsbIO1");
  for (const auto& io : **found) EXPECT_EQ(io->get_device_info()->interface_type, INTERFACE_TYPE_JTAG);
  // Both boards share the one JTAG connection, which is the first bridge's.
  EXPECT_EQ((*found)->at(1)->reg_write(0x5000, 0x55, nullptr), ZT_SUCCESS);
  EXPECT_EQ(boards_->chips[0]->peek(0x5000), 0x55u);
  EXPECT_EQ(boards_->chips[1]->peek(0x5000), 0u);

  conf_mgmnt::set_configdb_values({"JTAG.NUM_TAPS:uint32:17"});
  EXPECT_FALSE(manager.enumerate_jtag_devices());  // every init failed
  conf_mgmnt::set_configdb_values({"JTAG.NUM_TAPS:uint32:1"});
}


// The chain keys, each in a process of its own: the JTAG connection and the
// chain description are process-wide. The child ends with 0 when the chip
// behind the board took a write through the backend.
void serve_one_write(uint32_t taps, uint32_t bridge_at, const std::vector<std::string>& keys) {
  emulator::ScopedVirtualClock clock;
  emulator::ScopedEmulatedFtdi emu;
  emulator::Zel2Chip chip;
  const size_t quad = emu.ftdi().add_bridge(emulator::BridgeKind::ft4232h, "Quad RS232-HS");
  for (uint32_t t = 0; t < taps; ++t) {
    if (t == bridge_at) {
      emu.ftdi().add_tap(quad + 1, std::make_unique<emulator::J2aBridgeTap>(chip));
    } else {
      emu.ftdi().add_tap(quad + 1, std::make_unique<emulator::JtagTap>(7, 32, 0x10000001 + t));
    }
  }
  logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  conf_mgmnt::set_configdb_values(keys);
  auto io = std::make_shared<Zel2JtagIO>("Zel2UsbIO0", std::make_shared<aux::AuxFtdiBoard>());
  if (io->init() != ZT_SUCCESS) std::_Exit(3);
  if (io->reg_write(0x6000, 0x66, nullptr) != ZT_SUCCESS) std::_Exit(4);
  std::_Exit(chip.peek(0x6000) == 0x66 ? 0 : 5);
}

TEST(JtagBackendChainTest, WithoutTapKeysTheChainIsOneTap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_one_write(1, 0, {}), ::testing::ExitedWithCode(0), "");
}

TEST(JtagBackendChainTest, ThreeTapsWithTheBridgeAtIndexTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(serve_one_write(3, 2, {"JTAG.NUM_TAPS:uint32:3", "JTAG.TAP_IDX:uint32:2"}),
              ::testing::ExitedWithCode(0), "");
  // Described as one TAP, the same chain serves no write.
  const auto failed = [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; };
  EXPECT_EXIT(serve_one_write(3, 2, {}), failed, "");
}

}  // namespace
}  // namespace tvx::wox::zeldevice
