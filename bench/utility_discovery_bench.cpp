// The utilities' sysfs walk over a tree about the size of /sys/devices,
// beside a bare recursive_directory_iterator pass over the same tree in the
// same run (the walk also opens and reads every "vendor" file it meets).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include "Leftovers.hpp"
#include "RatioBenchMain.hpp"
#include "io/PcieWalk.hpp"

namespace {

namespace fs = std::filesystem;

// 8 root buses of 32 functions, each with its files, power and MSI folders
// and a link back up (as sysfs's "subsystem" and "driver" links): about
// 9000 entries, /sys/devices of a small host.
struct Tree {
  Tree() {
    for (int bus = 0; bus < 8; ++bus) {
      const fs::path bridge = root / ("pci0000:0" + std::to_string(bus));
      for (int fn = 0; fn < 32; ++fn) {
        char name[32];
        std::snprintf(name, sizeof name, "0000:%02x:%02x.0", bus, fn);
        const fs::path dir = bridge / name;
        fs::create_directories(dir / "power");
        fs::create_directories(dir / "msi_irqs");
        // One function of eight is the chip's.
        std::ofstream(dir / "vendor") << (fn % 8 == 0 ? "0x1e50\n" : "0x8086\n");
        std::ofstream(dir / "device") << "0x0002\n";
        for (const char* file : {"class", "config", "resource", "irq", "enable", "numa_node", "uevent", "modalias",
                                 "subsystem_vendor", "subsystem_device", "revision", "local_cpus"})
          std::ofstream(dir / file) << "0\n";
        for (int i = 0; i < 8; ++i) std::ofstream(dir / "power" / ("p" + std::to_string(i))) << "auto\n";
        for (int i = 0; i < 4; ++i) std::ofstream(dir / "msi_irqs" / std::to_string(40 + i)) << "msi\n";
        fs::create_directory_symlink(bridge, dir / "subsystem");
      }
    }
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      ++entries;
  }
  bench_leftovers::BenchDir dir{"utility_walk"};
  const fs::path root = dir.path;
  size_t entries = 0;
};

Tree& tree() {
  static Tree t;
  return t;
}

void BM_RawDirectoryPass(benchmark::State& state) {
  const fs::path root = tree().root;
  for (auto _ : state) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      ++n;
    benchmark::DoNotOptimize(n);
  }
  state.counters["entries"] = static_cast<double>(tree().entries);
}
BENCHMARK(BM_RawDirectoryPass)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FindVendorDirs(benchmark::State& state) {
  const fs::path root = tree().root;
  size_t found = 0;
  for (auto _ : state) {
    const auto dirs = tvx::wox::zeldevice::io::find_vendor_dirs(root, "0x1e50");
    found = dirs.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["found"] = static_cast<double>(found);
}
BENCHMARK(BM_FindVendorDirs)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0)
        time_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    const auto raw = time_.find("BM_RawDirectoryPass/real_time");
    const auto walk = time_.find("BM_FindVendorDirs/real_time");
    if (raw == time_.end() || walk == time_.end() || raw->second <= 0) return;
    std::printf(
        "\nsysfs walk over a tree of %zu entries (one pass, same run; aim 100 ms)\n"
        "  recursive_directory_iterator %.2f ms, find_vendor_dirs %.2f ms, ratio %.2fx\n",
        tree().entries, raw->second, walk->second, walk->second / raw->second);
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
