// The shared-memory allocator in steady state: 512 live blocks of one to four
// pages, each iteration frees one at random and allocates one of a random
// size. The raw path is malloc and free of the same sizes, measured in the
// same iterations; ratio is allocator time over raw time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "logger/Logger.hpp"
#include "utils/Shmbuf.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kLive = 512;

void BM_AllocFreeWith512Live(benchmark::State& state) {
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(spdlog::level::warn);
  const std::string path = "/dev/shm/modelrun_shmbuf_bench_" + std::to_string(::getpid()) + ".shm";
  tvx::wox::modelrun::utils::Shmbuf shm(path, 64);
  if (shm.get_buf() == nullptr) {
    state.SkipWithError("no shared-memory area");
    return;
  }
  const int32_t page = static_cast<int32_t>(::sysconf(_SC_PAGESIZE));
  std::mt19937 random(42);
  std::uniform_int_distribution<int32_t> pages(1, 4);
  std::uniform_int_distribution<size_t> pick(0, kLive - 1);
  std::vector<void*> live(kLive), raw_live(kLive);
  for (size_t i = 0; i < kLive; ++i) {
    const int32_t size = pages(random) * page;
    live[i] = shm.alloc(size);
    raw_live[i] = std::malloc(static_cast<size_t>(size));
  }

  Clock::duration shm_time{}, raw_time{};
  for (auto _ : state) {
    const size_t victim = pick(random);
    const int32_t size = pages(random) * page - 100;
    const auto t0 = Clock::now();
    shm.dealloc(live[victim]);
    live[victim] = shm.alloc(size);
    const auto t1 = Clock::now();
    std::free(raw_live[victim]);
    raw_live[victim] = std::malloc(static_cast<size_t>(size));
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(live[victim]);
    benchmark::DoNotOptimize(raw_live[victim]);
    shm_time += t1 - t0;
    raw_time += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["alloc_free_ns"] = std::chrono::duration<double, std::nano>(shm_time).count() / iterations;
  state.counters["malloc_free_ns"] = std::chrono::duration<double, std::nano>(raw_time).count() / iterations;
  state.counters["ratio"] = static_cast<double>(shm_time.count()) / static_cast<double>(raw_time.count());
  state.counters["free_blocks"] = static_cast<double>(shm.free_blocks().size());
  for (void* block : raw_live) std::free(block);
}
BENCHMARK(BM_AllocFreeWith512Live)->Unit(benchmark::kNanosecond);

}  // namespace
