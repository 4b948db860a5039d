// Loading a hex-word file into the auxiliary board's SPI memory: 64 KiB
// through the file parser, the SPI master and the emulated serial memory,
// beside the same 256-byte pages written straight with write_spi_bytes. The
// 1 s pause after every page runs on virtual time; its total is printed per
// MiB beside the transfer's own speed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedFtdi.hpp"
#include "FtdiDevice.hpp"
#include "Leftovers.hpp"
#include "RatioBenchMain.hpp"
#include "SpiMemory.hpp"
#include "VirtualClock.hpp"

namespace {

namespace aux = tvx::wox::aux;
namespace emu = tvx::wox::emulator;

// The load starts at a multiple of PAGE and covers 0x10000 to 0x1FFFF: 256 pages, or 16384
// four-byte words in the file.
constexpr uint32_t ADDRESS = 0x10000;
constexpr uint32_t BYTES = 64 * 1024;
constexpr uint32_t PAGE = 256;

// The tools' lines go to /dev/null while a run is timed.
class Quiet {
 public:
  // The duplicate of descriptor 1 is what off() restores; without it the first on() would lose the
  // real stdout.
  Quiet() : saved_(::dup(1)), null_(::open("/dev/null", O_WRONLY)) {}
  ~Quiet() {
    ::close(saved_);
    ::close(null_);
  }
  void on() {
    // Text still buffered goes wherever descriptor 1 points when it is flushed, so earlier output
    // must leave before the switch or it would vanish into /dev/null.
    std::fflush(stdout);
    ::dup2(null_, 1);
  }
  void off() {
    // Flushed while descriptor 1 is still /dev/null, so the tools' buffered lines are dropped and
    // do not surface on the console.
    std::fflush(stdout);
    ::dup2(saved_, 1);
  }

 private:
  int saved_;
  int null_;
};

struct Board {
  emu::ScopedVirtualClock clock;
  emu::ScopedEmulatedFtdi ftdi;
  aux::FtdiHandle handle = nullptr;
  // Never destroyed (see board()): its reaper removes it when the bench ends.
  bench_leftovers::BenchDir dir{"aux_spi_load"};
  std::filesystem::path file;
  std::vector<uint8_t> page = std::vector<uint8_t>(PAGE, 0x5A);
  Quiet quiet;
  bool ok = false;

  Board() {
    const size_t quad = ftdi.ftdi().add_bridge(emu::BridgeKind::ft4232h, "Quad RS232-HS");
    ftdi.ftdi().add_tap(quad + 1, std::make_unique<emu::SpiMemory>());
    list_i2c_channels();
    build_device_list();
    file = dir / "words.hex";
    std::ofstream out(file);
    // One word per line, without leading zeros: the first is 1020304. The unsigned product wraps
    // modulo 2^32 from i = 254 on, which gives 10100fc.
    for (uint32_t i = 0; i < BYTES / 4; ++i) out << std::hex << (0x01020304u * (i + 1)) << '\n';
    quiet.on();
    // A failure does not throw here; it stays in `ok`, and each benchmark turns it into a skipped
    // run.
    ok = fetch_spi_handle(aux::FTDI_VENDOR, aux::FTDI_QUAD_PRODUCT, 0, aux::SLOT_SPI, &handle) == 0;
    quiet.off();
  }
};

Board& board() {
  // Built on the first call, which both benchmarks make ahead of their timed loop, so the setup is
  // not measured. They share its handle and clock.
  static Board* b = new Board();
  return *b;
}

double virtual_seconds_per_mib = 0;

void BM_FileLoad(benchmark::State& state) {
  Board& b = board();
  // The clock is shared and keeps its total across runs, so only the difference belongs to this
  // one.
  const auto slept = b.clock.clock().slept();
  for (auto _ : state) {
    b.quiet.on();
    const int32_t status = load_hex_to_spi(&b.handle, ADDRESS, b.file.c_str());
    b.quiet.off();
    if (!b.ok || status != 0) {
      state.SkipWithError("load failed");
      return;
    }
  }
  const double seconds = std::chrono::duration<double>(b.clock.clock().slept() - slept).count();
  // Scaled from 64 KiB to 1 MiB, a factor of 16: 256 s of pauses per load become 4096 s per MiB. A
  // later run overwrites the figure.
  virtual_seconds_per_mib = seconds / static_cast<double>(state.iterations()) * (1024.0 * 1024.0 / BYTES);
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * BYTES,
                                               benchmark::Counter::kIsRate);
}

void BM_DirectPages(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    b.quiet.on();
    int32_t status = 0;
    for (uint32_t at = 0; at < BYTES; at += PAGE) {
      // OR keeps any non-zero status, so one check after the last page covers all 256 writes.
      status |= write_spi_bytes(&b.handle, ADDRESS + at, b.page.data(), PAGE);
    }
    b.quiet.off();
    if (!b.ok || status != 0) {
      state.SkipWithError("write failed");
      return;
    }
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * BYTES,
                                               benchmark::Counter::kIsRate);
}

// UseRealTime bases the rates on wall time and adds "/real_time" to the names, which
// print_ratios() looks up.
BENCHMARK(BM_FileLoad)->UseRealTime();
BENCHMARK(BM_DirectPages)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows and failed runs are left out; with repetitions, the last one's rate stays.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const auto it = run.counters.find("per_s");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    const auto f = rates_.find("BM_FileLoad/real_time");
    const auto d = rates_.find("BM_DirectPages/real_time");
    // A filter or a failed run can leave either rate missing; then no ratio is printed.
    if (f == rates_.end() || d == rates_.end() || d->second <= 0) return;
    std::printf("\nA hex-word file into the SPI memory against the same pages written straight (same run)\n");
    std::printf("  bytes/s: %.0f from the file, %.0f direct, %.3f of direct (pauses on virtual time)\n", f->second,
                d->second, f->second / d->second);
    std::printf("  pause per MiB: %.0f s (%.1f min) of virtual time\n", virtual_seconds_per_mib,
                virtual_seconds_per_mib / 60);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
