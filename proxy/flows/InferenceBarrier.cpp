#include <atomic>
#include <memory>

#include "flows/InferenceFlow.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("InferenceFlow", "Global");

std::atomic<bool> inference_barrier{false};

}  // namespace

void InferenceFlow::set_inference_barrier() {
  L->debug("setting inference barrier");
  inference_barrier.store(true);
}

void InferenceFlow::clear_inference_barrier() {
  L->debug("clearing inference barrier");
  inference_barrier.store(false);
}

bool InferenceFlow::is_inference_barrier_set() { return inference_barrier.load(); }

}  // namespace tvx::wox::proxy::flows
