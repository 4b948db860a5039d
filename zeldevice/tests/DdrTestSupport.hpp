#pragma once
// Shared by the DDR tests: block addresses and a private dump directory.
#include <cstdint>
#include <filesystem>

#include "TempDir.hpp"
#include "io/ZelioTiming.hpp"
#include "sysapi/DdrDump.hpp"

namespace zel::testing::ddr {

constexpr uint64_t ctl(uint32_t n) { return 0x10010000ull + 4ull * n; }
constexpr uint64_t pi(uint32_t n) { return 0x10012000ull + 4ull * n; }
constexpr uint64_t phy(uint32_t n) { return 0x10014000ull + 4ull * n; }

// A dump directory of the test's own, and the dump sequences started again
// in it: the counters are process-wide, and several cases share a process.
struct DumpDir {
  DumpDir() : previous(tvx::wox::zeldevice::io::zelio_dump_dir()) {
    tvx::wox::zeldevice::io::zelio_set_dump_dir(dir.path());
    ddr_dump_restart_counters();
  }
  ~DumpDir() { tvx::wox::zeldevice::io::zelio_set_dump_dir(previous); }
  zel::testing::TempDir dir;
  std::filesystem::path previous;
};

}  // namespace zel::testing::ddr
