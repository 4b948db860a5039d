/*
 * Holds what flows have in common: the request with its payload, client, parent and device, a
 * state guarded by a mutex, and a builder for response records. The operations such as run, wait
 * and abort only log and report that they are not supported. State changes go through one table of
 * allowed moves, so a flow's outcome can get worse but not better.
 */
#include "flows/BaseFlow.hpp"

#include <cstring>

#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("BaseFlow");

zt_status_code not_implemented() {
  L->error("method not implemented");
  return ZT_OPERATION_NOT_SUPPORTED;
}

// An outcome only moves towards aborted: success may still become failure or aborted, failure only
// aborted, and aborted is final.
bool transition_allowed(FlowState from, FlowState to) {
  switch (from) {
    case FLOW_ACTIVE: return to == FLOW_SUCCESS || to == FLOW_FAILURE || to == FLOW_ABORTED;
    case FLOW_SUCCESS: return to == FLOW_FAILURE || to == FLOW_ABORTED;
    case FLOW_FAILURE: return to == FLOW_ABORTED;
    default: return false;
  }
}

}  // namespace

std::shared_ptr<proxy_resp> make_response(const proxy_req& request, uint32_t status) {
  auto resp = std::make_shared<proxy_resp>();
  // Zeroes the whole record, padding included, so the fields not set below have a defined value.
  std::memset(resp.get(), 0, sizeof(proxy_resp));
  resp->vermagic = vermagic;
  // Id, type and echo tag are copied from the request, so the answer can be matched to it.
  resp->resp_id = request.req_id;
  resp->resp_type = request.req_type;
  resp->resp_ret_type = static_cast<uint8_t>(PROXY_RESP_RET_RESP);
  resp->echo_tag = request.echo_tag;
  resp->status = status;
  return resp;
}

const char* flow_state_text(FlowState state) {
  switch (state) {
    case FLOW_INIT: return "FLOW_INIT";
    case FLOW_SUCCESS: return "FLOW_SUCCESS";
    case FLOW_FAILURE: return "FLOW_FAILURE";
    case FLOW_ABORTED: return "FLOW_ABORTED";
    case FLOW_RUNNING: return "FLOW_RUNNING";
    // A state without a case gives empty text, not null.
    default: return "";
  }
}

BaseFlow::BaseFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                   std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                   uint64_t id, int32_t work_type, std::shared_ptr<device_manager::IDevice> device)
    : parent(std::move(parent)),
      subflows(std::make_shared<FlowList>()),
      device(std::move(device)),
      req(std::move(req)),
      payload(std::move(payload)),
      client(std::move(client)),
      instance_name(std::move(instance_name)),
      id(id),
      work_type(work_type) {}

zt_status_code BaseFlow::run() { return not_implemented(); }
zt_status_code BaseFlow::begin() { return not_implemented(); }
zt_status_code BaseFlow::wait() { return not_implemented(); }
zt_status_code BaseFlow::finish() { return not_implemented(); }
zt_status_code BaseFlow::abort() { return not_implemented(); }
zt_status_code BaseFlow::init() { return not_implemented(); }
uint32_t BaseFlow::get_cycles() { return static_cast<uint32_t>(not_implemented()); }
zt_status_code BaseFlow::set_estimated_latency(double, bool) { return not_implemented(); }
zt_status_code BaseFlow::flush_estimated_latency() { return not_implemented(); }

status_code_fields BaseFlow::wait_for_result() {
  not_implemented();
  return {ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0};
}

std::optional<double> BaseFlow::get_estimated_latency() {
  not_implemented();
  return 0.0;
}

zt_status_code BaseFlow::wait_for_completion() {
  L->error("BaseFlow::wait_for_completion() method not implemented");
  return ZT_OPERATION_NOT_SUPPORTED;
}

FlowState BaseFlow::get_flow_state() {
  std::lock_guard<std::mutex> lock(mutex);
  return state;
}

// Check and write share one lock, so two threads cannot both pass against the same old state.
// Repeating the current state is silent; a refused move, such as failure to success, logs a
// warning and changes nothing, and the caller gets no result.
void BaseFlow::set_flow_state(FlowState new_state) {
  std::lock_guard<std::mutex> lock(mutex);
  if (new_state == state) return;
  if (!transition_allowed(state, new_state)) {
    L->warn(instance_name, ": invalid flow state transition attempted from ", static_cast<int32_t>(state), " to ",
            static_cast<int32_t>(new_state));
    return;
  }
  state = new_state;
}

std::optional<std::shared_ptr<BaseFlow::FlowList>> BaseFlow::get_subflows() {
  // A null list and an empty one look the same to the caller. Otherwise the result is the flow's
  // own list, not a copy.
  if (!subflows || subflows->empty()) return std::nullopt;
  return subflows;
}

}  // namespace tvx::wox::proxy::flows
