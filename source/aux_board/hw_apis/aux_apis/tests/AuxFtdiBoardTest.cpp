// The board over an emulated quad bridge whose channel B carries the chip's
// JTAG-to-AXI bridge: chain bring-up, word access, bursts, channel D's lines
// and the power arithmetic.
#include "AuxFtdiBoard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatedFtdi.hpp"
#include "FtdiJtag.hpp"
#include "J2aBridgeTap.hpp"
#include "VirtualClock.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::aux {
namespace {

using emulator::AccessKind;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// One bridge and one chip for the whole binary, as in one utility process:
// the lists, the handle cache and the JTAG connection are process-wide.
struct Rig {
  Rig() {
    quad = emu.ftdi().add_bridge(emulator::BridgeKind::ft4232h, "Quad RS232-HS");
    auto tap = std::make_unique<emulator::J2aBridgeTap>(chip);
    bridge = tap.get();
    emu.ftdi().add_tap(quad + 1, std::move(tap));
  }
  emulator::ScopedVirtualClock clock;
  emulator::Zel2Chip chip;
  emulator::ScopedEmulatedFtdi emu;
  emulator::J2aBridgeTap* bridge = nullptr;
  size_t quad = 0;
  bool up = false;
};

class BoardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new Rig(); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    chip_.clear_log();
    bridge_->clear_updates();
    bridge_->set_valid_after(1);
    for (size_t i = 0; i < 4; ++i) emu_.ftdi().interface(quad_ + i).clear_writes();
  }

  // The backend's bring-up order, once per process.
  void bring_up(AuxFtdiBoard& board) {
    if (!rig_->up) {
      ASSERT_EQ(board.set_max_taps(1), 0);
      ASSERT_EQ(board.set_tap_config(0, 7, 32), 0);
      ASSERT_EQ(board.set_active_tap(0), 0);
      board.clear_gpio6();
      board.jtag_init();
      board.jtag_open();
      ASSERT_EQ(board.jtag_reset(), 0);
      rig_->up = true;
    }
    chip_.clear_log();
    bridge_->clear_updates();
  }

  // The start address of every command and burst, in order.
  std::vector<uint32_t> commands() const {
    std::vector<uint32_t> out;
    for (const auto& u : bridge_->updates()) {
      if (u.first == J2A_ADDRESS) out.push_back(u.second);
    }
    return out;
  }

  static Rig* rig_;
  emulator::VirtualClock& clock_ = rig_->clock.clock();
  emulator::Zel2Chip& chip_ = rig_->chip;
  emulator::ScopedEmulatedFtdi& emu_ = rig_->emu;
  emulator::J2aBridgeTap*& bridge_ = rig_->bridge;
  size_t quad_ = rig_->quad;
};

Rig* BoardTest::rig_ = nullptr;

// Before any rig exists: the child starts from a fresh bridge layer.
TEST(BoardDeathTest, JtagChannelThatCannotBeSetUpEndsTheProcessWith255) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        emulator::ScopedVirtualClock clock;
        emulator::ScopedEmulatedFtdi bridges;
        bridges.ftdi().add_bridge(emulator::BridgeKind::ft4232h, "Quad RS232-HS", {.silent = true});
        AuxFtdiBoard board;
        board.jtag_init();
      },
      ::testing::ExitedWithCode(255), "");
}

TEST_F(BoardTest, SecondBoardNeitherRelistsNorReopens) {
  AuxFtdiBoard first;
  bring_up(first);
  const uint32_t calls = emu_.ftdi().list_calls();
  AuxFtdiBoard second;
  EXPECT_EQ(emu_.ftdi().list_calls(), calls);
  // The shared connection serves the second board without a new open.
  EXPECT_EQ(second.jtag_zel2_reg_write(0x1000, 7), 0);
  EXPECT_EQ(chip_.peek(0x1000), 7u);
}

TEST_F(BoardTest, RegisterReadAndQuietWrite) {
  AuxFtdiBoard board;
  bring_up(board);
  CaptureStdout();
  EXPECT_EQ(board.jtag_zel2_reg_write(0x2004, 0xCAFEF00D), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  uint32_t value = 0;
  EXPECT_EQ(board.jtag_reg_read(0x2004, &value), 0);
  EXPECT_EQ(value, 0xCAFEF00Du);
}

TEST_F(BoardTest, FailedWriteWarnsAndPassesTheStatusOn) {
  AuxFtdiBoard board;
  bring_up(board);
  bridge_->set_valid_after(-1);
  CaptureStdout();
  EXPECT_NE(board.jtag_zel2_reg_write(0x2000, 5), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[==WARNING==  source/aux_board/hw_apis/aux_apis  |jtag_zel2_reg_write:"), std::string::npos);
  EXPECT_NE(out.find("addr=2000 wdata=5\n"), std::string::npos);
  uint32_t words[9] = {};
  EXPECT_NE(board.jtag_buf_write(0x3000, words, 36), 0);
}

TEST_F(BoardTest, BufferWriteInBurstsOfEight) {
  AuxFtdiBoard board;
  bring_up(board);
  uint32_t words[9];
  for (uint32_t i = 0; i < 9; ++i) words[i] = 0x100 + i;
  EXPECT_EQ(board.jtag_buf_write(0x4000, words, 0), 0);
  EXPECT_TRUE(chip_.log().empty());
  EXPECT_EQ(board.jtag_buf_write(0x4000, words, 36), 0);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(chip_.peek(0x4000 + 4 * i), 0x100 + i) << i;
  EXPECT_EQ(commands(), (std::vector<uint32_t>{0x4000, 0x4020}));
}

TEST_F(BoardTest, BlockWriteOneBurstOfSixteenThenSingles) {
  AuxFtdiBoard board;
  bring_up(board);
  uint32_t words[20];
  for (uint32_t i = 0; i < 20; ++i) words[i] = 0xA00 + i;
  EXPECT_EQ(board.jtag_block_write(0x8000, words, 20), 0);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(chip_.peek(0x8000 + 4 * i), 0xA00 + i) << i;
  EXPECT_EQ(commands(), (std::vector<uint32_t>{0x8000, 0x8040, 0x8044, 0x8048, 0x804C}));
}

TEST_F(BoardTest, TapCountAboveSixteenKeepsTheChain) {
  AuxFtdiBoard board;
  bring_up(board);
  EXPECT_EQ(board.set_max_taps(17), -1);
  EXPECT_EQ(board.jtag_zel2_reg_write(0x1000, 3), 0);
  EXPECT_EQ(chip_.peek(0x1000), 3u);
}

TEST_F(BoardTest, GpioSetClearTestWalkAndPulse) {
  AuxFtdiBoard board;
  auto& d = emu_.ftdi().interface(quad_ + 3);
  board.set_gpio5();
  board.clear_gpio2();
  EXPECT_EQ(d.written(), (std::vector<uint8_t>{0x20, 0x00}));
  uint32_t flag = 9;
  CaptureStdout();
  EXPECT_EQ(board.test_gpio_bit(3, &flag), 0);
  EXPECT_EQ(GetCapturedStdout(), "Bit is not Set\n");
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(board.test_gpio_bit(8, &flag), -1);
  d.clear_writes();
  EXPECT_EQ(board.walk_gpio_pins(), 0);
  EXPECT_EQ(d.written(), (std::vector<uint8_t>{1, 2, 4, 8, 16, 32, 64, 128, 0}));
  d.clear_writes();
  const auto slept = clock_.slept();
  EXPECT_EQ(board.pulse_gpio4_low(), 0);
  EXPECT_EQ(clock_.slept() - slept, std::chrono::seconds(10));
  EXPECT_EQ(d.written(), (std::vector<uint8_t>{0x00, 0x10}));
}

TEST_F(BoardTest, UartSendsAndReceives) {
  AuxFtdiBoard board;
  const uint8_t data[] = {0x41, 0x42};
  EXPECT_EQ(board.set_send_uart_data(115200, data, 2), 0);
  auto& c = emu_.ftdi().interface(quad_ + 2);
  EXPECT_EQ(c.written(), (std::vector<uint8_t>{0x41, 0x42}));
  EXPECT_EQ(c.baud, 115200u);
  emu_.ftdi().inject(quad_ + 2, {1, 2, 3});
  uint32_t count = 0;
  EXPECT_EQ(board.get_uart_num_bytes_in_buffer(115200, 3, &count, 100), 0);
  EXPECT_EQ(count, 3u);
  uint8_t in[3] = {};
  EXPECT_EQ(board.set_recieve_uart_data(115200, in, 3), 0);
  EXPECT_EQ(in[2], 3);
}

TEST_F(BoardTest, RailConversionAndGroupSums) {
  AuxFtdiBoard board;
  EXPECT_EQ(board.pm_config_word(), 0x7E4F);
  EXPECT_STREQ(board.rail_names[23], "VDD_0P8");
  board.bus_readings[21] = 400;
  board.shunt_readings[21] = 125;
  board.clear_power_sums();
  CaptureStdout();
  EXPECT_EQ(board.add_rail_power(21, POWER_SUP5V), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("\t RAIL_NAME VDD_5VSUP: BUS_VAL_MV = 3200.000000   SHUNT_VAL_UV = 5000.000000  "
                     "CURENT_MA = 1000.000000  POWER_UW = 3200000.000000 \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(board.power_sums[POWER_SUP5V], 3200000.0L);

  // Every rail 1000 uW; TOTAL leaves out MEM (6, 7, 8), SUP5V (21) and rail 3.
  for (uint32_t r = 0; r < AUX_RAILS; ++r) board.bus_readings[r] = 125;  // 1000 mV
  for (uint32_t r = 0; r < AUX_RAILS; ++r) board.shunt_resistances[r] = 40;
  for (uint32_t r = 0; r < AUX_RAILS; ++r) board.shunt_readings[r] = 1;  // 40 uV / 40 mOhm = 1 mA
  board.clear_power_sums();
  CaptureStdout();
  board.report_power();
  const std::string report = GetCapturedStdout();
  EXPECT_EQ(report.find("DUMMY_R"), std::string::npos);
  // 24 rails less 3 (memory), 21 (5 V) and 3: 19 rails of 1000 uW.
  EXPECT_EQ(board.power_sums[POWER_TOTAL], 19000.0L);
  EXPECT_EQ(board.power_sums[POWER_MEM], 3000.0L);
  EXPECT_NE(report.find("\t ZEL2_POWER_TOTAL = 19000.000000 \n"), std::string::npos);
}

}  // namespace
}  // namespace tvx::wox::aux
