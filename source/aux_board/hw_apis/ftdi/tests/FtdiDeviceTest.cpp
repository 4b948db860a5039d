// The channel half of the bridge layer over an emulated quad bridge: the
// lists, the cache, channel D's lines, channel C's UART and hex-word files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EmulatedFtdi.hpp"
#include "FtdiDevice.hpp"
#include "TempDir.hpp"

namespace tvx::wox::aux {
namespace {

using emulator::BridgeKind;
using emulator::BridgeKnobs;

class FtdiDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ftdi_reset_state_for_tests(); }
  void TearDown() override { ftdi_reset_state_for_tests(); }

  size_t add_quad(BridgeKnobs knobs = {}) { return emu_.ftdi().add_bridge(BridgeKind::ft4232h, "Quad RS232-HS", knobs); }
  void list() {
    list_i2c_channels();
    build_device_list();
  }

  emulator::ScopedEmulatedFtdi emu_;
};

TEST(MatchDescription, WholeWordsOnly) {
  struct Case {
    const char* description;
    const char* row;
    int32_t expected;
  } cases[] = {
      {"Quad RS232-HS D", "Quad RS232-HS D", 1},
      {"Board 6011 D", "6011 D", 1},
      {"Board 6011 D extra", "6011 D", 1},
      {"Board 16011 D", "6011 D", 0},
      {"Quad RS232-HS DX", "Quad RS232-HS D", 0},
      {"6011", "6011 D", 0},  // the row is longer than the description
      {"", "6011 D", 0},
      {"Board 6011 D", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_description(c.description, c.row), c.expected) << c.description << " / " << c.row;
  }
}

TEST_F(FtdiDeviceTest, ListsOncePerProcessWithChannelsAAndB) {
  add_quad();
  add_quad();
  list();
  const uint32_t calls = emu_.ftdi().list_calls();
  list();
  EXPECT_EQ(emu_.ftdi().list_calls(), calls);
  EXPECT_EQ(ftdi_device_count(), 8u);
  EXPECT_STREQ(ftdi_device_description(1), "Quad RS232-HS B");
  // A and B of each bridge, in list order.
  ASSERT_EQ(ftdi_channel_count(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(ftdi_channel_id(i), 0x04036011u);
}

TEST_F(FtdiDeviceTest, FindsChannelsByTableRowAndChecksTheBoard) {
  add_quad();
  list();
  uint32_t position = 99;
  EXPECT_EQ(find_jtag_device_index(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_SPI, &position), 0);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(find_gpio_device_index(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_GPIO, &position), 0);
  EXPECT_EQ(position, 3u);
  // Board 1 looks for "6011 D", which this bridge does not carry.
  position = 99;
  EXPECT_EQ(find_gpio_device_index(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 1, SLOT_GPIO, &position), 1);
  EXPECT_EQ(position, 99u);
  EXPECT_EQ(find_gpio_device_index(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 6, SLOT_GPIO, &position), -1);
  FtdiHandle handle = nullptr;
  EXPECT_EQ(fetch_uart_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 6, SLOT_UART, &handle), -1);
}

TEST_F(FtdiDeviceTest, UartHandleIsCachedOnlyWhenTheOpenSucceeds) {
  BridgeKnobs knobs;
  knobs.failing_open = true;
  add_quad(knobs);
  list();
  FtdiHandle handle = nullptr;
  EXPECT_EQ(fetch_uart_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_UART, &handle), 3);
  EXPECT_EQ(handle, nullptr);
  emu_.ftdi().knobs(0).failing_open = false;
  ASSERT_EQ(fetch_uart_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_UART, &handle), 0);
  EXPECT_EQ(handle, &emu_.ftdi().interface(2));
  // Cached: a second fetch does not open again (the emulated channel refuses a second open).
  FtdiHandle again = nullptr;
  EXPECT_EQ(fetch_uart_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_UART, &again), 0);
  EXPECT_EQ(again, handle);
}

TEST_F(FtdiDeviceTest, UartCountsAndQueue) {
  add_quad();
  list();
  FtdiHandle handle = nullptr;
  ASSERT_EQ(fetch_uart_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_UART, &handle), 0);
  emu_.ftdi().inject(2, std::vector<uint8_t>(300, 0x5A));
  std::vector<uint8_t> buffer(300, 0);
  EXPECT_EQ(read_uart_data(&handle, buffer.data(), 300), 0);
  EXPECT_EQ(emu_.ftdi().interface(2).read_bytes, 44u);  // 300 travels as 44

  uint32_t count = 256;  // what is waiting now
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(uart_get_queue_status(&handle, &count, 256, 100), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // no poll
  count = 0;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(uart_get_queue_status(&handle, &count, 256, 100), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "cnt = 0 Bytes recieved in uart_get_queue_status is 0x100\n");
  EXPECT_EQ(count, 256u);

  const uint8_t sent[] = {1, 2, 3};
  EXPECT_EQ(write_uart_data(&handle, sent, 3), 0);
  EXPECT_EQ(emu_.ftdi().interface(2).written(), (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(FtdiDeviceTest, GpioLineChangeWritesOneByteInBitBang) {
  add_quad();
  list();
  ASSERT_EQ(modify_gpio_val(3, 6, 1), 0);
  auto& d = emu_.ftdi().interface(3);
  EXPECT_EQ(d.written(), (std::vector<uint8_t>{0x40}));
  EXPECT_FALSE(d.open);  // opened and closed around every access
  EXPECT_EQ(modify_gpio_val(3, 8, 1), -1);
}

TEST_F(FtdiDeviceTest, FailedGpioWriteEndsTheProcessWithOne) {
  BridgeKnobs knobs;
  knobs.failing_open = true;
  add_quad(knobs);
  list();
  EXPECT_EXIT(modify_gpio_val(3, 6, 0), ::testing::ExitedWithCode(1), "modify_gpio_val\\(\\): status\\(0x1\\)");
}

TEST(HexWordFile, SizeAndBadTokens) {
  zel::testing::TempDir dir;
  const auto good = dir.path() / "good.hex";
  std::ofstream(good) << "deadbeef 1\n\t00000002\n";
  uint32_t bytes = 0;
  EXPECT_EQ(get_hex_size(&bytes, good.c_str()), 0);
  EXPECT_EQ(bytes, 12u);

  for (const char* text : {"12 zz 34\n", "12 0x34\n", "1g\n"}) {
    const auto bad = dir.path() / "bad.hex";
    std::ofstream(bad) << text;
    bytes = 77;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(get_hex_size(&bytes, bad.c_str()), -1) << text;
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(bad.string()), std::string::npos);
    EXPECT_EQ(bytes, 77u);
  }
  EXPECT_EQ(get_hex_size(&bytes, (dir.path() / "missing").c_str()), -1);
}

}  // namespace
}  // namespace tvx::wox::aux
