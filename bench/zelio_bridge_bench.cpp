// What the register bridge adds to a register read: zelio_reg_read (which
// copies the handle's shared pointer for the call) against the same backend's
// reg_read called directly, on one thread and on four threads sharing one
// handle. The backend is a flat array of registers, so the difference is the
// bridge's own cost. The ratios are printed at the end.
#include <benchmark/benchmark.h>

#include "RatioBenchMain.hpp"

#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "io/ZelioBridge.hpp"

namespace {

using tvx::wox::zeldevice::ContextPtr;
using tvx::wox::zeldevice::dev_info;
using tvx::wox::zeldevice::IZelIO;

// Out of line, like any real backend's access: the direct path must not be
// inlined into the loop where the bridge's cannot be.
class FlatIO final : public IZelIO {
 public:
  using IZelIO::reg_read;
  [[gnu::noinline]] zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr&) override {
    value = regs_[(addr >> 2) % regs_.size()].load(std::memory_order_relaxed);
    return ZT_SUCCESS;
  }
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr&) override {
    regs_[(addr >> 2) % regs_.size()].store(value, std::memory_order_relaxed);
    return ZT_SUCCESS;
  }
  zt_status_code buf_read(uint64_t, uint8_t*, uint64_t, const ContextPtr&) override { return ZT_SUCCESS; }
  zt_status_code buf_write(uint64_t, const uint8_t*, uint64_t, const ContextPtr&) override { return ZT_SUCCESS; }
  std::string get_instance_name() override { return "flat"; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  std::shared_ptr<dev_info> get_device_info() override { return nullptr; }
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }
  zt_status_code init_read_strap_id_from_dev() override { return ZT_SUCCESS; }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }

 private:
  std::array<std::atomic<uint32_t>, 1024> regs_{};
};

// One backend and one handle, shared by every thread of a run.
std::shared_ptr<IZelIO>& shared_handle() {
  static std::shared_ptr<IZelIO> handle = std::make_shared<FlatIO>();
  return handle;
}

void BM_DirectRegRead(benchmark::State& state) {
  IZelIO* io = shared_handle().get();
  const ContextPtr none;
  uint64_t addr = 0x10006000 + 4 * static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) {
    // The backend is reached through its interface pointer on every read, as a caller would.
    benchmark::DoNotOptimize(io);
    uint32_t value = 0;
    io->reg_read(addr, value, none);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_DirectRegRead)->Threads(1)->Threads(4)->UseRealTime();

void BM_BridgeRegRead(benchmark::State& state) {
  zelio_handle dev = &shared_handle();
  uint64_t addr = 0x10006000 + 4 * static_cast<uint64_t>(state.thread_index());
  for (auto _ : state) {
    uint32_t value = zelio_reg_read(dev, addr);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BridgeRegRead)->Threads(1)->Threads(4)->UseRealTime();

// Keeps the time per read of every run so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      // Nanoseconds (the default unit) of real time per read of one thread.
      ns_per_read_[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nbridge register read over direct backend call (time per read, same run)\n");
    for (const char* threads : {"threads:1", "threads:4"}) {
      const auto direct = ns_per_read_.find(std::string("BM_DirectRegRead/real_time/") + threads);
      const auto bridge = ns_per_read_.find(std::string("BM_BridgeRegRead/real_time/") + threads);
      if (direct == ns_per_read_.end() || bridge == ns_per_read_.end() || direct->second <= 0) continue;
      std::printf("  %s: direct %.2f ns, bridge %.2f ns, ratio %.2fx\n", threads, direct->second, bridge->second,
                  bridge->second / direct->second);
    }
  }

 private:
  std::map<std::string, double> ns_per_read_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
