/*
 * Polls one device until it stops reporting the inactive state, then stores the reported state in
 * that device. The flow submits itself to a signal handler in run, and the work happens in wait,
 * with begin, finish and abort just logging and returning success. The polling interval comes from
 * the proxy configuration.
 */
#include "flows/EndpointThermalFlow.hpp"

#include <algorithm>
#include <climits>
#include <exception>

#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/IDevice.hpp"
#include "io/ZelioTiming.hpp"
#include "logger/Logger.hpp"
#include "signal_handler/SignalHandler.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("EndpointThermalFlow");

// When the configuration getter throws a standard exception, the interval comes from a
// default-constructed configuration, so a wait still has one.
uint64_t thermal_sleep_ms() {
  try {
    return conf_mgmnt::proxy::get_proxy_configuration().device_manager.thermal_thread_sleep_time;
  } catch (const std::exception&) {
    return conf_mgmnt::proxy::Proxy{}.device_manager.thermal_thread_sleep_time;
  }
}

}  // namespace

EndpointThermalFlow::EndpointThermalFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                         std::shared_ptr<client_manager::IConnectedClient> client,
                                         std::shared_ptr<device_manager::IDevice> device,
                                         std::shared_ptr<IFlow> parent, uint64_t id,
                                         std::shared_ptr<signal_handler::ISignalHandler> handler)
    : BaseFlow(std::move(instance_name), std::move(req), std::move(payload), std::move(client), std::move(parent), id,
               ENDPOINT_THERMAL_FLOW, std::move(device)),
      handler(std::move(handler)) {
  L->debug(this->instance_name, ": constructor called");
}

zt_status_code EndpointThermalFlow::init() {
  L->debug(instance_name, ": init");
  return ZT_SUCCESS;
}

// The handler receives a shared reference, so the flow stays alive after the caller drops its own.
// A handler given to the constructor takes precedence over the process-wide one.
zt_status_code EndpointThermalFlow::run() {
  L->debug(instance_name, ": run");
  auto self = shared_from_this();
  if (handler) {
    handler->submit_flow(std::move(self));
  } else {
    signal_handler::SignalHandler::get_instance()->submit_flow(std::move(self));
  }
  return ZT_SUCCESS;
}

zt_status_code EndpointThermalFlow::begin() {
  L->debug(instance_name, ": begin");
  return ZT_SUCCESS;
}

// The state is checked before the first sleep, so a device that is already out of the inactive
// state is recorded without delay. The interval is read once per wait; a later configuration
// change does not affect a wait in progress. It is capped before the narrowing cast: 5000000000
// becomes 2147483647, and 0 skips the sleep.
zt_status_code EndpointThermalFlow::wait() {
  L->debug(instance_name, ": wait");
  const uint64_t sleep_ms = thermal_sleep_ms();
  for (;;) {
    const ENDPOINT_STATE reported = device->get_device_thermal_state();
    if (reported != ENDPOINT_STATE_INACTIVE) {
      device->set_device_state(reported);
      return ZT_SUCCESS;
    }
    // Through the access layer's sleep, which resumes after signals.
    if (sleep_ms >= 1) zelio_sleep_ms(static_cast<int32_t>(std::min<uint64_t>(sleep_ms, INT32_MAX)));
  }
}

zt_status_code EndpointThermalFlow::finish() {
  L->debug(instance_name, ": finish");
  return ZT_SUCCESS;
}

zt_status_code EndpointThermalFlow::abort() {
  L->debug(instance_name, ": abort");
  return ZT_SUCCESS;
}

status_code_fields EndpointThermalFlow::wait_for_result() {
  L->error("method not implemented");
  return {ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0};
}

// No handler is passed, so run falls back to the process-wide one. Building with make_shared gives
// the ownership that shared_from_this needs.
FlowMaker endpoint_thermal_flow_row() {
  return [](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<EndpointThermalFlow>(name, a.req, a.payload, a.client, a.device, a.parent, id);
  };
}

}  // namespace tvx::wox::proxy::flows
