#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "flows/InferenceFlow.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("InferenceFlow", "Global");

std::atomic<bool> inference_barrier{false};
// The gates open now. A gate counts itself before it looks at the barrier,
// and raising the barrier waits for the count to drop after setting it: so
// either the gate sees the barrier, or the barrier waits for the gate. Gates
// opened once it is up see it, so the wait is only for those already open.
std::atomic<uint32_t> open_gates{0};

}  // namespace

void InferenceFlow::set_inference_barrier() {
  L->debug("setting inference barrier");
  inference_barrier.store(true);
  while (open_gates.load() != 0) std::this_thread::yield();
}

InferenceFlow::BarrierGate::BarrierGate() {
  open_gates.fetch_add(1);
  set_ = inference_barrier.load();
}

InferenceFlow::BarrierGate::~BarrierGate() { open_gates.fetch_sub(1); }

void InferenceFlow::clear_inference_barrier() {
  L->debug("clearing inference barrier");
  inference_barrier.store(false);
}

bool InferenceFlow::is_inference_barrier_set() { return inference_barrier.load(); }

}  // namespace tvx::wox::proxy::flows
