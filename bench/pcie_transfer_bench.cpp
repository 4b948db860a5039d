// Buffer transfers of the real PCIe backend over the emulated chip, beside a
// memcpy of the same size in the same run. The emulated DMA engine is itself
// a copy (chip memory to the DMA buffer) before the backend's own copy out of
// it, so half of memcpy's rate is the ceiling of the DMA path. Also: status
// polls per DMA chunk, and a BAR 2 register read through the region
// interface against a raw pointer into the same mapping. Ratios at the end.
//
//   pcie_transfer_bench --transfer read|write BYTES COUNT ADDRESS
// does only COUNT transfers of BYTES at ADDRESS (hex), one after the other,
// and prints their wall-clock MB/s: the raw baseline of ifc_perf_bench.
#include <benchmark/benchmark.h>

#include <sys/mman.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RatioBenchMain.hpp"
#include "EmulatedPcieDevice.hpp"
#include "utils/MemoryMappedFile.hpp"

namespace {

using namespace tvx::wox::emulator;
using tvx::wox::api_context::Context;
using tvx::wox::api_context::CONTEXT_FLAG_BAR_ONLY;

constexpr uint64_t CHIP_ADDR = 0x80000000;

EmulatedPcieDevice& device() {
  static EmulatedPcieDevice* d = [] {
    tvx::wox::logger::LoggerFactory::get_instance()->set_global_level("warn");
    auto* dev = new EmulatedPcieDevice();
    dev->io->init();
    // Written once, so that reads copy real pages rather than the zeros of unwritten memory.
    const std::vector<uint8_t> fill((64 << 20) + 4096, 0x3C);
    dev->chip->poke_memory(CHIP_ADDR, fill.data(), fill.size());
    return dev;
  }();
  return *d;
}

enum Mode { DMA_ALIGNED = 0, DMA_UNALIGNED = 1, BAR_ONLY = 2 };
const char* mode_name(int64_t m) { return m == DMA_ALIGNED ? "dma" : m == DMA_UNALIGNED ? "dma+1" : "bar"; }

void transfer(benchmark::State& state, bool read) {
  auto& d = device();
  const auto size = static_cast<uint64_t>(state.range(0));
  const auto mode = state.range(1);
  const uint64_t addr = CHIP_ADDR + (mode == DMA_UNALIGNED ? 1 : 0);
  const auto ctx = mode == BAR_ONLY ? std::make_shared<Context>(CONTEXT_FLAG_BAR_ONLY) : nullptr;
  std::vector<uint8_t> buf(size, 0xA5);
  const uint32_t channel = read ? 0 : 1;
  const uint64_t status = 0x1001C000 + 0x400 + 64 * channel + 0x20;
  d.chip->clear_log();
  const uint32_t starts_before = d.pcie.dma_starts(channel);
  uint64_t n = 0;
  size_t polls = 0;
  for (auto _ : state) {
    const auto rc = read ? d.io->buf_read(addr, buf.data(), size, ctx) : d.io->buf_write(addr, buf.data(), size, ctx);
    if (rc != 0) state.SkipWithError("transfer failed");
    benchmark::DoNotOptimize(buf.data());
    if (++n % 1024 == 0) {  // the access log must not grow without bound
      polls += d.chip->count(tvx::wox::emulator::AccessKind::reg_read, status);
      d.chip->clear_log();
    }
  }
  polls += d.chip->count(tvx::wox::emulator::AccessKind::reg_read, status);
  const uint32_t chunks = d.pcie.dma_starts(channel) - starts_before;
  state.counters["polls_per_chunk"] = chunks ? static_cast<double>(polls) / chunks : 0.0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetLabel(mode_name(mode));
}

void BM_BufRead(benchmark::State& state) { transfer(state, true); }
void BM_BufWrite(benchmark::State& state) { transfer(state, false); }

void BM_Memcpy(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src(size, 1), dst(size);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), size);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

const std::vector<int64_t> SIZES = {128, 4096, 65536, 1 << 20, 64 << 20};

void transfer_args(benchmark::internal::Benchmark* b) {
  for (int64_t size : SIZES) {
    for (int64_t mode : {DMA_ALIGNED, DMA_UNALIGNED, BAR_ONLY}) b->Args({size, mode});
  }
}
BENCHMARK(BM_BufRead)->Apply(transfer_args);
BENCHMARK(BM_BufWrite)->Apply(transfer_args);
BENCHMARK(BM_Memcpy)->Arg(128)->Arg(4096)->Arg(65536)->Arg(1 << 20)->Arg(64 << 20);

// BAR 2 mapped from a plain file: the region interface against a raw pointer
// into the same mapping.
struct Bar2 {
  Bar2() {
    tvx::wox::testing_support::FakePciFunction f;
    folder = sysfs.add(f);
    map = tvx::wox::utils::MemoryMappedFile::map_at(folder + "resource2", -1,
                                                    tvx::wox::utils::MemoryMappedFile::READ_WRITE,
                                                    tvx::wox::utils::MemoryMappedFile::SHARED, 0);
    region = tvx::wox::zeldevice::io::production_pcie_seams().map_region(folder + "resource2");
  }
  tvx::wox::testing_support::FakeSysfs sysfs;
  std::string folder;
  std::shared_ptr<tvx::wox::utils::MemoryMappedFile> map;
  std::unique_ptr<tvx::wox::zeldevice::io::IMmioRegion> region;
};

Bar2& bar2() {
  static Bar2 b;
  return b;
}

void BM_Bar2RawPointer(benchmark::State& state) {
  volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(bar2().map->data() + 0x6088);
  for (auto _ : state) {
    uint32_t v = *p;
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Bar2RawPointer);

void BM_Bar2Region(benchmark::State& state) {
  auto* region = bar2().region.get();
  for (auto _ : state) {
    benchmark::DoNotOptimize(region);
    uint32_t v = region->read32(0x6088);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_Bar2Region);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const auto rate = run.counters.find("bytes_per_second");
      if (rate != run.counters.end()) gbps_[run.benchmark_name()] = rate->second / 1e9;
      const auto polls = run.counters.find("polls_per_chunk");
      if (polls != run.counters.end()) polls_[run.benchmark_name()] = polls->second;
      ns_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nbuffer transfers over memcpy of the same size (GB/s, same run; DMA ceiling is 0.5)\n");
    std::printf("  %-10s %-6s %9s %9s %9s %8s %8s %6s\n", "size", "path", "read", "write", "memcpy", "read/m",
                "write/m", "polls");
    for (int64_t size : SIZES) {
      const auto m = gbps_.find("BM_Memcpy/" + std::to_string(size));
      if (m == gbps_.end() || m->second <= 0) continue;
      for (int64_t mode : {DMA_ALIGNED, DMA_UNALIGNED, BAR_ONLY}) {
        const std::string args = "/" + std::to_string(size) + "/" + std::to_string(mode);
        const auto r = gbps_.find("BM_BufRead" + args);
        const auto w = gbps_.find("BM_BufWrite" + args);
        if (r == gbps_.end() || w == gbps_.end()) continue;
        const auto p = polls_.find("BM_BufRead" + args);
        std::printf("  %-10lld %-6s %9.3f %9.3f %9.3f %8.3f %8.3f %6.2f\n", static_cast<long long>(size),
                    mode_name(mode), r->second, w->second, m->second, r->second / m->second, w->second / m->second,
                    p == polls_.end() ? 0.0 : p->second);
      }
    }
    const auto raw = ns_.find("BM_Bar2RawPointer");
    const auto region = ns_.find("BM_Bar2Region");
    if (raw != ns_.end() && region != ns_.end() && raw->second > 0) {
      std::printf("\nBAR 2 register read: raw pointer %.2f ns, region interface %.2f ns, ratio %.2fx\n", raw->second,
                  region->second, region->second / raw->second);
    }
  }

 private:
  std::map<std::string, double> gbps_;
  std::map<std::string, double> polls_;
  std::map<std::string, double> ns_;
};


// The timed transfers alone; 0 MB/s when one failed.
int raw_transfers(bool read, uint64_t size, int count, uint64_t addr) {
  auto& d = device();
  std::vector<uint8_t> buf(size, 0xA5);
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  for (int i = 0; i < count; ++i) {
    const auto rc = read ? d.io->buf_read(addr, buf.data(), size, nullptr) : d.io->buf_write(addr, buf.data(), size, nullptr);
    ok = ok && rc == 0;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", ok && seconds > 0 ? static_cast<double>(size) * count / seconds / 1e6 : 0.0);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--transfer") == 0)
    return raw_transfers(std::strcmp(argv[2], "read") == 0, std::strtoull(argv[3], nullptr, 10), std::atoi(argv[4]),
                         std::strtoull(argv[5], nullptr, 16));
  return run_benchmarks_then_ratios<RatioReporter>(argc, argv);
}
