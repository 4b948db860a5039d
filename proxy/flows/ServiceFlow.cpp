/*
 * Carries service requests through the device manager's queue and answers the client with a
 * response header. For the queued endpoint flows, init clears the status, run submits the flow,
 * begin and wait only log and pass the status on, and finish of the acknowledging kind sends that
 * status back. The client pointer can be dropped while the flow lives, so it is read and reset
 * under a mutex.
 */
#include "flows/ServiceFlow.hpp"

#include <utility>

#include "client_manager/IConnectedClient.hpp"
#include "device_manager/IDevice.hpp"
#include "flows/IFlowFactory.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> BringupLog = logger::LoggerFactory::make("EndpointBringupFlow");
const std::shared_ptr<logger::LoggerFacade> PowerSwitchLog = logger::LoggerFactory::make("EndpointPowerSwitchFlow");

}  // namespace

ServiceFlow::ServiceFlow(std::shared_ptr<logger::LoggerFacade> logger, const std::string& instance_name,
                         std::shared_ptr<proxy_req> req, Payload payload,
                         std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                         uint64_t id, int32_t work_type, std::shared_ptr<device_manager::IDeviceManager> device_manager,
                         std::shared_ptr<device_manager::IDevice> device)
    : BaseFlow(instance_name, std::move(req), std::move(payload), std::move(client), std::move(parent), id, work_type,
               std::move(device)),
      logger(std::move(logger)),
      device_manager(std::move(device_manager)) {
  if (this->req) endpoint_mask_field = this->req->ep_id;
}

// shared_from_this needs the flow to be owned by a shared_ptr already, so this cannot be called
// from a constructor.
bool ServiceFlow::submit_self() {
  if (!device_manager) return false;
  return device_manager->submit_flow(shared_from_this());
}

zt_status_code ServiceFlow::submit_or_fail() {
  // Read before the hand-over: once queued, the flow's task may change the
  // status, and a non-zero result here makes the client answer a second time.
  const zt_status_code before = status;
  if (!submit_self()) {
    set_flow_state(FLOW_FAILURE);
    status = ZT_FLOW_SUBMIT_FAILED;
    return ZT_FLOW_SUBMIT_FAILED;
  }
  return before;
}

// With everything off and no model listed, the scope claims no model.
FlowScope QueuedEndpointFlow::flow_scope() {
  FlowScope scope;
  scope.everything = false;
  return scope;
}

// Returns a copy of the list. A missing device manager and a null look-up result both come out as
// an empty list, so callers need no null check.
device_manager::DeviceList ServiceFlow::selected_devices() {
  if (!device_manager) return {};
  auto devices = device_manager->devices_by_epid_bitmask(endpoint_mask_field);
  return devices ? *devices : device_manager::DeviceList{};
}

// payload_bytes only announces the size; the caller passes the matching bytes to send separately.
// Without a request the header is built from a default one.
std::shared_ptr<proxy_resp> ServiceFlow::header(uint32_t answer_status, uint64_t payload_bytes) {
  auto response = make_response(req ? *req : proxy_req{}, answer_status);
  response->payload_size = payload_bytes;
  return response;
}

// Works on its own reference taken under the lock, so a drop_client during the send neither frees
// the client nor has to wait for the send to end.
zt_status_code ServiceFlow::send(std::shared_ptr<proxy_resp> response, Payload bytes) {
  const auto to = current_client();
  if (!to) {
    logger->error("client disconnected");
    return ZT_CLIENT_TXRX_DISCONNECT_ERROR;
  }
  return static_cast<zt_status_code>(to->send_response(std::move(response), std::move(bytes)));
}

std::shared_ptr<client_manager::IConnectedClient> ServiceFlow::current_client() {
  std::lock_guard<std::mutex> lock(mutex);
  return client;
}

void ServiceFlow::drop_client() {
  std::lock_guard<std::mutex> lock(mutex);
  client.reset();
}

void ServiceFlow::progress(const char* text) { logger->debug(instance_name + text); }

// The state becomes FLOW_ABORTED in either case, but an earlier error is kept: ZT_SUCCESS turns
// into ZT_FLOW_ABORTED, while ZT_FLOW_SUBMIT_FAILED stays.
zt_status_code ServiceFlow::abort_common() {
  set_flow_state(FLOW_ABORTED);
  if (status == ZT_SUCCESS) {
    progress(": abort is called explicitly");
    status = ZT_FLOW_ABORTED;
  }
  return status;
}

zt_status_code QueuedEndpointFlow::init() {
  progress(": init");
  status = ZT_SUCCESS;
  return status;
}

// A flow that is no longer active is not queued and returns the status it already has.
zt_status_code QueuedEndpointFlow::run() {
  progress(": run");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  return submit_or_fail();
}

zt_status_code QueuedEndpointFlow::begin() {
  progress(": begin");
  return status;
}

zt_status_code QueuedEndpointFlow::wait() {
  progress(": wait");
  return status;
}

// The client is checked first so that a dropped one is passed over without the error that send
// would log. The result of the send is not taken over; the returned status is the flow's own.
zt_status_code EndpointAcknowledgeFlow::finish() {
  progress(": finish");
  if (current_client()) send(header(status));
  return status;
}

EndpointBringupFlow::EndpointBringupFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                         Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<IFlow> parent, uint64_t id,
                                         std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : EndpointAcknowledgeFlow(BringupLog, instance_name, std::move(req), std::move(payload), std::move(client),
                              std::move(parent), id, ENDPOINT_BRINGUP_FLOW, std::move(device_manager)) {}

EndpointPowerSwitchFlow::EndpointPowerSwitchFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req,
                                                 Payload payload,
                                                 std::shared_ptr<client_manager::IConnectedClient> client,
                                                 std::shared_ptr<IFlow> parent, uint64_t id,
                                                 std::shared_ptr<device_manager::IDeviceManager> device_manager)
    : EndpointAcknowledgeFlow(PowerSwitchLog, instance_name, std::move(req), std::move(payload), std::move(client),
                              std::move(parent), id, ENDPOINT_POWER_SWITCH_FLOW, std::move(device_manager)) {}

}  // namespace tvx::wox::proxy::flows
