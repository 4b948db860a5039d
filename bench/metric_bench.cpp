// Cost of one sample fed to a metric collector.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "stats/MetricCollector.hpp"

namespace {

// Times record_sample on one collector, fed a value that climbs by one from 0 to 1000 and then
// restarts at 0. The closing snapshot passes through DoNotOptimize, so the recorded state counts
// as used.
void BM_MetricCollectorSample(benchmark::State& state) {
  auto collector = std::make_shared<tvx::wox::common::stats::MetricCollector>(
      "bench", std::vector<std::string>{"type", "bench"});
  float x = 0;
  for (auto _ : state) {
    collector->record_sample(x);
    x = x < 1000.f ? x + 1.f : 0.f;
  }
  benchmark::DoNotOptimize(collector->snapshot());
}
BENCHMARK(BM_MetricCollectorSample)->Unit(benchmark::kNanosecond);

}  // namespace
