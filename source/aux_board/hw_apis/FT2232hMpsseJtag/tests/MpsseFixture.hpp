#pragma once
// A driver of its own over emulated bridges, with the virtual clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EmulatedFtdi.hpp"
#include "MpsseJtagDriver.hpp"
#include "VirtualClock.hpp"

namespace tvx::wox::aux::testing {

using Bytes = std::vector<uint8_t>;
using emulator::BridgeKind;
using emulator::EmulatedFtdi;

class MpsseFixture : public ::testing::Test {
 protected:
  // A quad bridge "Quad RS232-HS" whose channel B (list index 1) has one TAP.
  void SetUp() override {
    quad_ = ftdi_.add_bridge(BridgeKind::ft4232h, "Quad RS232-HS");
    tap_ = &ftdi_.add_tap(quad_ + 1, std::make_unique<emulator::JtagTap>(4, 32, 0xDEADBFEF));
  }

  EmulatedFtdi::Interface& channel_b() { return ftdi_.interface(quad_ + 1); }

  MpsseJtagHandle open_b() {
    char name[] = "Quad RS232-HS B";
    char channel[] = "b";
    MpsseJtagHandle h = nullptr;
    EXPECT_EQ(driver_.OpenHiSpeedDevice(name, channel_b().location_id, channel, &h), 0u);
    return h;
  }

  // Opened and set up; the TAP idles in Run-Test/Idle and the writes are cleared.
  MpsseJtagHandle ready_b() {
    MpsseJtagHandle h = open_b();
    EXPECT_EQ(driver_.Setup(h, 0), 0u);
    channel_b().clear_writes();
    channel_b().read_bytes = 0;
    channel_b().read_calls = 0;
    return h;
  }

  emulator::ScopedVirtualClock clock_;
  EmulatedFtdi ftdi_;
  MpsseJtagDriver driver_{&ftdi_};
  size_t quad_ = 0;
  emulator::JtagTap* tap_ = nullptr;
};

}  // namespace tvx::wox::aux::testing
