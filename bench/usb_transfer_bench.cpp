// 64 MiB each way through the USB backend and the emulated USB function of
// the chip, with the small (0x8000) and the large (0x3FFF00) chunk: the
// exchanges per transfer, the throughput and the cost of one exchange. The
// raw path is a memcpy of the same 64 MiB in the same run; the ratios are
// printed at the end.
#include <benchmark/benchmark.h>

#include "RatioBenchMain.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "EmulatedUsbSetup.hpp"

namespace {

using tvx::wox::emulator::EmulatedUsbSetup;
using tvx::wox::emulator::UsbIdentity;
using tvx::wox::zeldevice::ContextPtr;
namespace usb = tvx::wox::zeldevice::usb;

constexpr uint64_t TOTAL = 64ull << 20;
constexpr uint64_t DEVICE_ADDRESS = 0x80000000;

std::vector<uint8_t>& host_buffer() {
  static std::vector<uint8_t> buffer(TOTAL, 0xA5);
  return buffer;
}

void BM_RawMemcpy(benchmark::State& state) {
  std::vector<uint8_t> target(TOTAL);
  for (auto _ : state) {
    std::memcpy(target.data(), host_buffer().data(), TOTAL);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
}
BENCHMARK(BM_RawMemcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

void usb_transfer(benchmark::State& state, bool read) {
  const auto chunk = static_cast<uint32_t>(state.range(0));
  UsbIdentity identity;
  // The serial version picks the chunk at the first init.
  identity.serial = chunk == usb::LARGE_CHUNK ? "11112223" : "11112222";
  EmulatedUsbSetup setup(identity);
  auto io = setup.make_backend();
  if (io->init() != ZT_SUCCESS || io->max_chunk() != chunk) {
    state.SkipWithError("backend did not initialise with the chunk");
    return;
  }
  const ContextPtr none;
  std::vector<uint8_t>& buffer = host_buffer();
  // Reads move memory that was written once, as the device holds it.
  if (read) io->buf_write(DEVICE_ADDRESS, buffer.data(), TOTAL, none);
  for (auto _ : state) {
    const zt_status_code rc = read ? io->buf_read(DEVICE_ADDRESS, buffer.data(), TOTAL, none)
                                   : io->buf_write(DEVICE_ADDRESS, buffer.data(), TOTAL, none);
    if (rc != ZT_SUCCESS) {
      state.SkipWithError("transfer failed");
      return;
    }
    setup.usb.clear_transfers();
  }
  const double exchanges = static_cast<double>((TOTAL + chunk - 1) / chunk);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * TOTAL));
  state.counters["exchanges"] = exchanges;
  state.counters["s_per_exchange"] =
      benchmark::Counter(exchanges, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_UsbWrite(benchmark::State& state) { usb_transfer(state, false); }
void BM_UsbRead(benchmark::State& state) { usb_transfer(state, true); }
BENCHMARK(BM_UsbWrite)->Arg(usb::SMALL_CHUNK)->Arg(usb::LARGE_CHUNK)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UsbRead)->Arg(usb::SMALL_CHUNK)->Arg(usb::LARGE_CHUNK)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the time per 64 MiB of every run so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const auto exchanges = run.counters.find("exchanges");
      ms_[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                   exchanges == run.counters.end() ? 0.0 : exchanges->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto raw = ms_.find("BM_RawMemcpy/real_time");
    if (raw == ms_.end() || raw->second.ms <= 0) return;
    std::printf("\n64 MiB through the emulated USB device against memcpy of 64 MiB (%.2f ms, same run)\n",
                raw->second.ms);
    for (const char* way : {"BM_UsbWrite", "BM_UsbRead"}) {
      for (uint32_t chunk : {usb::SMALL_CHUNK, usb::LARGE_CHUNK}) {
        const auto it = ms_.find(std::string(way) + "/" + std::to_string(chunk) + "/real_time");
        if (it == ms_.end() || it->second.exchanges <= 0) continue;
        const double mb_per_s = (TOTAL / 1e6) / (it->second.ms / 1e3);
        // What an exchange costs beyond moving its bytes.
        const double overhead_us = (it->second.ms - raw->second.ms) * 1e3 / it->second.exchanges;
        std::printf(
            "  %s chunk 0x%x: %.0f exchanges, %.1f MB/s, %.2f us per exchange (%.2f us above memcpy), %.2fx memcpy "
            "time\n",
            way + 3, chunk, it->second.exchanges, mb_per_s, it->second.ms * 1e3 / it->second.exchanges, overhead_us,
            it->second.ms / raw->second.ms);
      }
    }
  }

 private:
  struct Figures {
    double ms;
    double exchanges;
  };
  std::map<std::string, Figures> ms_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
