#include "flows/ServiceFlowRows.hpp"

#include "flows/VersionFlows.hpp"

namespace tvx::wox::proxy::flows {

namespace {

// Rows of the flows that take (req, payload, client, parent, id, device manager).
template <typename Flow>
FlowMaker service_flow_row(const DeviceManagerSource& source) {
  return [source](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<Flow>(name, a.req, a.payload, a.client, a.parent, id, source ? source() : nullptr);
  };
}

}  // namespace

FlowMakers service_flow_makers(DeviceManagerSource source) {
  return {
      {ENDPOINT_BRINGUP_FLOW, service_flow_row<EndpointBringupFlow>(source)},
      {ENDPOINT_POWER_SWITCH_FLOW, service_flow_row<EndpointPowerSwitchFlow>(source)},
      {CLIENT_VERSION_VALIDATE_FLOW, service_flow_row<ClientVersionValidateFlow>(source)},
      {CURRENT_VERSIONS_FLOW, service_flow_row<CurrentVersionsFlow>(source)},
      {SUPPORTED_VERSIONS_FLOW, service_flow_row<SupportedVersionsFlow>(source)},
  };
}

}  // namespace tvx::wox::proxy::flows
