#pragma once
// What the endpoint and debug-access flows share: the device manager that
// resolves their masks and runs them, their logger, queueing themselves and
// sending their one answer.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_manager/IDeviceManager.hpp"
#include "flows/BaseFlow.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

// Where a flow gets the device manager when the factory makes it.
using DeviceManagerSource = std::function<std::shared_ptr<device_manager::IDeviceManager>()>;

class ServiceFlow : public BaseFlow, public std::enable_shared_from_this<ServiceFlow> {
 public:
  ServiceFlow(std::shared_ptr<logger::LoggerFacade> logger, const std::string& instance_name,
              std::shared_ptr<proxy_req> req, Payload payload, std::shared_ptr<client_manager::IConnectedClient> client,
              std::shared_ptr<IFlow> parent, uint64_t id, int32_t work_type,
              std::shared_ptr<device_manager::IDeviceManager> device_manager,
              std::shared_ptr<device_manager::IDevice> device = {});

  // The endpoint flows report no cycle count.
  uint32_t get_cycles() override { return 0xFFFFFFFFu; }

 protected:
  // Hands the flow itself (not a decorator around it) to the device manager's queue.
  bool submit_self();
  // submit_self; a refusal fails the flow with 701, which its answer then
  // carries. Otherwise the status as it was before the flow was queued.
  zt_status_code submit_or_fail();
  // The good devices of the request's mask; empty when none is selected.
  device_manager::DeviceList selected_devices();
  // A fresh answer header echoing the request.
  std::shared_ptr<proxy_resp> header(uint32_t answer_status, uint64_t payload_bytes = 0);
  // Sends header and payload; 604 with "client disconnected" when the client is gone.
  zt_status_code send(std::shared_ptr<proxy_resp> response, Payload bytes = {});
  // The client, read and dropped under the flow's mutex: abort drops it
  // from the disconnect task while finish may be sending on another.
  std::shared_ptr<client_manager::IConnectedClient> current_client();
  void drop_client();
  // Instance name followed by `text`, at debug level.
  void progress(const char* text);
  bool aborted() { return get_flow_state() == FLOW_ABORTED; }
  // The common abort: aborted, and 702 unless a failure was already recorded.
  zt_status_code abort_common();

  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<device_manager::IDeviceManager> device_manager;
  uint64_t endpoint_mask_field = 0;
};

// The common road of a queued endpoint flow: init clears the status, run
// queues the flow (a refused submission answers 701, so no request waits
// forever), begin and wait pass the status on, abort is the common form.
class QueuedEndpointFlow : public ServiceFlow, public IScopedFlow {
 public:
  using ServiceFlow::ServiceFlow;
  // No model: endpoint requests wait for no model flow.
  FlowScope flow_scope() override;
  zt_status_code init() override;
  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code abort() override { return abort_common(); }
};

// Bring-up (41) and power-state switch (46) only acknowledge: no device is touched.
class EndpointAcknowledgeFlow : public QueuedEndpointFlow {
 public:
  using QueuedEndpointFlow::QueuedEndpointFlow;
  zt_status_code finish() override;
};

class EndpointBringupFlow : public EndpointAcknowledgeFlow {
 public:
  EndpointBringupFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                      std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                      uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
};

class EndpointPowerSwitchFlow : public EndpointAcknowledgeFlow {
 public:
  EndpointPowerSwitchFlow(const std::string& instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                          std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                          uint64_t id, std::shared_ptr<device_manager::IDeviceManager> device_manager);
};

}  // namespace tvx::wox::proxy::flows
