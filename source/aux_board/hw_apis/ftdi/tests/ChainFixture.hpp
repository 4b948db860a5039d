#pragma once
// A chain of its own over a driver of its own: a quad bridge whose channel B
// (hi-speed list position 1) carries the TAPs, the chip's bridge among them.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EmulatedFtdi.hpp"
#include "FtdiJtag.hpp"
#include "J2aBridgeTap.hpp"
#include "MpsseJtagDriver.hpp"
#include "VirtualClock.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::aux::testing {

using Bytes = std::vector<uint8_t>;
using emulator::BridgeKind;
using emulator::EmulatedFtdi;

inline constexpr uint32_t JTAG_POSITION = 1;

class ChainFixture : public ::testing::Test {
 protected:
  void SetUp() override { quad_ = ftdi_.add_bridge(BridgeKind::ft4232h, "Quad RS232-HS"); }

  EmulatedFtdi::Interface& channel_b() { return ftdi_.interface(quad_ + 1); }

  // `taps` TAPs of 7 and 32 bits; the bridge sits at `bridge_at`, the others
  // answer IDCODE 0x10000001 + index.
  emulator::J2aBridgeTap& build(uint32_t taps, uint32_t bridge_at) {
    emulator::J2aBridgeTap* bridge = nullptr;
    for (uint32_t t = 0; t < taps; ++t) {
      if (t == bridge_at) {
        auto tap = std::make_unique<emulator::J2aBridgeTap>(chip_);
        bridge = tap.get();
        ftdi_.add_tap(quad_ + 1, std::move(tap));
      } else {
        ftdi_.add_tap(quad_ + 1, std::make_unique<emulator::JtagTap>(7, 32, 0x10000001 + t));
      }
    }
    EXPECT_EQ(chain_.set_num_taps(taps), 0);
    for (uint32_t t = 0; t < taps; ++t) EXPECT_EQ(chain_.set_tap_info(t, 7, 32), 0);
    EXPECT_EQ(chain_.enable_tap(bridge_at), 0);
    return *bridge;
  }

  // The board's bring-up order.
  void bring_up() {
    ASSERT_EQ(chain_.setup(JTAG_POSITION), 0);
    ASSERT_EQ(chain_.open(JTAG_POSITION), 0);
    ASSERT_EQ(chain_.j2a_clear_regs(JTAG_POSITION), 0);
  }

  emulator::ScopedVirtualClock clock_;
  emulator::Zel2Chip chip_;
  EmulatedFtdi ftdi_;
  MpsseJtagDriver driver_{&ftdi_};
  JtagChain chain_{driver_};
  size_t quad_ = 0;
};

}  // namespace tvx::wox::aux::testing
