// The channel half of the bridge layer over an emulated quad bridge: the
// lists, the cache, channel D's lines, channel C's UART, channel A's I2C
// devices and hex-word files.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "AuxBoardI2c.hpp"
#include "EmulatedFtdi.hpp"
#include "FtdiDevice.hpp"
#include "SpiMemory.hpp"
#include "TempDir.hpp"
#include "TextCount.hpp"
#include "VirtualClock.hpp"

namespace tvx::wox::aux {
namespace {

using emulator::BridgeKind;
using emulator::BridgeKnobs;

// The lists and the cached handles belong to the process, so they are reset on both sides of each
// test. TearDown runs before emu_ is destroyed, so the reset happens while the emulated channels
// behind the cached handles still exist.
class FtdiDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ftdi_reset_state_for_tests(); }
  void TearDown() override { ftdi_reset_state_for_tests(); }

  size_t add_quad(BridgeKnobs knobs = {}) { return emu_.ftdi().add_bridge(BridgeKind::ft4232h, "Quad RS232-HS", knobs); }
  // Run after the bridges are added: the lists are built once and kept, so a bridge added later
  // would not appear in them. Results are dropped here; the test for too many bridges calls both
  // functions itself to check them.
  void list() {
    list_i2c_channels();
    build_device_list();
  }

  emulator::ScopedEmulatedFtdi emu_;
};

// The row may sit at the start, middle or end of the description, but both of its ends must fall
// on word boundaries. "Board 16011 D" contains "6011 D" as plain text and is still refused,
// because a 1 stands right before it. An empty row matches nothing.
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
  // Taken after the first listing, so an unchanged count shows that the second list() never went
  // back to the driver.
  const uint32_t calls = emu_.ftdi().list_calls();
  list();
  EXPECT_EQ(emu_.ftdi().list_calls(), calls);
  EXPECT_EQ(ftdi_device_count(), 8u);
  EXPECT_STREQ(ftdi_device_description(1), "Quad RS232-HS B");
  // A and B of each bridge, in list order.
  ASSERT_EQ(ftdi_channel_count(), 4u);
  // The id holds the vendor in its high half and the product in its low half: 0x0403 and 0x6011.
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(ftdi_channel_id(i), 0x04036011u);
}

// Both limits cut at a bridge boundary: 12 channels are A and B of six bridges, and 24 devices are
// all four interfaces of the same six. That is why the last kept entry, index 23, is a channel D.
// The -1 reports the cut, yet the kept entries stay usable.
TEST_F(FtdiDeviceTest, ListsBeyondTheirRoomKeepTheFirstAndSaySo) {
  for (int i = 0; i < 7; ++i) add_quad();  // 28 interfaces, 14 of them MPSSE channels
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(list_i2c_channels(), -1);
  EXPECT_EQ(build_device_list(), -1);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("list_i2c_channels: 14 channels, only the first 12 kept\n"), std::string::npos) << out;
  EXPECT_NE(out.find("build_device_list: 28 devices, only the first 24 kept\n"), std::string::npos) << out;
  EXPECT_EQ(ftdi_channel_count(), 12u);
  EXPECT_EQ(ftdi_device_count(), 24u);
  EXPECT_STREQ(ftdi_device_description(23), "Quad RS232-HS D");
}

// Of two bridges, channel A's and channel B's masters take the last match:
// the second bridge's, though both bridges describe their channels alike.
TEST_F(FtdiDeviceTest, MastersOpenTheLastMatchingBridgesChannels) {
  add_quad();
  const size_t second = add_quad();
  list();
  FtdiHandle i2c = nullptr;
  FtdiHandle spi = nullptr;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(fetch_i2c_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_I2C, &i2c), 0);
  EXPECT_EQ(fetch_spi_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_SPI, &spi), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(i2c, &emu_.ftdi().interface(second));
  EXPECT_EQ(spi, &emu_.ftdi().interface(second + 1));
  // The four channels are A and B of the two bridges. The id prints without its leading zero, so
  // 0x04036011 appears as 0x4036011.
  EXPECT_NE(out.find("vid_pid pair is 0x4036011 number of channels is 4 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("idx is 0x0 vid is 0x403 pid is 0x6011 channel is 0x3\n"), std::string::npos) << out;
  // Another product's id matches nothing: position 0.
  ftdi_reset_state_for_tests();
  // The reset dropped the lists as well as the handles, so they have to be built again before the
  // next fetch.
  list();
  FtdiHandle other = nullptr;
  EXPECT_EQ(fetch_i2c_handle(FTDI_VENDOR, 0x6010, 1, SLOT_I2C, &other), 0);
  EXPECT_EQ(other, &emu_.ftdi().interface(0));
}

TEST_F(FtdiDeviceTest, FindsChannelsByTableRowAndChecksTheBoard) {
  add_quad();
  list();
  uint32_t position = 99;
  // The JTAG search takes the SPI slot because the TAP chain and the serial memory are
  // alternatives on the same channel B, position 1.
  EXPECT_EQ(find_jtag_device_index(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_SPI, &position), 0);
  EXPECT_EQ(position, 1u);
  EXPECT_EQ(find_gpio_device_index(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_GPIO, &position), 0);
  EXPECT_EQ(position, 3u);
  // Board 1 looks for "6011 D", which this bridge does not carry.
  position = 99;
  // Two different failures: a row that matches no listed device gives 1 and leaves the position
  // untouched, which the 99 shows, while board index 6 is refused with -1.
  EXPECT_EQ(find_gpio_device_index(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 1, SLOT_GPIO, &position), 1);
  EXPECT_EQ(position, 99u);
  EXPECT_EQ(find_gpio_device_index(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 6, SLOT_GPIO, &position), -1);
  FtdiHandle handle = nullptr;
  EXPECT_EQ(fetch_uart_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 6, SLOT_UART, &handle), -1);
}

// A failed open hands back the driver's status, 3, and leaves the handle null. Had the failure
// been cached, the second fetch would not succeed once the knob is cleared.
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
  // Interface 2 of the bridge is channel C.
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
  // The count is cut to its low eight bits: 300 - 256 = 44. The other 256 bytes stay in the queue,
  // and the queue checks below depend on exactly that number.
  EXPECT_EQ(emu_.ftdi().interface(2).read_bytes, 44u);  // 300 travels as 44

  uint32_t count = 256;  // what is waiting now
  ::testing::internal::CaptureStdout();
  // The count passed in already equals the 256 asked for, so the call returns without a poll or a
  // printed line. Starting from 0 below, one poll finds the 256 waiting bytes and stores them in
  // the count.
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

// A line change keeps the other lines as they are driven.
TEST_F(FtdiDeviceTest, GpioLineChangesKeepTheOtherLines) {
  add_quad();
  list();
  ASSERT_EQ(modify_gpio_val(3, 6, 1), 0);
  ASSERT_EQ(modify_gpio_val(3, 1, 1), 0);
  EXPECT_EQ(read_gpio_byte(3), 0x42);
  ASSERT_EQ(modify_gpio_val(3, 6, 0), 0);
  EXPECT_EQ(read_gpio_byte(3), 0x02);
  EXPECT_EQ(emu_.ftdi().interface(3).written(), (std::vector<uint8_t>{0x40, 0x42, 0x02}));
}

// A pin read that fails gives no levels to write back: the change would clear
// the other lines, so the process ends before anything is written.
TEST_F(FtdiDeviceTest, AFailedPinReadEndsTheProcessBeforeAnyWrite) {
  BridgeKnobs knobs;
  knobs.failing_pin_read = true;
  add_quad(knobs);
  list();
  // The statement runs in a child process. Codes 7 and 8 can be reached only if modify_gpio_val
  // returns, and neither is the expected 1, so a return fails the test whether or not a byte was
  // written.
  EXPECT_EXIT(
      {
        modify_gpio_val(3, 6, 1);
        std::_Exit(emu_.ftdi().interface(3).written().empty() ? 7 : 8);
      },
      ::testing::ExitedWithCode(1), "modify_gpio_val\\(\\): status\\(0x4\\)");
  EXPECT_TRUE(emu_.ftdi().interface(3).written().empty());
}

// The status in the message tells the two failures apart: 0x4 when the channel opens but the byte
// is not taken, 0x3 when the channel does not open at all.
TEST_F(FtdiDeviceTest, FailedGpioWriteEndsTheProcessWithOne) {
  BridgeKnobs knobs;
  knobs.write_limit = 0;  // the levels read, the byte never taken
  add_quad(knobs);
  list();
  EXPECT_EXIT(modify_gpio_val(3, 6, 0), ::testing::ExitedWithCode(1), "modify_gpio_val\\(\\): status\\(0x4\\)");
  // A channel that does not open fails at the read, before any write.
  BridgeKnobs closed;
  closed.failing_open = true;
  // Replaces the whole set of knobs, so the write limit from the first half is back at its default
  // and the failing open is what gets tested.
  emu_.ftdi().knobs(0) = closed;
  EXPECT_EXIT(modify_gpio_val(3, 6, 0), ::testing::ExitedWithCode(1), "modify_gpio_val\\(\\): status\\(0x3\\)");
}

// Unlike the UART and I2C fetches, which return the status to the caller, this one ends the
// process. The pattern leaves the line number in the message open, so moving code does not break
// the test.
TEST_F(FtdiDeviceTest, SpiChannelThatWillNotOpenEndsTheProcessWithOne) {
  BridgeKnobs knobs;
  knobs.failing_open = true;
  add_quad(knobs);
  list();
  FtdiHandle handle = nullptr;
  EXPECT_EXIT(fetch_spi_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_SPI, &handle), ::testing::ExitedWithCode(1),
              "source/aux_board/hw_apis/ftdi:[0-9]+:fetch_spi_handle\\(\\): status\\(0x3\\)     != FT_OK");
}

TEST(HexWordFile, SizeAndBadTokens) {
  zel::testing::TempDir dir;
  const auto good = dir.path() / "good.hex";
  // Three words separated by a space, a newline and a tab. A short token such as "1" still counts
  // as a full word, so the size is 3 * 4 = 12 bytes.
  std::ofstream(good) << "deadbeef 1\n\t00000002\n";
  uint32_t bytes = 0;
  EXPECT_EQ(get_hex_size(&bytes, good.c_str()), 0);
  EXPECT_EQ(bytes, 12u);

  // Refused are letters outside hex, a 0x prefix and tokens of more than eight digits. The last
  // case has the value zero, so the limit is on the digits written and not on the value. One bad
  // token fails the file even when good ones come before it.
  for (const char* text : {"12 zz 34\n", "12 0x34\n", "1g\n", "123456789\n", "1 000000000\n"}) {
    const auto bad = dir.path() / "bad.hex";
    std::ofstream(bad) << text;
    // A marker value: after a failure the caller's size must still be 77.
    bytes = 77;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(get_hex_size(&bytes, bad.c_str()), -1) << text;
    EXPECT_NE(::testing::internal::GetCapturedStdout().find(bad.string()), std::string::npos);
    EXPECT_EQ(bytes, 77u);
  }
  EXPECT_EQ(get_hex_size(&bytes, (dir.path() / "missing").c_str()), -1);
}

// Channel B wired to a serial memory instead of the TAP chain.
class SpiMemoryTest : public FtdiDeviceTest {
 protected:
  // The order matters: the base resets the process state first, and the memory is attached and the
  // lists built before the channel is opened. The raw pointer is taken before the move, since the
  // emulated bridge owns the memory from then on.
  void SetUp() override {
    FtdiDeviceTest::SetUp();
    const size_t quad = add_quad();
    auto memory = std::make_unique<emulator::SpiMemory>();
    memory_ = memory.get();
    emu_.ftdi().add_tap(quad + 1, std::move(memory));
    list();
    ASSERT_EQ(fetch_spi_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_SPI, &handle_), 0);
    EXPECT_EQ(handle_, &emu_.ftdi().interface(quad + 1));
    EXPECT_EQ(emu_.ftdi().interface(quad + 1).latency, 1);
    // The clock is 60 MHz / 2 / (1 + 599) = 50 kHz.
    EXPECT_EQ(emu_.ftdi().interface(quad + 1).engine->divisor(), 599u);  // 50 kHz
  }

  // (opcode, address, data bytes) of every program transaction.
  std::vector<std::pair<uint32_t, size_t>> programs() const {
    std::vector<std::pair<uint32_t, size_t>> out;
    for (const auto& t : memory_->transactions()) {
      // Opcode 0x02 is a page program. Three address bytes follow, highest first, and what comes
      // after those four bytes is data: 02 00 10 00 and 256 more bytes give {0x1000, 256}.
      if (t[0] == 0x02) out.emplace_back(t[1] << 16 | t[2] << 8 | t[3], t.size() - 4);
    }
    return out;
  }

  std::string words_file(const zel::testing::TempDir& dir, uint32_t words) {
    const auto path = dir.path() / "words.hex";
    std::ofstream out(path);
    // The four bytes of a word differ, so swapped or lost bytes show up. Words are printed without
    // leading zeros (the first is 1020304) and separated by a mix of spaces and newlines, which
    // the loader has to accept. At 100 words, the most used here, the product still fits in 32
    // bits.
    for (uint32_t i = 0; i < words; ++i) out << std::hex << (0x01020304u * (i + 1)) << (i % 3 == 0 ? "\n" : " ");
    return path.string();
  }

  // Waits in the loader run on this clock, so they can be measured and take no real time.
  emulator::ScopedVirtualClock clock_;
  emulator::SpiMemory* memory_ = nullptr;
  FtdiHandle handle_ = nullptr;
};

// Programming can clear bits but not set them, so each byte ends as old AND new: 0xF0 & 0x0F =
// 0x00, 0xFF & 0xA5 = 0xA5, 0x3C & 0xFF = 0x3C. Setting bits again takes an erase.
TEST_F(SpiMemoryTest, ProgramAndsBitsReadAndErase) {
  memory_->fill(0x2000, {0xF0, 0xFF, 0x3C});
  const uint8_t data[] = {0x0F, 0xA5, 0xFF};
  EXPECT_EQ(write_spi_bytes(&handle_, 0x2000, data, 3), 0);
  EXPECT_EQ(memory_->at(0x2000), 0x00);
  EXPECT_EQ(memory_->at(0x2001), 0xA5);
  EXPECT_EQ(memory_->at(0x2002), 0x3C);
  uint8_t back[3] = {};
  EXPECT_EQ(read_spi_bytes(&handle_, 0x2000, back, 3), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), (std::vector<uint8_t>{0x00, 0xA5, 0x3C}));
  // The address need not be aligned. The erase reaches well beyond it, down to 0x0 and up to
  // 0xFFFF, so neighbouring data in that range is lost too.
  EXPECT_EQ(erase_mem(&handle_, 0x2345), 0);
  for (uint32_t a : {0x0u, 0x2000u, 0xFFFFu}) EXPECT_EQ(memory_->at(a), 0xFF) << a;
  uint8_t big[300] = {};
  // One transfer carries at most a page of 256 bytes; 257 is refused in both directions.
  EXPECT_EQ(read_spi_bytes(&handle_, 0, big, 257), -1);
  EXPECT_EQ(write_spi_bytes(&handle_, 0, big, 257), -1);
}

TEST_F(SpiMemoryTest, AlignedFileGoesInWholePagesThenTheRest) {
  zel::testing::TempDir dir;
  const std::string path = words_file(dir, 66);
  const auto slept = clock_.clock().slept();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_hex_to_spi(&handle_, 0x1000, path.c_str()), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("\nC\n"), std::string::npos) << out;
  // 66 words are 264 bytes: one full page of 256 at 0x1000, then the remaining 8 at 0x1100.
  EXPECT_EQ(programs(), (std::vector<std::pair<uint32_t, size_t>>{{0x1000, 256}, {0x1100, 8}}));
  EXPECT_EQ(clock_.clock().slept() - slept, std::chrono::seconds(2));
  const uint32_t first = 0x01020304u;
  uint32_t word = 0;
  // Bytes are put back in memory order. The word's lowest byte is at the lowest address, so
  // 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) reinterpret_cast<uint8_t*>(&word)[i] = memory_->at(0x1000 + i);
  EXPECT_EQ(word, first);

  // The dump gives the same words back.
  const auto dump = dir.path() / "dump.hex";
  EXPECT_EQ(dump_spi_to_file(&handle_, 0x1000, 66 * 4, dump.c_str()), 0);
  std::ifstream in(dump);
  std::string line;
  uint32_t n = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(std::stoul(line, nullptr, 16), 0x01020304u * (n + 1)) << n;
    // The dump pads each word to eight digits, although the file that was loaded did not.
    EXPECT_EQ(line.size(), 8u);
    ++n;
  }
  EXPECT_EQ(n, 66u);
}

TEST_F(SpiMemoryTest, UnalignedStartFillsItsPageFirst) {
  zel::testing::TempDir dir;
  const std::string path = words_file(dir, 68);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_hex_to_spi(&handle_, 0x10F0, path.c_str()), 0);
  ::testing::internal::GetCapturedStdout();
  // 0x10F0 is 16 bytes short of the page end at 0x1100, so the first program takes 4 words and the
  // other 64 fill the next page. A program running over the end would wrap around inside its page
  // on a real serial memory.
  EXPECT_EQ(programs(), (std::vector<std::pair<uint32_t, size_t>>{{0x10F0, 16}, {0x1100, 256}}));
  EXPECT_EQ(memory_->at(0x10F0), 0x04);
}

// A start that is not a multiple of 4: words straddle the page boundary and
// every byte still goes in, and comes back out, in order.
TEST_F(SpiMemoryTest, AStartOffTheWordGridLoadsAndDumpsEveryByte) {
  zel::testing::TempDir dir;
  const std::string path = words_file(dir, 100);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_hex_to_spi(&handle_, 0x1002, path.c_str()), 0);
  // The first page has 0x1100 - 0x1002 = 254 bytes left, and 400 - 254 = 146 follow. Word 63
  // covers bytes 252 to 255 of the data, so two of its bytes go into each program.
  EXPECT_EQ(programs(), (std::vector<std::pair<uint32_t, size_t>>{{0x1002, 254}, {0x1100, 146}}));
  const auto dump = dir.path() / "dump.hex";
  EXPECT_EQ(dump_spi_to_file(&handle_, 0x1002, 400, dump.c_str()), 0);
  ::testing::internal::GetCapturedStdout();
  std::ifstream in(dump);
  uint32_t n = 0;
  for (std::string line; std::getline(in, line); ++n) EXPECT_EQ(std::stoul(line, nullptr, 16), 0x01020304u * (n + 1)) << n;
  EXPECT_EQ(n, 100u);
}

// A count that ends within a word: the bytes of the last word that were read
// are written too (two digits each), and read back they are the memory's.
TEST_F(SpiMemoryTest, ADumpEndingWithinAWordKeepsEveryByte) {
  zel::testing::TempDir dir;
  const std::string path = words_file(dir, 100);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(load_hex_to_spi(&handle_, 0x1000, path.c_str()), 0);
  ::testing::internal::GetCapturedStdout();
  // Remainders of 1, 2 and 3 bytes, once after 70 full words, which is more than one page, and
  // once with no full word before them.
  for (const uint32_t count : {4u * 70 + 1, 4u * 70 + 2, 4u * 70 + 3, 1u, 2u, 3u}) {
    SCOPED_TRACE(count);
    const auto dump = dir.path() / "dump.hex";
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(dump_spi_to_file(&handle_, 0x1000, count, dump.c_str()), 0);
    ::testing::internal::GetCapturedStdout();
    std::ifstream in(dump);
    std::vector<uint8_t> bytes;
    for (std::string line; std::getline(in, line);) {
      ASSERT_TRUE(line.size() % 2 == 0 && !line.empty() && line.size() <= 8) << line;
      const unsigned long word = std::stoul(line, nullptr, 16);
      for (size_t b = 0; b < line.size() / 2; ++b) bytes.push_back(static_cast<uint8_t>(word >> (8 * b)));
    }
    ASSERT_EQ(bytes.size(), count);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(bytes[i], memory_->at(0x1000 + i)) << i;
  }
  // A file that cannot take the words fails the dump.
  ::testing::internal::CaptureStdout();
  // The Linux device /dev/full opens normally but fails writes as if the disk were full, so the
  // error comes from the writing and not from the opening.
  EXPECT_EQ(dump_spi_to_file(&handle_, 0x1000, 64, "/dev/full"), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("cannot write /dev/full"), std::string::npos);
}

// A read that fails ends the dump before the file is touched: a file that
// was there keeps every byte, and nothing is left beside it.
TEST_F(SpiMemoryTest, ADumpWhoseReadFailsLeavesTheFileAsItWas) {
  zel::testing::TempDir dir;
  const auto dump = dir.path() / "dump.hex";
  const std::string kept = "keep: me\n\x01\x02";
  std::ofstream(dump, std::ios::binary) << kept;
  emu_.ftdi().knobs(0).silent = true;
  // The dump runs in a child process that shares the directory, so anything it did to the file
  // would be visible to the checks below.
  EXPECT_EXIT(dump_spi_to_file(&handle_, 0x1000, 4 * 70 + 2, dump.c_str()), ::testing::ExitedWithCode(1),
              "read_spi_bytes");
  emu_.ftdi().knobs(0).silent = false;
  std::ifstream in(dump, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kept);
  // One entry means that no temporary file was left next to the dump.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(SpiMemoryTest, ABadTokenWritesNothing) {
  zel::testing::TempDir dir;
  const auto path = dir.path() / "bad.hex";
  std::ofstream(path) << "00000001 00000002\nnot-hex\n";
  // Forgets earlier traffic, so the empty list below proves that the failed load sent the memory
  // nothing, not even an erase. The file must therefore be checked to its end before the first
  // command, as its first two words are good.
  memory_->clear_transactions();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(load_hex_to_spi(&handle_, 0x1000, path.c_str()), -1);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find(path.string()), std::string::npos);
  EXPECT_TRUE(memory_->transactions().empty());
}


// Channel A with the board's I2C devices, decoded from the pins by the
// emulated bus.
class I2cTest : public FtdiDeviceTest {
 protected:
  // The devices are attached to channel A of a bridge that already exists, and the lists are built
  // last. Opening is left to each test, so that one can make the open fail first.
  void SetUp() override {
    FtdiDeviceTest::SetUp();
    add_quad();
    board_ = std::make_unique<emulator::AuxBoardI2c>(emu_.ftdi(), 0);
    list();
  }
  void open() { ASSERT_EQ(fetch_i2c_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_I2C, &handle_), 0); }
  emulator::I2cBus& bus() { return board_->bus(); }

  // Built on the emulated bridge in the base class, and destroyed before it because derived
  // members go first.
  std::unique_ptr<emulator::AuxBoardI2c> board_;
  FtdiHandle handle_ = nullptr;
};

TEST_F(I2cTest, ChannelAOpensAt100KilohertzOnceAndStaysCached) {
  open();
  auto& a = emu_.ftdi().interface(0);
  EXPECT_EQ(handle_, &a);
  EXPECT_EQ(a.latency, 20);
  EXPECT_EQ(a.bit_mode, 2);  // MPSSE
  // Three-phase clocking: 60 MHz / 3 / (1 + 199) = 100 kHz.
  EXPECT_TRUE(a.engine->three_phase());
  EXPECT_FALSE(a.engine->divide_by_5());
  EXPECT_EQ(a.engine->divisor(), 199u);
  // Idle: the clock driven high, the data line released.
  EXPECT_EQ(a.engine->low_direction(), 0x01);
  FtdiHandle again = nullptr;
  EXPECT_EQ(fetch_i2c_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_I2C, &again), 0);
  EXPECT_EQ(again, handle_);
  // The cached channel does not hide a bad board index: 6 is still refused.
  EXPECT_EQ(fetch_i2c_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 6, SLOT_I2C, &again), -1);
}

// The failed open returns status 3 and leaves the handle null. The open() that follows succeeds
// only because nothing was kept from the failure.
TEST_F(I2cTest, AChannelThatDoesNotOpenIsNotCached) {
  emu_.ftdi().knobs(0).failing_open = true;
  EXPECT_EQ(fetch_i2c_handle(FTDI_VENDOR, FTDI_QUAD_PRODUCT, 0, SLOT_I2C, &handle_), 3);
  EXPECT_EQ(handle_, nullptr);
  emu_.ftdi().knobs(0).failing_open = false;
  open();
  EXPECT_EQ(handle_, &emu_.ftdi().interface(0));
}

TEST_F(I2cTest, RegisterWritesAndReadsTravelAsOneTransferEach) {
  open();
  const uint8_t word[2] = {0x12, 0x34};
  EXPECT_EQ(i2c_write_reg(&handle_, 0x48, 2, word, 2), 0);
  // The sensor's registers are 16 bits wide with the high byte first on the bus, so 0x12, 0x34
  // becomes 0x1234 and 0xBEEF reads back as 0xBE, 0xEF.
  EXPECT_EQ(board_->sensor().reg(2), 0x1234);
  board_->sensor().set(3, 0xBEEF);
  uint8_t out[2] = {};
  // Drops the write above, so the two transfers counted below belong to the read alone.
  bus().clear_transfers();
  EXPECT_EQ(i2c_read_reg(&handle_, 0x48, 3, out, 2), 0);
  EXPECT_EQ(out[0], 0xBE);
  EXPECT_EQ(out[1], 0xEF);
  // The pointer write, then the read, both acknowledged.
  ASSERT_EQ(bus().transfers().size(), 2u);
  EXPECT_FALSE(bus().transfers()[0].read);
  EXPECT_EQ(bus().transfers()[0].bytes, (std::vector<uint8_t>{3}));
  EXPECT_TRUE(bus().transfers()[1].read);
  EXPECT_TRUE(bus().transfers()[1].acknowledged);

  // Two address bytes, 0x00 first.
  const uint8_t byte = 0x5C;
  EXPECT_EQ(i2c_write_reg16(&handle_, 0x50, 0x21, &byte, 1), 0);
  EXPECT_EQ(board_->eeprom().at(0x21), 0x5C);
  uint8_t back = 0;
  EXPECT_EQ(i2c_read_reg16(&handle_, 0x50, 0x21, &back, 1), 0);
  EXPECT_EQ(back, 0x5C);
  EXPECT_EQ(bus().transfers_of(0x50).front().bytes, (std::vector<uint8_t>{0x00, 0x21, 0x5C}));
}

TEST_F(I2cTest, AnAbsentOrSilentDeviceFailsAndCountsAreBounded) {
  open();
  uint8_t out[300] = {};
  EXPECT_NE(i2c_read_reg(&handle_, 0x33, 0, out, 2), 0);  // nothing there
  bus().set_nack(0x48, true);
  EXPECT_NE(i2c_write_reg(&handle_, 0x48, 0, out, 1), 0);
  bus().set_nack(0x48, false);
  bus().clear_transfers();
  // The register address travels in the same transfer as the data: 1 + 256 and 2 + 255 both come
  // to 257 bytes and are refused. For reads the data count alone is 257. The bus stays silent, so
  // the counts are checked before anything is sent.
  EXPECT_EQ(i2c_write_reg(&handle_, 0x48, 0, out, 256), -1);
  EXPECT_EQ(i2c_write_reg16(&handle_, 0x50, 0, out, 255), -1);
  EXPECT_EQ(i2c_read_reg(&handle_, 0x48, 0, out, 257), -1);
  EXPECT_EQ(i2c_read_reg16(&handle_, 0x50, 0, out, 257), -1);
  EXPECT_TRUE(bus().transfers().empty());
}

TEST_F(I2cTest, EepromBytesWithRetriesAndItsRange) {
  open();
  const uint8_t data[3] = {0xA1, 0xB2, 0xC3};
  ::testing::internal::CaptureStdout();
  // A count of zero succeeds without a message or a transfer.
  EXPECT_EQ(write_eeprom_data(&handle_, 0x10, data, 0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(bus().transfers().empty());

  // Two refusals, then the byte is taken.
  bus().fail_times(0x50, 2);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(write_eeprom_data(&handle_, 0x10, data, 3), 0);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("writing address = 0x10 data = 0xa1 \n"), std::string::npos) << out;
  // One message for each refusal: two refusals give two retries, and the bytes after them go in
  // without any.
  EXPECT_EQ(zel::testing::count_of(out, "---- writing again to address = 0x10, data =0xa1\n"), 2u) << out;
  for (uint8_t i = 0; i < 3; ++i) EXPECT_EQ(board_->eeprom().at(0x10 + i), data[i]);

  uint8_t back[3] = {};
  bus().fail_times(0x50, 1);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(read_eeprom_data(&handle_, 0x10, back, 3), 0);
  const std::string read = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(zel::testing::count_of(read, "read error... retrying \n"), 1u) << read;
  EXPECT_NE(read.find("reading address 0x12 data read=0xc3\n"), std::string::npos) << read;
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(data, data + 3));

  // The last byte of the EEPROM is 0xFF; one more runs past it.
  bus().clear_transfers();
  uint8_t many[17] = {};
  // The range is checked before the first byte moves: 0xF0 + 17 = 0x101 runs past the end and
  // leaves the bus untouched, while 0xF0 + 16 = 0x100 just fits.
  EXPECT_EQ(write_eeprom_data(&handle_, 0xF0, many, 17), -1);
  EXPECT_EQ(read_eeprom_data(&handle_, 0xF0, many, 17), -1);
  EXPECT_TRUE(bus().transfers().empty());
  EXPECT_EQ(read_eeprom_data(&handle_, 0xF0, many, 16), 0);
}

// With the device refusing for good, the retries run out and the process ends with 1; the caller
// gets no status back. The single-byte read at the end gives up in the same way.
TEST_F(I2cTest, AnEepromWriteStillRefusedAfterTenRetriesEndsWithOne) {
  open();
  bus().set_nack(0x50, true);
  const uint8_t byte = 1;
  EXPECT_EXIT(write_eeprom_data(&handle_, 0, &byte, 1), ::testing::ExitedWithCode(1),
              "source/aux_board/hw_apis/ftdi:[0-9]+:write_eeprom_data\\(\\): status\\(0x2\\)     != FT_OK");
  uint8_t out = 0;
  EXPECT_EXIT(read_i2c_data(&handle_, 0x50, 0, &out), ::testing::ExitedWithCode(1), "read_i2c_data");
}

TEST_F(I2cTest, AWriteIsPolledUntilTheTargetAnswersAgain) {
  open();
  bus().clear_transfers();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(write_i2c_data(&handle_, 0x2C, 0x1C, 0x02), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), " ... Write done\n");
  // Looks at the first write, since polling the target may add transfers of its own after it.
  EXPECT_EQ(board_->buck(0x2C).writes().front(), (std::vector<uint8_t>{0x1C, 0x02}));
  uint8_t byte = 0;
  board_->sensor().set(0, 0x4200);
  EXPECT_EQ(read_i2c_data(&handle_, 0x48, 0, &byte), 0);
  // One byte is read from a 16-bit register, and the high byte comes first, so 0x4200 gives 0x42.
  EXPECT_EQ(byte, 0x42);
}

}  // namespace
}  // namespace tvx::wox::aux
