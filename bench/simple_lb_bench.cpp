// The simple load balancer's choice over 128 candidates from 8 threads at
// once, beside a bare scan for the smallest of 128 atomic counters.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "RatioBenchMain.hpp"
#include "lb/SimpleLoadBalancer.hpp"

namespace {

using tvx::wox::lb::Endpoint;
using tvx::wox::lb::SimpleLoadBalancer;
using tvx::wox::lb::WorkItem;

// Eight threads repeatedly pick the least loaded of 128 endpoints, once through the balancer and
// once by scanning plain atomics. Both read loads set up once in a single Shared object, and the
// benchmark loops do not change them, so each choice faces the same data. The reporter stores the
// time per choice under the benchmark name and prints the quotient at the end.
constexpr int32_t kEndpoints = 128;

// Always available and accepts any work without keeping it, so the endpoint itself adds next to
// nothing to the choice.
class BenchEndpoint final : public Endpoint {
 public:
  explicit BenchEndpoint(int32_t index) : index(index) {}
  int32_t get_endpoint_id() override { return index; }
  bool is_available() override { return true; }
  bool submit(std::shared_ptr<WorkItem>) override { return true; }

 private:
  int32_t index;
};

struct Shared {
  Shared() : lb("bench_lb") {
    for (int32_t i = 0; i < kEndpoints; ++i) {
      auto endpoint = std::make_shared<BenchEndpoint>(i);
      endpoints.push_back(endpoint);
      // The endpoint has to be added before its state can be looked up by id on the next line.
      lb.add_endpoint(endpoint);
      // Distinct loads, the lightest in the middle, so the whole list is read.
      lb.get_endpoint_state(i)->load = static_cast<uint64_t>((i + 64) % kEndpoints) + 1;
      // Same formula as the balancer's load: index 0 gets 65, index 63 gets 128, index 64 gets 1
      // and index 127 gets 64.
      raw[static_cast<size_t>(i)] = static_cast<uint64_t>((i + 64) % kEndpoints) + 1;
    }
  }
  SimpleLoadBalancer lb;
  std::vector<std::shared_ptr<Endpoint>> endpoints;
  std::array<std::atomic<uint64_t>, kEndpoints> raw{};
};

// All eight threads may arrive here together; the language lets one construct the static while the
// others wait.
Shared& shared() {
  static Shared s;
  return s;
}

void BM_RawAtomicScan(benchmark::State& state) {
  auto& s = shared();
  for (auto _ : state) {
    // Starts one past the last index, meaning nothing chosen yet. The strict comparison below
    // keeps the first of equal loads; with these loads the scan ends at 64.
    size_t best = kEndpoints;
    uint64_t best_load = std::numeric_limits<uint64_t>::max();
    for (size_t i = 0; i < s.raw.size(); ++i) {
      const uint64_t load = s.raw[i].load(std::memory_order_relaxed);
      if (load < best_load) {
        best = i;
        best_load = load;
      }
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_RawAtomicScan)->Threads(8)->UseRealTime();

void BM_GetBestEndpoint(benchmark::State& state) {
  auto& s = shared();
  // Each thread has its own work item, made before timing starts; the endpoints it lists are
  // shared.
  auto item = std::make_shared<WorkItem>();
  item->candidates = s.endpoints;
  for (auto _ : state) benchmark::DoNotOptimize(s.lb.get_best_endpoint(item));
}
BENCHMARK(BM_GetBestEndpoint)->Threads(8)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) time_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    // The names must match the registrations, including the thread count, or nothing is printed.
    const auto raw = time_.find("BM_RawAtomicScan/real_time/threads:8");
    const auto lb = time_.find("BM_GetBestEndpoint/real_time/threads:8");
    if (raw == time_.end() || lb == time_.end() || raw->second <= 0) return;
    std::printf("\nbest of 128 candidates from 8 threads over a scan of 128 atomics (time per choice, same run)\n"
                "  scan %.1f ns, get_best_endpoint %.1f ns, ratio %.2fx\n",
                raw->second, lb->second, lb->second / raw->second);
  }

 private:
  std::map<std::string, double> time_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
