#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "flows/InferenceFlow.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("InferenceFlow", "Global");

constexpr auto kBarrierStep = std::chrono::milliseconds(100);
constexpr int kBarrierStepsPerLog = 50;

std::atomic<bool> inference_barrier{false};
// The gates open now, on every thread. A gate counts itself before it looks
// at the barrier, and raising the barrier waits for the count to drop after
// setting it: so either the gate sees the barrier, or the barrier waits for
// the gate. Gates opened once it is up see it, so the wait is only for those
// already open. Shared by the threads that start inferences in place and the
// sleep listener that raises the barrier; each gate lets go of its count when
// it closes.
std::atomic<uint32_t> open_gates{0};
// The gates this thread holds. A start under a gate counts as made before
// the barrier (the raiser waits for it, then the sleep aborts it with the
// other flows in flight), so it must never wait at the barrier itself: the
// raiser would wait for its gate on the one thread that could lift it.
// Released as each gate closes.
thread_local uint32_t gates_held = 0;

}  // namespace

void InferenceFlow::set_inference_barrier() {
  L->debug("setting inference barrier");
  inference_barrier.store(true);
  while (open_gates.load() != 0) std::this_thread::yield();
}

InferenceFlow::BarrierGate::BarrierGate() {
  ++gates_held;
  open_gates.fetch_add(1);
  set_ = inference_barrier.load();
}

InferenceFlow::BarrierGate::~BarrierGate() {
  open_gates.fetch_sub(1);
  --gates_held;
}

void InferenceFlow::clear_inference_barrier() {
  L->debug("clearing inference barrier");
  inference_barrier.store(false);
}

bool InferenceFlow::is_inference_barrier_set() { return inference_barrier.load(); }

bool InferenceFlow::wait_at_inference_barrier(logger::LoggerFacade& logger, const std::string& name,
                                              const std::function<bool()>& gone) {
  if (gates_held != 0 || !is_inference_barrier_set()) return true;
  const auto start = std::chrono::steady_clock::now();
  uint64_t sleeps = 0;
  while (is_inference_barrier_set()) {
    if (gone && gone()) {
      logger.debug(name, " : given up while waiting on the barrier");
      return false;
    }
    std::this_thread::sleep_for(kBarrierStep);
    if (++sleeps % kBarrierStepsPerLog == 0) logger.debug(name, " : inference is waiting on barrier");
  }
  const auto waited =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  logger.debug(name, " waited for", waited, "microseconds for barrier to lift");
  return true;
}

}  // namespace tvx::wox::proxy::flows
