// The emulated I2C bus of the board's channel A, driven with MPSSE command
// bytes typed here: start and stop from the pins, address and data bytes
// clocked most significant bit first, acknowledge bits read with the data
// line released, and the board's devices behind the mux.
#include <gtest/gtest.h>

#include <vector>

#include "AuxBoardI2c.hpp"
#include "EmulatedFtdi.hpp"

namespace tvx::wox::emulator {
namespace {

using Bytes = std::vector<uint8_t>;

// Idle: clock driven high, data released. Start: data pulled low under a
// high clock, then the clock low. Stop: the reverse.
const Bytes kStart = {0x80, 0x03, 0x01, 0x80, 0x01, 0x03, 0x80, 0x00, 0x03};
const Bytes kStop = {0x80, 0x00, 0x03, 0x80, 0x01, 0x03, 0x80, 0x03, 0x01};

Bytes byte_out(uint8_t b) { return {0x80, 0x00, 0x03, 0x11, 0x00, 0x00, b, 0x80, 0x00, 0x01, 0x22, 0x00}; }
// A byte in, then ACK (data low) or NACK (data high) for it.
Bytes byte_in(bool nack) {
  return {0x80, 0x00, 0x01, 0x20, 0x00, 0x00, 0x80, static_cast<uint8_t>(nack ? 0x02 : 0x00), 0x03,
          0x13, 0x00, static_cast<uint8_t>(nack ? 0x80 : 0x00)};
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

class I2cBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ftdi_.add_bridge(BridgeKind::ft4232h, "Quad RS232-HS");
    board_ = std::make_unique<AuxBoardI2c>(ftdi_, 0);
    ASSERT_EQ(ftdi_.open_ex("Quad RS232-HS A", 2, &handle_), 0u);
    ASSERT_EQ(ftdi_.set_bit_mode(handle_, 0, 2), 0u);
  }

  Bytes send(const Bytes& bytes) {
    uint32_t done = 0;
    EXPECT_EQ(ftdi_.write(handle_, bytes.data(), static_cast<uint32_t>(bytes.size()), &done), 0u);
    Bytes in(256);
    uint32_t got = 0;
    EXPECT_EQ(ftdi_.read(handle_, in.data(), 256, &got), 0u);
    in.resize(got);
    return in;
  }

  EmulatedFtdi ftdi_;
  std::unique_ptr<AuxBoardI2c> board_;
  aux::d2xx::D2xxHandle handle_ = nullptr;
};

TEST_F(I2cBusTest, WriteThenReadARegisterWithAcknowledges) {
  board_->sensor().set(1, 0xA55A);
  // Address 0x48 for a write (0x90), pointer 1: both acknowledged (bit 0 low).
  EXPECT_EQ(send(join({kStart, byte_out(0x90), byte_out(0x01), kStop})), (Bytes{0x00, 0x00}));
  // Address 0x48 for a read (0x91), two bytes, the last one refused.
  EXPECT_EQ(send(join({kStart, byte_out(0x91), byte_in(false), byte_in(true), kStop})), (Bytes{0x00, 0xA5, 0x5A}));
  const auto& t = board_->bus().transfers();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].address, 0x48);
  EXPECT_FALSE(t[0].read);
  EXPECT_EQ(t[0].bytes, (Bytes{0x01}));
  EXPECT_TRUE(t[1].read);
  EXPECT_EQ(t[1].bytes, (Bytes{0xA5, 0x5A}));
}

TEST_F(I2cBusTest, NoOneAnswersAnEmptyOrRefusingAddressAndFailuresRunOut) {
  // Nothing at 0x33: the released line stays high.
  EXPECT_EQ(send(join({kStart, byte_out(0x66), kStop})), (Bytes{0x01}));
  board_->bus().set_nack(0x50, true);
  EXPECT_EQ(send(join({kStart, byte_out(0xA0), kStop})), (Bytes{0x01}));
  board_->bus().set_nack(0x50, false);
  board_->bus().fail_times(0x50, 2);
  for (const uint8_t expected : {0x01, 0x01, 0x00}) {
    EXPECT_EQ(send(join({kStart, byte_out(0xA0), kStop})), (Bytes{expected}));
  }
  // Bytes after a refused address reach no one.
  board_->bus().fail_times(0x2C, 1);
  send(join({kStart, byte_out(0x58), byte_out(0x1C), kStop}));
  EXPECT_TRUE(board_->buck(0x2C).writes().empty());
}

TEST_F(I2cBusTest, MonitorsAnswerOnlyBehindTheSelectedGroup) {
  EXPECT_EQ(send(join({kStart, byte_out(0x80), kStop})), (Bytes{0x01}));  // 0x40, no group yet
  EXPECT_EQ(send(join({kStart, byte_out(0xE0), byte_out(0x00), byte_out(0x02), kStop})), (Bytes{0x00, 0x00, 0x00}));
  EXPECT_EQ(board_->mux().selection(), 2);
  board_->monitor(2, 3).set_reading(2, 0x1FFF, 0x0001);
  // 0x43, register 6 (bus voltage of channel 2): 0x0001 << 3.
  send(join({kStart, byte_out(0x86), byte_out(0x06), kStop}));
  EXPECT_EQ(send(join({kStart, byte_out(0x87), byte_in(false), byte_in(true), kStop})), (Bytes{0x00, 0x00, 0x08}));
  // The reset bit brings the default configuration back.
  send(join({kStart, byte_out(0x86), byte_out(0x00), byte_out(0x80), byte_out(0x00), kStop}));
  EXPECT_EQ(board_->monitor(2, 3).reg(0), PowerMonitor::DEFAULT_CONFIG);
  EXPECT_EQ(board_->monitor(2, 3).config_writes(), (std::vector<uint16_t>{0x8000}));
}

TEST_F(I2cBusTest, AnUndrivenClockLineClocksNothing) {
  // The clock left an input: the byte never reaches the bus, and the
  // acknowledge bit reads the pulled-up line.
  const Bytes floating = {0x80, 0x00, 0x02, 0x11, 0x00, 0x00, 0x90, 0x80, 0x00, 0x00, 0x22, 0x00};
  EXPECT_EQ(send(join({kStart, floating, kStop})), (Bytes{0x01}));
  EXPECT_TRUE(board_->bus().transfers().empty());
}

}  // namespace
}  // namespace tvx::wox::emulator
