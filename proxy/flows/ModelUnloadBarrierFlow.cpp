/*
 * Lets an unload wait until the inferences queued on a device ahead of it are through. After init
 * has created the future, run queues the flow on the device; the device's wait task later calls
 * wait, which fulfils the promise that the unloading side polls in wait_for_completion. The two
 * sides share that promise, the flow state changed by abort, and a latency guarded by its own
 * mutex. The abort defined here also serves the other unload flows.
 */
#include "flows/ModelUnloadBarrierFlow.hpp"

#include "device_manager/IDevice.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ModelUnloadBarrierFlow");

// Bounds how long an abort can go unnoticed in wait_for_completion, since abort changes the flow
// state but does not fulfil the promise.
constexpr std::chrono::milliseconds kStep{100};

}  // namespace

ModelUnloadBarrierFlow::ModelUnloadBarrierFlow(std::string instance_name,
                                               std::shared_ptr<client_manager::IConnectedClient> client,
                                               std::shared_ptr<IFlow>, uint64_t id,
                                               std::shared_ptr<device_manager::IDevice> device,
                                               std::chrono::milliseconds bound)
    : UnloadFlowBase(L, std::move(instance_name), nullptr, nullptr, std::move(client), nullptr, id,
                     MODEL_UNLOAD_BARRIER_FLOW, std::move(device)),
      bound(bound),
      estimated_latency(0.0) {
  // The parameter of the same name has been moved into the base, so the member is read through
  // this.
  L->debug(this->instance_name, ": constructor called");
}

zt_status_code ModelUnloadBarrierFlow::init() {
  L->debug(instance_name, ": modelUnloadBarrierFlow::init");
  // A promise hands out its future only once; a second init would throw std::future_error.
  future = promise.get_future();
  return status;
}

zt_status_code ModelUnloadBarrierFlow::run() {
  L->debug(instance_name, ": modelUnloadBarrierFlow::run");
  // A barrier the device refused is never reached: the drain fails now
  // instead of at its bound.
  if (device) {
    if (const auto submitted = device->submit(shared_from_this()); submitted != ZT_SUCCESS) return submitted;
  }
  return status;
}

zt_status_code ModelUnloadBarrierFlow::begin() {
  L->debug(instance_name, ": modelUnloadBarrierFlow::begin");
  return status;
}

zt_status_code ModelUnloadBarrierFlow::wait() {
  L->debug(instance_name, ": modelUnloadBarrierFlow::wait()");
  // Releases wait_for_completion, which looks only at readiness, not at the value. Fulfilling the
  // promise a second time would throw, so the flow can be waited for once.
  promise.set_value(FLOW_SUCCESS);
  return status;
}

zt_status_code ModelUnloadBarrierFlow::finish() {
  L->debug(instance_name, ": modelUnloadBarrierFlow::finish()");
  flush_estimated_latency();
  return status;
}

// The state changes even when an earlier status stands: a flow already holding 402 becomes
// FLOW_ABORTED but still answers 402.
zt_status_code UnloadFlowBase::abort() {
  set_flow_state(FLOW_ABORTED);
  if (status != ZT_SUCCESS) return status;
  log->debug(instance_name, ": abort is called explicitly");
  status = ZT_FLOW_ABORTED;
  return status;
}

zt_status_code ModelUnloadBarrierFlow::wait_for_completion() {
  // The load is taken off before blocking. The flush in finish then finds nothing left, unless a
  // new latency was set in between.
  flush_estimated_latency();
  if (!future.valid()) throw std::future_error(std::future_errc::no_state);
  // An aborted barrier is never waited for by the device: its tasks stopped
  // or the device went bad, and its queue was aborted.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Time is checked only between steps: with a bound of 250 ms the checks fall at about 100, 200
  // and 300 ms, and the last one reports the time-out. A barrier both aborted and late answers as
  // aborted.
  while (future.wait_for(kStep) != std::future_status::ready) {
    if (get_flow_state() == FLOW_ABORTED) {
      L->warn(instance_name, ": aborted before the device drained");
      return ZT_FLOW_ABORTED;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      L->error(instance_name, ": device did not drain within", bound.count(), "ms");
      return ZT_REQUEST_TIMEDOUT;
    }
  }
  L->debug(instance_name, ": modelUnloadBarrierFlow::wait_for_completion()");
  return status;
}

std::optional<double> ModelUnloadBarrierFlow::get_estimated_latency() {
  std::lock_guard<std::mutex> lock(latency_mutex);
  return estimated_latency;
}

zt_status_code ModelUnloadBarrierFlow::set_estimated_latency(double value, bool engaged) {
  std::lock_guard<std::mutex> lock(latency_mutex);
  // Disengaged is not the same as 0.0: with no value, flush does not call the device at all.
  estimated_latency = engaged ? std::optional<double>(value) : std::nullopt;
  return ZT_SUCCESS;
}

zt_status_code ModelUnloadBarrierFlow::flush_estimated_latency() {
  std::lock_guard<std::mutex> lock(latency_mutex);
  if (device && estimated_latency) {
    L->debug(instance_name, ": removing item from active load, load=", *estimated_latency);
    device->remove_from_active_load(*estimated_latency);
  }
  // Reset under the same lock as the removal, so concurrent flushes take one latency off the
  // device once.
  estimated_latency.reset();
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::flows
