/*
 * Builds the table a flow factory uses to make service flows: each row pairs a flow's work type
 * with a callable that constructs that flow. Building the table makes no flow and asks for no
 * device manager. When a row is called with a name, an id and the request's arguments, it first
 * asks the shared source for the device manager, then passes everything to the flow's constructor.
 */
#include "flows/ServiceFlowRows.hpp"

#include "flows/DebugFlows.hpp"
#include "flows/EndpointFlows.hpp"
#include "flows/VersionFlows.hpp"

namespace tvx::wox::proxy::flows {

namespace {

// Rows of the flows that take (req, payload, client, parent, id, device manager).
template <typename Flow>
FlowMaker service_flow_row(const DeviceManagerSource& source) {
  // The lambda keeps its own copy of the source: the reference points at a parameter of
  // service_flow_makers, which is gone once the table is returned.
  return [source](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    // Calling an empty std::function would throw, so an empty source gives the flow a null device
    // manager.
    return std::make_shared<Flow>(name, a.req, a.payload, a.client, a.parent, id, source ? source() : nullptr);
  };
}

// The status flow has its own row because its constructor takes one more argument, the device.
FlowMaker status_flow_row(const DeviceManagerSource& source) {
  return [source](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<EndpointStatusFlow>(name, a.req, a.payload, a.client, a.parent, id,
                                                source ? source() : nullptr, a.device);
  };
}

}  // namespace

// Nothing in the types ties a key to its class, so a mismatched pair would still compile.
FlowMakers service_flow_makers(DeviceManagerSource source) {
  return {
      {ENDPOINT_LIST_FLOW, service_flow_row<EndpointListFlow>(source)},
      {ENDPOINT_BRINGUP_FLOW, service_flow_row<EndpointBringupFlow>(source)},
      {ENDPOINT_POWER_SWITCH_FLOW, service_flow_row<EndpointPowerSwitchFlow>(source)},
      {ENDPOINT_DRAM_STAT_FLOW, service_flow_row<EndpointDRAMStatFlow>(source)},
      {ENDPOINT_STATS_FLOW, service_flow_row<EndpointStatsFlow>(source)},
      {ENDPOINT_STATUS_FLOW, status_flow_row(source)},
      {ENDPOINT_BUSY_STATS_FLOW, service_flow_row<EndpointBusyStatsFlow>(source)},
      {QUARLO_REG_READ_FLOW, service_flow_row<QuarloRegReadFlow>(source)},
      {QUARLO_REG_WRITE_FLOW, service_flow_row<QuarloRegWriteFlow>(source)},
      {QUARLO_MEM_READ_FLOW, service_flow_row<QuarloMemReadFlow>(source)},
      {QUARLO_MEM_WRITE_FLOW, service_flow_row<QuarloMemWriteFlow>(source)},
      {QUARLO_BLK_READ_FLOW, service_flow_row<QuarloBlkReadFlow>(source)},
      {QUARLO_BLK_WRITE_FLOW, service_flow_row<QuarloBlkWriteFlow>(source)},
      {CLIENT_VERSION_VALIDATE_FLOW, service_flow_row<ClientVersionValidateFlow>(source)},
      {CURRENT_VERSIONS_FLOW, service_flow_row<CurrentVersionsFlow>(source)},
      {SUPPORTED_VERSIONS_FLOW, service_flow_row<SupportedVersionsFlow>(source)},
  };
}

}  // namespace tvx::wox::proxy::flows
