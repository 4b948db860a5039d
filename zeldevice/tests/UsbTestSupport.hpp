#pragma once
// Set-up of the USB backend's tests: the emulated chip on its USB bus, the
// virtual clock, and no error limit (the failure tests expect error lines).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatedUsbSetup.hpp"
#include "LogCapture.hpp"
#include "LogLimits.hpp"
#include "VirtualClock.hpp"

class UsbBackendTest : public ::testing::Test {
 protected:

  // The command records the device saw, as (control word, address).
  std::vector<std::pair<uint32_t, uint64_t>> commands(const tvx::wox::emulator::EmulatedUsbDevice& usb) const {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (const auto& t : usb.transfers()) {
      if (t.endpoint == 0x01) out.emplace_back(t.control, t.address);
    }
    return out;
  }

  static size_t count_lines(const LogCapture& log, const std::string& text) {
    size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  ScopedNoLogLimits no_limits_;
  tvx::wox::emulator::ScopedVirtualClock clock_;
};
