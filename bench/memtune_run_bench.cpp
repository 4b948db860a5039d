// A memtune run (the unified DDR engine with memtune's defaults) on one
// emulated chip behind the real PCIe and USB backends, beside the same
// register trace replayed straight on that backend in the same run: wall
// time per run, accesses per run, and the engine's time over the bare trace.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AccessReplay.hpp"
#include "EmulatedPcieChips.hpp"
#include "EmulatedUsbChips.hpp"
#include "RatioBenchMain.hpp"
#include "VirtualClock.hpp"
#include "device/IODeviceManager.hpp"
#include "device/Zel2DeviceManager.hpp"
#include "io/PcieWalk.hpp"
#include "io/ZelioBridge.hpp"
#include "sysapi/DdrConfig.hpp"

namespace {

using namespace tvx::wox;

// A relative path, so the file lands in the working directory. Bench writes it, the engine is
// given its name on each run, and the destructor removes it.
constexpr const char* kCfgBin = "memtune_bench_ddr_cfg.bin";

// One chip on each bus, found by the utilities' own discovery.
struct Bench {
  emulator::ScopedVirtualClock clock;
  emulator::EmulatedPcieChips pcie{1, zeldevice::io::zel2_pci_vendor_id()};
  emulator::EmulatedUsbChips usb{1};
  std::shared_ptr<zeldevice::DeviceList> devices;

  Bench() {
    for (auto* chip : {pcie.at(0).chip.get(), usb.at(0).chip.get()}) {
      chip->poke(0x10006084, 0xFAB0);
      chip->set_boot_status(1);
    }
    // The device managers are process-wide singletons. The seams must point at the emulated buses
    // before the device list is requested, and the chips are prepared before that too.
    zeldevice::IODeviceManager::get_instance().set_seams({pcie.devices_root(), pcie.seams(), usb.bus()});
    devices = zeldevice::Zel2DeviceManager::get_instance().get_device_list();
    // Seven words, 28 bytes: a leading 3, then three pairs, 0x100, 0x104 and 0x108, each with 0.
    const uint32_t table[] = {3, 0x100, 0, 0x104, 0, 0x108, 0};
    std::FILE* f = std::fopen(kCfgBin, "wb");
    std::fwrite(table, sizeof(table), 1, f);
    std::fclose(f);
  }
  ~Bench() { std::remove(kCfgBin); }
  // Index 0 is the PCIe chip and any other value the USB one. The benchmarks use the same index
  // for the device list, so both orders have to agree or the log would be read from the wrong
  // chip.
  emulator::Zel2Chip& chip(size_t index) { return index == 0 ? *pcie.at(0).chip : *usb.at(0).chip; }
};

Bench& bench() {
  static Bench b;
  return b;
}

// Both benchmarks call the engine through this function, so the replayed trace comes from the same
// parameters as the timed run. Zero means success.
int32_t memtune_defaults(zelio_handle handle) {
  return ddr_config_bin_unified(handle, "m75", 29, 0, 255, 1, 0, 0, 1, 0, 0, 0, 0, 0, kCfgBin);
}

void BM_MemtuneRun(benchmark::State& state) {
  auto& b = bench();
  const auto index = static_cast<size_t>(state.range(0));
  // The call returns a shared_ptr that itself lives on the heap, and the caller owns it; the
  // unique_ptr deletes it when the benchmark ends.
  std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>> handle(b.devices->at(index)->new_sysapi_handle());
  size_t accesses = 0;
  for (auto _ : state) {
    // Clearing on each pass keeps the log from growing and makes the count cover one run, not the
    // sum of all.
    b.chip(index).clear_log();
    if (memtune_defaults(handle.get()) != 0) state.SkipWithError("the engine failed");
    accesses = b.chip(index).log().size();
  }
  state.counters["accesses"] = static_cast<double>(accesses);
}
BENCHMARK(BM_MemtuneRun)->Arg(0)->Arg(1)->ArgName("usb")->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TraceReplay(benchmark::State& state) {
  auto& b = bench();
  const auto index = static_cast<size_t>(state.range(0));
  std::unique_ptr<std::shared_ptr<zeldevice::IZelIO>> handle(b.devices->at(index)->new_sysapi_handle());
  b.chip(index).clear_log();
  memtune_defaults(handle.get());
  // A copy, not a reference: the loop below clears the chip's log, which would otherwise empty the
  // trace being replayed. The recording run happens before the loop and is not timed.
  const auto trace = b.chip(index).log();
  std::vector<uint8_t> buffer;
  for (auto _ : state) {
    // The chip keeps its log here too, as in the run.
    b.chip(index).clear_log();
    bench_replay::replay(handle.get(), trace, buffer);
  }
  state.counters["accesses"] = static_cast<double>(trace.size());
}
BENCHMARK(BM_TraceReplay)->Arg(0)->Arg(1)->ArgName("usb")->UseRealTime()->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Keeps the real time per iteration in the benchmark's own unit, milliseconds here, and passes
    // over aggregates and empty runs.
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) time_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nmemtune run over the bare register trace (same run)\n");
    for (const char* bus : {"0", "1"}) {
      // The name is put together from the function, the argument name "usb", its value and the
      // suffix that UseRealTime adds. Renaming any of them makes the lookup fail, and the line is
      // then silently left out.
      const auto run = time_.find(std::string("BM_MemtuneRun/usb:") + bus + "/real_time");
      const auto raw = time_.find(std::string("BM_TraceReplay/usb:") + bus + "/real_time");
      if (run == time_.end() || raw == time_.end() || raw->second <= 0) continue;
      // The engine's time is divided by the replay's: 12 ms against 8 ms prints 1.50x, meaning
      // half as much again on top of the bare accesses.
      std::printf("  %s: %.2f ms against %.2f ms, ratio %.2fx\n", bus[0] == '0' ? "PCIe" : "USB", run->second,
                  raw->second, run->second / raw->second);
    }
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
