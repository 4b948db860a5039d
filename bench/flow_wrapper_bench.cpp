// What the scratch-checking wrapper of a device re-initialisation adds to a
// register read: the wrapper's reg_read (scratch register read, then the
// access) against the same emulated backend's reg_read called directly. The
// ratio is printed at the end; about 2 is the expected figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "RatioBenchMain.hpp"
#include "EmulatedDevice.hpp"
#include "flows/FlowStateCheckingZelIOWrapper.hpp"

namespace {

using namespace tvx::wox;

constexpr uint64_t kRegister = 0x10006000;

// The chip keeps a log of every access; it is emptied now and then, alike on both paths.
void keep_log_small(emulator::EmulatedChip& chip, uint64_t& reads) {
  if ((++reads & 0xFFFF) == 0) chip.clear_log();
}

emulator::EmulatedDevice& device() {
  static emulator::EmulatedDevice d;
  d.chip->poke(proxy::flows::SCRATCH_REGISTER, proxy::flows::SCRATCH_REINIT_IN_PROGRESS);
  return d;
}

void read_loop(benchmark::State& state, zeldevice::IZelIO& io, emulator::EmulatedChip& chip) {
  uint64_t reads = 0;
  for (auto _ : state) {
    uint32_t value = 0;
    io.reg_read(kRegister, value, {});
    benchmark::DoNotOptimize(value);
    keep_log_small(chip, reads);
  }
}

void BM_DirectRegRead(benchmark::State& state) {
  auto& d = device();
  read_loop(state, *d.backend, *d.chip);
}
BENCHMARK(BM_DirectRegRead)->UseRealTime();

void BM_WrappedRegRead(benchmark::State& state) {
  auto& d = device();
  auto wrapper = proxy::flows::FlowStateCheckingZelIOWrapper::create(d.backend, "bench");
  read_loop(state, *wrapper, *d.chip);
}
BENCHMARK(BM_WrappedRegRead)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        ns_per_read_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto direct = ns_per_read_.find("BM_DirectRegRead/real_time");
    const auto wrapped = ns_per_read_.find("BM_WrappedRegRead/real_time");
    if (direct == ns_per_read_.end() || wrapped == ns_per_read_.end() || direct->second <= 0) return;
    std::printf("\nwrapped register read over direct backend call (time per read, same run)\n"
                "  direct %.2f ns, wrapped %.2f ns, ratio %.2fx\n",
                direct->second, wrapped->second, wrapped->second / direct->second);
  }

 private:
  std::map<std::string, double> ns_per_read_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
