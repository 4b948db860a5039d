/*
 * Serialises calls to a wrapped flow with one mutex and remembers the result of the first abort.
 * The life-cycle calls go through guarded, which hands back that result once abort has run; state
 * and status queries take the same lock but still reach the flow. The work-item calls bypass the
 * lock and go to the same object through a second pointer.
 */
#include "flows/OnceAbortableFlowDecorator.hpp"

namespace tvx::wox::proxy::flows {

// The cast is done once here. It gives null for a flow that is no work item, and the work-item
// methods then answer with fixed values.
OnceAbortableFlowDecorator::OnceAbortableFlowDecorator(std::shared_ptr<IFlow> flow)
    : flow(std::move(flow)), work_item(std::dynamic_pointer_cast<lb::IWorkItem>(this->flow)) {}

// The mutex is not recursive, so an operation must not call back into a locking method of this
// wrapper on the same thread. A long wait also holds up abort and the state queries until it
// returns.
template <typename Operation>
zt_status_code OnceAbortableFlowDecorator::guarded(Operation operation) {
  // Held until the flow returns, so that abort never overlaps a guarded call.
  std::lock_guard<std::mutex> lock(mutex);
  if (aborted) return abort_result;
  return operation(*flow);
}

zt_status_code OnceAbortableFlowDecorator::run() {
  return guarded([](IFlow& f) { return f.run(); });
}
zt_status_code OnceAbortableFlowDecorator::begin() {
  return guarded([](IFlow& f) { return f.begin(); });
}
zt_status_code OnceAbortableFlowDecorator::wait() {
  return guarded([](IFlow& f) { return f.wait(); });
}
zt_status_code OnceAbortableFlowDecorator::finish() {
  return guarded([](IFlow& f) { return f.finish(); });
}
zt_status_code OnceAbortableFlowDecorator::init() {
  return guarded([](IFlow& f) { return f.init(); });
}

zt_status_code OnceAbortableFlowDecorator::abort() {
  std::lock_guard<std::mutex> lock(mutex);
  if (aborted) return abort_result;
  aborted = true;
  // The result is kept whatever it is, and a failed abort is not repeated. If the flow answers
  // ZT_FLOW_ABORTED, a later run returns the same code without entering it.
  abort_result = flow->abort();
  return abort_result;
}

status_code_fields OnceAbortableFlowDecorator::wait_for_result() { return {ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0}; }

FlowState OnceAbortableFlowDecorator::get_flow_state() {
  std::lock_guard<std::mutex> lock(mutex);
  return flow->get_flow_state();
}

zt_status_code OnceAbortableFlowDecorator::get_status() {
  std::lock_guard<std::mutex> lock(mutex);
  return flow->get_status();
}

void OnceAbortableFlowDecorator::set_flow_state(FlowState state) {
  std::lock_guard<std::mutex> lock(mutex);
  flow->set_flow_state(state);
}

std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> OnceAbortableFlowDecorator::get_subflows() {
  std::lock_guard<std::mutex> lock(mutex);
  return flow->get_subflows();
}

uint64_t OnceAbortableFlowDecorator::get_work_id() { return work_item ? work_item->get_work_id() : 0; }

int32_t OnceAbortableFlowDecorator::get_work_type() { return work_item ? work_item->get_work_type() : -1; }

uint32_t OnceAbortableFlowDecorator::get_cycles() {
  return work_item ? work_item->get_cycles() : static_cast<uint32_t>(ZT_OPERATION_NOT_SUPPORTED);
}

std::optional<double> OnceAbortableFlowDecorator::get_estimated_latency() {
  return work_item ? work_item->get_estimated_latency() : std::optional<double>{};
}

zt_status_code OnceAbortableFlowDecorator::set_estimated_latency(double value, bool engaged) {
  return work_item ? work_item->set_estimated_latency(value, engaged) : ZT_OPERATION_NOT_SUPPORTED;
}

zt_status_code OnceAbortableFlowDecorator::flush_estimated_latency() {
  return work_item ? work_item->flush_estimated_latency() : ZT_OPERATION_NOT_SUPPORTED;
}

}  // namespace tvx::wox::proxy::flows
