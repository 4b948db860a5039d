// A lease and a hand-back of one buffer set, as every inference does them,
// against the raw path they are built on: one pop and one push of a shared
// pointer through the same locked queue. The ratio counter is lease time over
// raw time, both measured in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "ProxyModelStubs.hpp"
#include "concurrent/Queue.hpp"
#include "conf_mgmnt/MemoryConfiguration.hpp"
#include "logger/Logger.hpp"
#include "memory_manager/MemoryManager.hpp"
#include "tensor_manager/IOSBuffer.hpp"
#include "tensor_manager/TensorManagerFactory.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using tvx::wox::conf_mgmnt::proxy::AllocationStrategy;

class BenchModel : public zel::testing::StubModel {
 public:
  BenchModel() : StubModel(0x1234) {}
  uint64_t get_ip_size() override { return 1 << 20; }
  uint64_t get_op_size() override { return 1 << 18; }
  uint64_t get_scratch_size() override { return 1 << 16; }
};

void BM_LeaseAndHandBack(benchmark::State& state) {
  tvx::wox::logger::LoggerFactory::get_instance()->set_global_level(spdlog::level::warn);
  tvx::wox::conf_mgmnt::proxy::TensorManager config;
  config.allocation_strategy = static_cast<AllocationStrategy>(state.range(0));
  auto memory = std::make_shared<tvx::wox::proxy::memory_manager::MemoryManager>("MemoryManager_0");
  memory->init(tvx::wox::conf_mgmnt::proxy::MemoryManager{});
  auto manager = tvx::wox::proxy::tensor_manager::create_tensor_manager(
      "TensorManager_0", config, memory, std::make_shared<tvx::wox::proxy::tensor_manager::Stats>());
  std::shared_ptr<tvx::wox::proxy::model::IModel> model = std::make_shared<BenchModel>();
  manager->allocate_ios_buffers(model);

  tvx::wox::concurrent::Queue<std::shared_ptr<int>> raw("raw");
  raw.push(std::make_shared<int>(0));

  Clock::duration lease_time{}, raw_time{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto lease = manager->get_ios_buffer(model);
    manager->return_ios_buffer(model, *lease);
    const auto t1 = Clock::now();
    auto item = raw.tpop();
    raw.push(std::move(*item));
    const auto t2 = Clock::now();
    lease_time += t1 - t0;
    raw_time += t2 - t1;
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["lease_ns"] = std::chrono::duration<double, std::nano>(lease_time).count() / iterations;
  state.counters["raw_ns"] = std::chrono::duration<double, std::nano>(raw_time).count() / iterations;
  state.counters["ratio"] = static_cast<double>(lease_time.count()) / static_cast<double>(raw_time.count());
  manager->deallocate_ios_buffers(model);
}
// 0: one pool per model, 1: the common pool.
BENCHMARK(BM_LeaseAndHandBack)->Arg(0)->Arg(1)->Unit(benchmark::kNanosecond);

}  // namespace
