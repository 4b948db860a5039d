#pragma once
// Set-up of the USB backend's tests: the emulated chip on its USB bus, the
// virtual clock, and no error limit (the failure tests expect error lines).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "EmulatedUsbSetup.hpp"
#include "LogCapture.hpp"
#include "VirtualClock.hpp"
#include "logger/Logger.hpp"

class UsbBackendTest : public ::testing::Test {
 protected:
  UsbBackendTest() {
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    saved_max_errors_ = factory->get_max_error_count();
    saved_max_warnings_ = factory->get_max_warn_count();
    factory->set_max_error_count(-1);
    factory->set_max_warn_count(-1);
  }
  ~UsbBackendTest() override {
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    factory->set_max_error_count(saved_max_errors_);
    factory->set_max_warn_count(saved_max_warnings_);
  }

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

  tvx::wox::emulator::ScopedVirtualClock clock_;
  int32_t saved_max_errors_ = 1;
  int32_t saved_max_warnings_ = -1;
};
