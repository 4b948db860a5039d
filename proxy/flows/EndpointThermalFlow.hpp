#pragma once
// Waits until a device leaves the inactive state (10) for thermal reasons and
// records the thermal state it then reports as its device state. Its run
// hands it to the thermal-flow queue, whose single task drives begin, wait
// and finish; there is no time-out.
#include <memory>
#include <string>

#include "flows/BaseFlow.hpp"
#include "flows/FlowFactory.hpp"

namespace tvx::wox::proxy::signal_handler {
class ISignalHandler;
}

namespace tvx::wox::proxy::flows {

class EndpointThermalFlow : public BaseFlow, public std::enable_shared_from_this<EndpointThermalFlow> {
 public:
  // `handler` takes the flow in run; empty: the process-wide one.
  EndpointThermalFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                      std::shared_ptr<client_manager::IConnectedClient> client,
                      std::shared_ptr<device_manager::IDevice> device, std::shared_ptr<IFlow> parent, uint64_t id,
                      std::shared_ptr<signal_handler::ISignalHandler> handler = {});

  zt_status_code init() override;
  // Queues the flow on the thermal task; throws std::bad_weak_ptr when the
  // flow is not held by a shared pointer.
  zt_status_code run() override;
  zt_status_code begin() override;
  // Polls the device every `thermal_thread_sleep_time` ms while it reports 10.
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code abort() override;
  status_code_fields wait_for_result() override;
  uint32_t get_cycles() override { return 0; }

 private:
  std::shared_ptr<signal_handler::ISignalHandler> handler;
};

// The factory row of flow type 15.
FlowMaker endpoint_thermal_flow_row();

}  // namespace tvx::wox::proxy::flows
