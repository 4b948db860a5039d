// The board over an emulated quad bridge whose channel A carries the board's
// I2C devices and channel B the chip's JTAG-to-AXI bridge: chain bring-up,
// word access, bursts, channel D's lines, the regulators, the sensor, the
// EEPROM and the power monitors.
#include "AuxFtdiBoard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AuxBoardI2c.hpp"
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
    // The raw pointer is taken before the move because the emulated bridge owns the tap
    // afterwards; `bridge` stays usable for as long as `emu` holds the tap.
    auto tap = std::make_unique<emulator::J2aBridgeTap>(chip);
    bridge = tap.get();
    emu.ftdi().add_tap(quad + 1, std::move(tap));
    i2c = std::make_unique<emulator::AuxBoardI2c>(emu.ftdi(), quad);
  }
  // Members are destroyed in reverse order, so the I2C devices go before the bridge they were
  // built on, and the bridge with its tap goes before the chip the tap was given.
  emulator::ScopedVirtualClock clock;
  emulator::Zel2Chip chip;
  emulator::ScopedEmulatedFtdi emu;
  emulator::J2aBridgeTap* bridge = nullptr;
  std::unique_ptr<emulator::AuxBoardI2c> i2c;
  size_t quad = 0;
  // Set once bring_up has run to its end, so that later tests in the process skip it.
  bool up = false;
};

// Fixture over the shared Rig. A test makes its own AuxFtdiBoard, but the emulated devices and the
// process-wide connection outlive it, so a test must not count on a device being as new.
class BoardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig_ = new Rig(); }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  // Drops the traffic recorded by earlier tests, on the chip, the JTAG bridge, the four channels
  // and the I2C bus, so that the exact comparisons below see one test's own. The valid setting
  // goes back to 1 because the failed-write test leaves it at -1.
  void SetUp() override {
    chip_.clear_log();
    bridge_->clear_updates();
    bridge_->set_valid_after(1);
    for (size_t i = 0; i < 4; ++i) emu_.ftdi().interface(quad_ + i).clear_writes();
    i2c_.bus().clear_transfers();
  }

  // The data bytes of every write transfer to one address.
  std::vector<std::vector<uint8_t>> writes_to(uint8_t address) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto& t : i2c_.bus().transfers_of(address)) {
      if (!t.read) out.push_back(t.bytes);
    }
    return out;
  }

  // The backend's bring-up order, once per process.
  void bring_up(AuxFtdiBoard& board) {
    // A failing ASSERT leaves this function but not the calling test. It also returns before `up`
    // is set, so the next call begins the sequence again. The tap settings come before jtag_open,
    // and the reset needs the open connection.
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
    // Bring-up traffic is dropped here, on the first call as on later ones, so commands() starts
    // empty for the caller.
    chip_.clear_log();
    bridge_->clear_updates();
  }

  // The start address of every command and burst, in order.
  std::vector<uint32_t> commands() const {
    std::vector<uint32_t> out;
    // Updates are pairs of register and value. Keeping the writes to the address register gives
    // one entry for a burst, however many words it carries, which is how the tests tell bursts
    // from single writes.
    for (const auto& u : bridge_->updates()) {
      if (u.first == J2A_ADDRESS) out.push_back(u.second);
    }
    return out;
  }

  static Rig* rig_;
  // These initialisers read rig_ while the fixture is constructed. GoogleTest runs SetUpTestSuite
  // before it constructs the suite's first fixture, so the pointer is set by then.
  emulator::VirtualClock& clock_ = rig_->clock.clock();
  emulator::Zel2Chip& chip_ = rig_->chip;
  emulator::ScopedEmulatedFtdi& emu_ = rig_->emu;
  emulator::J2aBridgeTap*& bridge_ = rig_->bridge;
  size_t quad_ = rig_->quad;
  emulator::AuxBoardI2c& i2c_ = *rig_->i2c;
};

Rig* BoardTest::rig_ = nullptr;

// Before any rig exists: the child starts from a fresh bridge layer.
TEST(BoardDeathTest, JtagChannelThatCannotBeSetUpEndsTheProcessWith255) {
  // The threadsafe style runs the test binary anew for the child instead of carrying on from a
  // fork. GoogleTest also runs suites whose name ends in DeathTest ahead of the others, which
  // keeps this test before BoardTest's rig.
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
  ASSERT_EQ(first.i2c_open(), 0);
  // Taken after the first board has listed and opened, so a further listing by the second board's
  // constructor would raise the count.
  const uint32_t calls = emu_.ftdi().list_calls();
  AuxFtdiBoard second;
  EXPECT_EQ(emu_.ftdi().list_calls(), calls);
  // Channel A comes from the cache: the emulated channel refuses a second open.
  EXPECT_EQ(second.i2c_open(), 0);
  EXPECT_EQ(second.i2c_handle, first.i2c_handle);
  // The shared connection serves the second board without a new open.
  EXPECT_EQ(second.jtag_zel2_reg_write(0x1000, 7), 0);
  EXPECT_EQ(chip_.peek(0x1000), 7u);
}

TEST_F(BoardTest, RegisterReadAndQuietWrite) {
  AuxFtdiBoard board;
  bring_up(board);
  // The capture covers the write alone: a successful write must print nothing, while a failed one
  // warns, as the failed-write test checks.
  CaptureStdout();
  EXPECT_EQ(board.jtag_zel2_reg_write(0x2004, 0xCAFEF00D), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
  uint32_t value = 0;
  EXPECT_EQ(board.jtag_reg_read(0x2004, &value), 0);
  EXPECT_EQ(value, 0xCAFEF00Du);
}

// The selecting scans around the status read want nothing back.
TEST_F(BoardTest, TheTransferControllersStatusIsRead) {
  AuxFtdiBoard board;
  bring_up(board);
  CaptureStdout();
  EXPECT_EQ(board.jtag_read_tmc_status(), 0);
  // rfind with position 0 can match at the start alone, so this is a prefix check that leaves the
  // status value open.
  EXPECT_EQ(GetCapturedStdout().rfind("tmc status reg value is 0x", 0), 0u);
}

TEST_F(BoardTest, FailedWriteWarnsAndPassesTheStatusOn) {
  AuxFtdiBoard board;
  bring_up(board);
  // With -1 the transfers below fail. SetUp puts the value back to 1 for the next test.
  bridge_->set_valid_after(-1);
  CaptureStdout();
  EXPECT_NE(board.jtag_zel2_reg_write(0x2000, 5), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("[==WARNING==  source/aux_board/hw_apis/aux_apis  |jtag_zel2_reg_write:"), std::string::npos);
  // Address and data are printed in hexadecimal without a prefix, so 0x2000 appears as 2000.
  EXPECT_NE(out.find("addr=2000 wdata=5\n"), std::string::npos);
  // Nine words are 36 bytes, one more than a burst of eight holds; the failure must come back
  // through the buffer write as well.
  uint32_t words[9] = {};
  EXPECT_NE(board.jtag_buf_write(0x3000, words, 36), 0);
}

TEST_F(BoardTest, BufferWriteInBurstsOfEight) {
  AuxFtdiBoard board;
  bring_up(board);
  uint32_t words[9];
  for (uint32_t i = 0; i < 9; ++i) words[i] = 0x100 + i;
  // The length is in bytes. A length of 0 succeeds without touching the chip, which the empty log
  // shows.
  EXPECT_EQ(board.jtag_buf_write(0x4000, words, 0), 0);
  EXPECT_TRUE(chip_.log().empty());
  EXPECT_EQ(board.jtag_buf_write(0x4000, words, 36), 0);
  for (uint32_t i = 0; i < 9; ++i) EXPECT_EQ(chip_.peek(0x4000 + 4 * i), 0x100 + i) << i;
  // 36 bytes are nine words: eight go in the burst at 0x4000, and the ninth starts at 0x4000 + 8 *
  // 4 = 0x4020.
  EXPECT_EQ(commands(), (std::vector<uint32_t>{0x4000, 0x4020}));
}

TEST_F(BoardTest, BlockWriteOneBurstOfSixteenThenSingles) {
  AuxFtdiBoard board;
  bring_up(board);
  uint32_t words[20];
  for (uint32_t i = 0; i < 20; ++i) words[i] = 0xA00 + i;
  // Here the length is in words, unlike jtag_buf_write's.
  EXPECT_EQ(board.jtag_block_write(0x8000, words, 20), 0);
  for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(chip_.peek(0x8000 + 4 * i), 0xA00 + i) << i;
  // The burst covers 16 * 4 = 0x40 bytes, so the four words left over begin at 0x8040 and each
  // gets a command of its own, 4 bytes apart.
  EXPECT_EQ(commands(), (std::vector<uint32_t>{0x8000, 0x8040, 0x8044, 0x8048, 0x804C}));
}

TEST_F(BoardTest, TapCountAboveSixteenKeepsTheChain) {
  AuxFtdiBoard board;
  bring_up(board);
  // The refused count must leave the configured chain as it was; the write that follows would not
  // reach the chip over a changed one.
  EXPECT_EQ(board.set_max_taps(17), -1);
  EXPECT_EQ(board.jtag_zel2_reg_write(0x1000, 3), 0);
  EXPECT_EQ(chip_.peek(0x1000), 3u);
}

TEST_F(BoardTest, GpioSetClearTestWalkAndPulse) {
  AuxFtdiBoard board;
  auto& d = emu_.ftdi().interface(quad_ + 3);
  board.set_gpio5();
  board.clear_gpio2();
  // Line 5 stays set while line 2 is cleared.
  EXPECT_EQ(d.written(), (std::vector<uint8_t>{0x20, 0x20}));
  // Starts at a value that is neither 0 nor 1, so the 0 expected below must have been stored by
  // the call.
  uint32_t flag = 9;
  CaptureStdout();
  // The lines stand at 0x20 here, so bit 3 is clear. The call still returns 0, because the level
  // comes back through `flag`; -1 is for a line number outside 0 to 7, such as 8 below.
  EXPECT_EQ(board.test_gpio_bit(3, &flag), 0);
  EXPECT_EQ(GetCapturedStdout(), "Bit is not Set\n");
  EXPECT_EQ(flag, 0u);
  EXPECT_EQ(board.test_gpio_bit(8, &flag), -1);
  d.clear_writes();
  EXPECT_EQ(board.walk_gpio_pins(), 0);
  // The walk ends by writing back the last levels read: line 7's.
  EXPECT_EQ(d.written(), (std::vector<uint8_t>{1, 2, 4, 8, 16, 32, 64, 128, 128}));
  d.clear_writes();
  // Time is read from the virtual clock, so the ten seconds are counted without being waited for.
  const auto slept = clock_.slept();
  EXPECT_EQ(board.pulse_gpio4_low(), 0);
  EXPECT_EQ(clock_.slept() - slept, std::chrono::seconds(10));
  EXPECT_EQ(d.written(), (std::vector<uint8_t>{0x80, 0x90}));  // line 7 left as the walk left it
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
  // Asking for the count must not consume the bytes: the receive call below still gets the three
  // injected ones.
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
  // One bus count is 8 mV and one shunt count 40 uV: 400 * 8 = 3200 mV and 125 * 40 = 5000 uV.
  // Over the rail's 5 milliohms that is 1000 mA, and 3200 mV * 1000 mA = 3200000 uW.
  board.bus_readings[21] = 400;
  board.shunt_readings[21] = 125;
  // add_rail_power adds to its group's sum, so the sums are cleared before the check of an exact
  // value.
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


TEST_F(BoardTest, RegulatorsGetTheirBytesAtTheirAddresses) {
  AuxFtdiBoard board;
  EXPECT_EQ(board.i2c_open(), 0);
  // Regulator 1 answers at 0x2C. The setting travels as one two-byte transfer that ends in the low
  // byte of 0x1A5.
  EXPECT_EQ(board.zel2_buck_volt_set(1, 0x1A5), 0);
  EXPECT_EQ(writes_to(0x2C), (std::vector<std::vector<uint8_t>>{{0x05, 0xA5}}));
  EXPECT_EQ(board.zel2_buck_init(0), 0);
  EXPECT_EQ(board.zel2_buck_init(7), 0);
  // Both init calls send the same pair of bytes, one call to 0x2F and the other to 0x2E. writes_to
  // filters by address, so these checks do not depend on the order of the calls.
  EXPECT_EQ(writes_to(0x2F), (std::vector<std::vector<uint8_t>>{{0x1C, 0x02}}));
  EXPECT_EQ(writes_to(0x2E), (std::vector<std::vector<uint8_t>>{{0x1C, 0x02}}));
}

TEST_F(BoardTest, TemperatureSensorReadsFourRegistersAndWritesTheSecond) {
  AuxFtdiBoard board;
  // Registers 0 to 3 get 0x1100, 0x2200, 0x3300 and 0x4400, so the printed high byte tells which
  // one was read: "Reg 1" shows 0x11 from register 0, and "Reg4" shows 0x44 from register 3.
  for (uint8_t r = 0; r < 4; ++r) i2c_.sensor().set(r, static_cast<uint16_t>(0x1100 * (r + 1)));
  CaptureStdout();
  EXPECT_EQ(board.zel2_rd_wr_tmp_sensor(), 0);
  const std::string out = GetCapturedStdout();
  EXPECT_NE(out.find("Reg 1:  Read dataOut[0]: 0x00000011, dataOut[1]:0x00000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" Reg4:  Read dataOut[0]: 0x00000044, dataOut[1]:0x00000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Config Write value: pmCfgReg: 0x00005550 dataIn[0]: 0x00000055, dataIn[1]:0x00000050\n"),
            std::string::npos);
  EXPECT_NE(out.find(" Reg2:  Read dataOut[0]: 0x00000055, dataOut[1]:0x00000050\n"), std::string::npos) << out;
  // Index 2 counts from 0 and held 0x3300 before the call, so 0x5550 can only come from the
  // configuration write.
  EXPECT_EQ(i2c_.sensor().reg(2), 0x5550);
}

TEST_F(BoardTest, EepromTakesTheLowAddressByteAndItsRange) {
  AuxFtdiBoard board;
  const uint8_t data[2] = {0x11, 0x22};
  CaptureStdout();
  EXPECT_EQ(board.write_eeprom(0x1FE, data, 2), 0);  // 0x1FE is 0xFE
  uint8_t back[2] = {};
  EXPECT_EQ(board.read_eeprom(0xFE, back, 2), 0);
  // Two bytes from 0xFE fill the memory up to its last address, 0xFF. A third would need 0x100, so
  // the write is refused, not wrapped round to 0.
  EXPECT_EQ(board.write_eeprom(0xFE, data, 3), -1);
  GetCapturedStdout();
  EXPECT_EQ(i2c_.eeprom().at(0xFE), 0x11);
  EXPECT_EQ(i2c_.eeprom().at(0xFF), 0x22);
  EXPECT_EQ(back[1], 0x22);
}

TEST_F(BoardTest, TheSelectedGroupIsNotSelectedAgain) {
  AuxFtdiBoard board;
  CaptureStdout();
  EXPECT_EQ(board.prog_aux_korva_i2c_mux(2), 0);
  EXPECT_EQ(board.prog_aux_korva_i2c_mux(2), 0);
  const std::string out = GetCapturedStdout();
  // Two calls but one transfer: the second finds group 2 selected and prints the "already Set"
  // line instead of writing.
  EXPECT_EQ(writes_to(0x70), (std::vector<std::vector<uint8_t>>{{0x00, 0x02}}));
  EXPECT_EQ(i2c_.mux().selection(), 2);
  EXPECT_NE(out.find("prog_aux_korva_i2c_mux : KORVA_I2C_MUX already Set MUX Value 2 and Req Value is 2  \n"),
            std::string::npos)
      << out;
}

TEST_F(BoardTest, MonitorIsResetThenConfigured) {
  AuxFtdiBoard board;
  CaptureStdout();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(board.init_auxkorva_pm(1, 0x41), 0);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  // The order matters: 0x8000 is the reset and 0x7E4F the board's configuration word, which has to
  // come last to remain in the register.
  EXPECT_EQ(i2c_.monitor(1, 1).config_writes(), (std::vector<uint16_t>{0x8000, 0x7E4F}));
  // Both groups have a monitor at this index, so a missed or wrong group selection would show up
  // as writes here.
  EXPECT_TRUE(i2c_.monitor(2, 1).config_writes().empty());
  EXPECT_EQ(err, "init_auxkorva_pm \n:  \n");
  EXPECT_NE(out.find("PM Config Write value: pmCfgReg: 0x00007e4f dataIn[0]: 0x0000007e, dataIn[1]:0x0000004f\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("PM Config Read  value: pmCfgReg: dataOut[0]: 0x0000007e, dataOut[1]:0x0000004f\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("PM MID Read  value: dataOut[0]: 0x0000005a, dataOut[1]:0x0000004d\n"), std::string::npos)
      << out;
}

TEST_F(BoardTest, MeasuredPowerFromTheMonitorsReadings) {
  AuxFtdiBoard board;
  // Every rail 1000 mV and 40 uV over 40 milliohms: 1 mA, 1000 uW. Rail 21
  // keeps its 5 milliohms and reads 400 and 125: 3200 mV, 5000 uV, 1000 mA.
  for (uint32_t r = 0; r < AUX_RAILS; ++r) {
    // set_rail takes the shunt count before the bus count: 1 * 40 uV and 125 * 8 mV.
    i2c_.set_rail(r, 1, 125);
    if (r != 21) board.shunt_resistances[r] = 40;
  }
  i2c_.set_rail(21, 125, 400);
  i2c_.set_rail(23, 7, 99);
  // At 8000 mV and 1000 mA this rail would add 8000000 uW, so counting it by mistake would be
  // plain in any sum.
  i2c_.set_rail(3, 1000, 1000);
  CaptureStdout();
  EXPECT_EQ(board.measure_power(), 0);
  const std::string out = GetCapturedStdout();
  // Group 2, monitor 3, channel 2 is rail 23.
  EXPECT_EQ(board.shunt_readings[23], 7);
  EXPECT_EQ(board.bus_readings[23], 99);
  EXPECT_NE(out.find("PM_SHUNT_REG_PATHID_CHIPID_RAILID SHUNT [2][3][5] : RAIL_ID 23 "), std::string::npos) << out;
  EXPECT_NE(out.find("\t RAIL_NAME VDD_5VSUP: BUS_VAL_MV = 3200.000000   SHUNT_VAL_UV = 5000.000000  "
                     "CURENT_MA = 1000.000000  POWER_UW = 3200000.000000 \n"),
            std::string::npos)
      << out;
  EXPECT_EQ(board.power_sums[POWER_SUP5V], 3200000.0L);
  // Rail 3 is read with its monitor but counted nowhere.
  EXPECT_EQ(board.shunt_readings[3], 1000);
  EXPECT_EQ(out.find("DUMMY_R"), std::string::npos);
  // TOTAL: 18 rails of 1000 uW and rail 23 (792 mV x 7 mA); not the memory
  // rails, the 5 V rail or rail 3.
  EXPECT_EQ(board.power_sums[POWER_TOTAL], 18000.0L + 792.0L * 7);
  EXPECT_EQ(board.power_sums[POWER_MEM], 3000.0L);
  EXPECT_NE(out.find("\t ZEL2_POWER_TOTAL = 23544.000000 \n"), std::string::npos) << out;

  // A refresh reads every monitor but the memory rails' and sums nothing.
  i2c_.bus().clear_transfers();
  // Rail 7 is a memory rail whose monitor would read 1 again, so a 0 that survives the refresh
  // shows that it was left out.
  board.shunt_readings[7] = 0;
  CaptureStdout();
  EXPECT_EQ(board.refresh_board_pm(), 0);
  GetCapturedStdout();
  EXPECT_EQ(board.shunt_readings[7], 0);
  EXPECT_EQ(board.power_sums[POWER_TOTAL], 0.0L);
  // Groups are 1 and 2 and monitors 0 to 3, so group 3 and monitor 4 are both refused with -1.
  EXPECT_EQ(board.read_aux_korva_pm_dev(3, 0), -1);
  EXPECT_EQ(board.read_aux_korva_pm_dev(1, 4), -1);
}

TEST_F(BoardTest, AnI2cFailureOnARegulatorOrMonitorEndsTheProcessWithOne) {
  // The re-run child goes through this test from its start, with a rig of its own, so the nack is
  // set there too before the failing call.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  AuxFtdiBoard board;
  i2c_.bus().set_nack(0x2C, true);
  EXPECT_EXIT(board.zel2_buck_volt_set(1, 0x1A5), ::testing::ExitedWithCode(1),
              "source/aux_board/hw_apis/aux_apis:[0-9]+:zel2_buck_volt_set\\(\\): status\\(0x2\\)     != FT_OK");
  // The bus belongs to the whole suite, so a nack left on would fail later tests that use this
  // address.
  i2c_.bus().set_nack(0x2C, false);
  i2c_.bus().set_nack(0x70, true);
  // Picks the group that is not selected now. For the selected one the multiplexer write would be
  // skipped, and the nack at 0x70 would not be met there.
  EXPECT_EXIT(board.read_aux_korva_pm_dev(board.i2c_mux_selection == 1 ? 2 : 1, 0), ::testing::ExitedWithCode(1),
              "prog_aux_korva_i2c_mux\\(\\): status");
  i2c_.bus().set_nack(0x70, false);
}

}  // namespace
}  // namespace tvx::wox::aux
