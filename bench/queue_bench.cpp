// Hand-off through the locked queue between two threads: the time per item
// that a consumer sees when a producer feeds it as fast as it can, and the
// round trip of one item through a pair of queues.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <thread>

#include "concurrent/Queue.hpp"

using tvx::wox::concurrent::Queue;

namespace {

void BM_QueueHandOff(benchmark::State& state) {
  auto queue = Queue<uint64_t>::make("bench_handoff");
  const auto items = static_cast<uint64_t>(state.max_iterations);
  std::thread producer([&] {
    for (uint64_t i = 0; i < items; ++i) queue->push(i);
  });
  for (auto _ : state) {
    auto item = queue->tpop();
    benchmark::DoNotOptimize(item);
  }
  producer.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueueHandOff)->Unit(benchmark::kNanosecond)->UseRealTime();

void BM_QueuePingPong(benchmark::State& state) {
  auto there = Queue<uint64_t>::make("bench_ping");
  auto back = Queue<uint64_t>::make("bench_pong");
  std::thread echo([&] {
    while (auto item = there->pop()) back->push(*item);
  });
  uint64_t n = 0;
  for (auto _ : state) {
    there->push(n++);
    auto item = back->tpop();
    benchmark::DoNotOptimize(item);
  }
  there->stop();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QueuePingPong)->Unit(benchmark::kNanosecond)->UseRealTime();

}  // namespace
