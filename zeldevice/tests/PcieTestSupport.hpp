#pragma once
// Shared pieces of the PCIe backend's tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "EmulatedPcieDevice.hpp"
#include "LogCapture.hpp"
#include "TraceAssert.hpp"
#include "logger/Logger.hpp"

namespace pcie_test {

using namespace tvx::wox::emulator;

// Error lines are expected here: no maximum for the test's duration.
class NoErrorLimit {
 public:
  NoErrorLimit() : saved_(factory()->get_max_error_count()) { factory()->set_max_error_count(-1); }
  ~NoErrorLimit() { factory()->set_max_error_count(saved_); }

 private:
  static tvx::wox::logger::LoggerFactory* factory() { return tvx::wox::logger::LoggerFactory::get_instance(); }
  int32_t saved_;
};

inline bool has_line(const LogCapture& log, const std::string& text) {
  const auto lines = log.lines();
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

inline std::vector<Access> accesses(const EmulatedChip& chip, AccessKind kind) {
  std::vector<Access> out;
  for (const auto& a : chip.log()) {
    if (a.kind == kind) out.push_back(a);
  }
  return out;
}

// Chip addresses of the controller block as the host reaches them through BAR 0.
constexpr uint64_t APP = 0x1001C000;
constexpr uint64_t channel_reg(uint32_t n, uint32_t offset) { return APP + 0x400 + 64 * n + offset; }

}  // namespace pcie_test
