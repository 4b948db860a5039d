// Updates per second of the statistics collector, fed with one synthetic
// completed request: summary only (infer_stats 0), with one per-inference
// JSON record flushed per update (infer_stats 2), and from four threads.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "TempDir.hpp"
#include "app/stats/Stats.hpp"
#include "logger/Logger.hpp"

namespace {

using tvx::wox::modelrun::utils::Stats;

struct Request {
  char name[8] = "bench";
  uint8_t data[1] = {};
  zt_blob inputs[1]{};
  zt_blob outputs[1]{};
  zt_endpoint endpoint{};
  zt_model model{};
  zt_infer_stats stats{};
  zt_infer_request request{};

  Request() {
    inputs[0].data = data;
    inputs[0].size = 150528;
    outputs[0].data = data;
    outputs[0].size = 4000;
    endpoint.mask = 1;
    model.name = name;
    model.internal_name = name;
    model.num_inputs = 1;
    model.num_outputs = 1;
    const float times[2] = {180.0f, 12.0f};
    std::memcpy(stats.block_a, times, sizeof times);
    stats.hw_time_us = 1450.0f;
    request = {nullptr, nullptr, &endpoint, &endpoint, &model, inputs, outputs, ZT_INFERENCE_STATUS_COMPLETED,
               &stats, nullptr};
  }
};

// A collector writing into a private directory, with one registered model.
struct Collector {
  explicit Collector(uint64_t infer_stats) {
    tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(spdlog::level::warn);
    tvx::wox::modelrun::config::ModelrunParameters p;
    p.log.dump_path = dir.path().string();
    p.mode.type = "infer";
    p.mode.infer.type = "async_parallel";
    p.stats.infer_stats = infer_stats;
    stats.init(p);
    stats.register_model_for_stats_collection(0, "bench", 1);
  }
  zel::testing::TempDir dir;
  Stats stats;
};

void run_updates(benchmark::State& state, Stats& stats) {
  Request r;
  int32_t i = 0;
  for (auto _ : state) stats.update_model_stats(0, &r.request, ++i, false, 0, 0);
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdateSummaryOnly(benchmark::State& state) {
  Collector c(0);
  run_updates(state, c.stats);
}
BENCHMARK(BM_UpdateSummaryOnly);

void BM_UpdateWithPerInferenceRecords(benchmark::State& state) {
  Collector c(2);
  run_updates(state, c.stats);
}
BENCHMARK(BM_UpdateWithPerInferenceRecords);

// Four threads on one collector; it lives for the whole program.
void BM_UpdateFourThreads(benchmark::State& state) {
  static Collector shared(0);
  run_updates(state, shared.stats);
}
BENCHMARK(BM_UpdateFourThreads)->Threads(4)->UseRealTime();

}  // namespace
