// The JTAG backend over an emulated auxiliary board: register reads and
// buffer writes through the whole stack (backend, board, chain, MPSSE driver,
// bridge interface), each beside the same JTAG-to-AXI commands issued
// straight on the bridge layer in the same run. Prints reads per second,
// bytes written per second and the ratios.
#include <benchmark/benchmark.h>

#include "RatioBenchMain.hpp"

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AuxFtdiBoard.hpp"
#include "EmulatedFtdi.hpp"
#include "FtdiJtag.hpp"
#include "J2aBridgeTap.hpp"
#include "VirtualClock.hpp"
#include "Zel2Chip.hpp"
#include "io/Zel2JtagIO.hpp"
#include "logger/Logger.hpp"

namespace {

namespace aux = tvx::wox::aux;
namespace emu = tvx::wox::emulator;
using tvx::wox::zeldevice::Zel2JtagIO;

constexpr uint32_t ADDRESS = 0x00400000;
// Keep this a multiple of 32. The direct loop sends only whole 32-byte bursts, so 1024 bytes make
// 32 bursts of 8 words; a remainder would go unsent there yet still count in the rate.
constexpr uint32_t BUFFER_BYTES = 1024;
constexpr uint32_t POSITION = 1;  // channel B of the only bridge

// One board per process, as in a utility: the bridge layer is process-wide.
struct Board {
  // Members are built in declaration order, so the virtual clock is in place before the chip and
  // the FTDI emulation, and the chip exists before the tap made from it in the constructor body.
  emu::ScopedVirtualClock clock;
  emu::Zel2Chip chip;
  emu::ScopedEmulatedFtdi ftdi;
  std::shared_ptr<Zel2JtagIO> io;
  std::vector<uint32_t> words = std::vector<uint32_t>(BUFFER_BYTES / 4, 0x5A5A5A5A);

  Board() {
    const size_t quad = ftdi.ftdi().add_bridge(emu::BridgeKind::ft4232h, "Quad RS232-HS");
    // The tap sits on the second channel of the quad bridge, the one POSITION addresses. Change
    // the two together, or the direct commands would no longer go to the chip. Bridge and tap must
    // both be there before init() looks for them.
    ftdi.ftdi().add_tap(quad + 1, std::make_unique<emu::J2aBridgeTap>(chip));
    chip.set_logging(false);
    io = std::make_shared<Zel2JtagIO>("Zel2UsbIO0", std::make_shared<aux::AuxFtdiBoard>());
    // A failed init is kept in the flag instead of thrown; each benchmark tests it and reports an
    // error in place of a rate.
    ok = io->init() == ZT_SUCCESS;
  }
  bool ok = false;
};

// Built once, on the first call, which each benchmark makes before its timed loop. The object is
// never deleted, so no destructor runs at exit.
Board& board() {
  static Board* b = new Board();
  return *b;
}

void BM_BackendRead(benchmark::State& state) {
  Board& b = board();
  uint32_t value = 0;
  for (auto _ : state) {
    if (!b.ok || b.io->reg_read(ADDRESS, value, nullptr) != ZT_SUCCESS) {
      state.SkipWithError("read failed");
      return;
    }
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_DirectRead(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    if (!b.ok || do_j2a_cmd(POSITION, 0, ADDRESS, 0) != 0) {
      state.SkipWithError("read failed");
      return;
    }
    // The command has to succeed before its data is fetched, so one direct read is two calls.
    // DoNotOptimize keeps the fetched word in use.
    benchmark::DoNotOptimize(j2a_read_data(POSITION, ADDRESS));
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BackendBufWrite(benchmark::State& state) {
  Board& b = board();
  const auto* bytes = reinterpret_cast<const uint8_t*>(b.words.data());
  for (auto _ : state) {
    if (!b.ok || b.io->buf_write(ADDRESS, bytes, BUFFER_BYTES, nullptr) != ZT_SUCCESS) {
      state.SkipWithError("write failed");
      return;
    }
  }
  // kIsRate divides by the elapsed time: 1000 iterations in half a second give 1000 * 1024 / 0.5 =
  // 2048000 bytes per second.
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * BUFFER_BYTES,
                                               benchmark::Counter::kIsRate);
}

void BM_DirectBursts(benchmark::State& state) {
  Board& b = board();
  for (auto _ : state) {
    for (uint32_t j = 0; j < BUFFER_BYTES / 32; ++j) {
      // The address advances in bytes and the data pointer in words. The last burst, j = 31,
      // starts at byte 992 and word 248 and ends exactly at the end of the 256-word buffer.
      if (!b.ok || do_j2a_burst(POSITION, ADDRESS + 32 * j, b.words.data() + 8 * j, 8) != 0) {
        state.SkipWithError("write failed");
        return;
      }
    }
  }
  state.counters["per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * BUFFER_BYTES,
                                               benchmark::Counter::kIsRate);
}

// UseRealTime appends "/real_time" to the benchmark names, and print_ratios looks the rates up
// under those full names.
BENCHMARK(BM_BackendRead)->UseRealTime();
BENCHMARK(BM_DirectRead)->UseRealTime();
BENCHMARK(BM_BackendBufWrite)->UseRealTime();
BENCHMARK(BM_DirectBursts)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregates such as means over repetitions, empty runs and failed runs are left out, so a
      // stored rate comes from a real measurement; with repetitions the last one stays.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const auto it = run.counters.find("per_s");
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios() const {
    std::printf("\nThe JTAG backend against the same commands straight on the bridge layer (same run)\n");
    line("register reads/s", "BM_BackendRead/real_time", "BM_DirectRead/real_time");
    line("buf_write bytes/s", "BM_BackendBufWrite/real_time", "BM_DirectBursts/real_time");
  }

 private:
  void line(const char* what, const std::string& stack, const std::string& direct) const {
    const auto s = rates_.find(stack);
    const auto d = rates_.find(direct);
    // A benchmark that was filtered out or failed has no rate, and its line is dropped. The test
    // on the direct rate also prevents a division by zero.
    if (s == rates_.end() || d == rates_.end() || d->second <= 0) return;
    std::printf("  %-18s: %.0f through the stack, %.0f direct, %.3f of direct\n", what, s->second, d->second,
                s->second / d->second);
  }
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_warn_count(-1);
  return run_benchmarks_then_ratios<RatioReporter>(argc, argv);
}
