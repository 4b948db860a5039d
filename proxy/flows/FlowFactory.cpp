/*
 * Builds flows through a table that maps a flow type to a maker function. create_flow checks that
 * the type has a name prefix and a row, draws the next number, and passes the name, number and
 * bundled arguments to the maker. The counter belongs to the process rather than to a factory
 * object, so several factories still give out distinct numbers. Debug-access flows leave wrapped
 * in a decorator, the others as the maker returned them.
 */
#include "flows/FlowFactory.hpp"

#include <array>
#include <atomic>

#include "flows/EndpointThermalFlow.hpp"
#include "flows/InferenceFlow.hpp"
#include "flows/LlmConfigUpdateFlow.hpp"
#include "flows/LlmInferenceFlow.hpp"
#include "flows/LlmV1InferenceFlow.hpp"
#include "flows/ModelLoadFlowRows.hpp"
#include "flows/ModelUnloadFlowRows.hpp"
#include "device_manager/DeviceManager.hpp"
#include "flows/OnceAbortableFlowDecorator.hpp"
#include "flows/ServiceFlowRows.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("FlowFactory");

// One number for every flow the factory makes, of any type; the first is 1.
std::atomic<uint64_t> flow_counter{0};

// Sizes the prefix table, 29 + 1 = 30 entries, and bounds the lookup. A new highest type must
// change this and add its prefix: a missing last entry would be a null pointer, not an empty
// string.
constexpr int32_t kLastFlowType = SUPPORTED_VERSIONS_FLOW;

// By flow type. The thermal flow is named "EndpointThermalStateFlow_", not after its class.
constexpr std::array<const char*, kLastFlowType + 1> kPrefixes{
    "InferenceFlow_",
    "ModelLoadFlow_",
    "ModelLoadSubFlow_",
    "LLMModelLoadSubFlow_",
    "LLMInferenceFlow_",
    "LLMv2InferenceFlow_",
    "LLMConfigUpdateFlow_",
    "ModelUnloadFlow_",
    "ModelUnloadSubFlow_",
    "EndpointListFlow_",
    "EndpointBringupFlow_",
    "",
    "EndpointPowerSwitchFlow_",
    "EndpointDRAMStatFlow_",
    "EndpointStatsFlow_",
    "EndpointThermalStateFlow_",
    "EndpointStatusFlow_",
    "EndpointBusyStatsFlow_",
    "ClientDisconnectModelUnloadFlow_",
    "",
    "QuarloRegReadFlow_",
    "QuarloRegWriteFlow_",
    "QuarloMemReadFlow_",
    "QuarloMemWriteFlow_",
    "QuarloBlkReadFlow_",
    "QuarloBlkWriteFlow_",
    "ModelUnloadBarrierFlow_",
    "ClientVersionValidateFlow_",
    "CurrentVersionsFlow_",
    "SupportedVersionsFlow_",
};

// Relies on the debug-access types being contiguous, 20 to 25; a type numbered between them would
// be wrapped too.
bool is_debug_access(int32_t type) { return type >= QUARLO_REG_READ_FLOW && type <= QUARLO_BLK_WRITE_FLOW; }

}  // namespace

// For example, 13 gives "EndpointDRAMStatFlow_", 11 gives an empty string from the table, and -1
// converts to 4294967295 and is rejected by the range check.
std::string flow_name_prefix(int32_t type) {
  // A negative type is out of range too: it reads as a large unsigned number.
  if (static_cast<uint32_t>(type) > static_cast<uint32_t>(kLastFlowType)) return {};
  return kPrefixes[static_cast<size_t>(type)];
}

// emplace does not replace an existing row, so a type already supplied by the service rows keeps
// that maker. The service rows receive a getter for the device manager; this function does not
// call it itself.
FlowMakers default_flow_makers() {
  FlowMakers makers;
  makers.merge(service_flow_makers([] { return device_manager::DeviceManager::get_device_manager(); }));
  makers.emplace(INFERENCE_FLOW, inference_flow_row());
  makers.emplace(LLM_INFERENCE_FLOW, llm_inference_flow_row());
  makers.emplace(LLMV2_INFERENCE_FLOW, llm_v2_inference_flow_row());
  makers.emplace(LLM_CONFIG_UPDATE_FLOW, llm_config_update_flow_row());
  makers.emplace(ENDPOINT_THERMAL_FLOW, endpoint_thermal_flow_row());
  add_model_load_rows(makers);
  add_model_unload_rows(makers);
  return makers;
}

// Built on the first call, which also gathers the default rows; initialisation of the local static
// is thread-safe. The pointer is borrowed and must not be deleted.
FlowFactory* FlowFactory::get_instance() {
  static FlowFactory factory("FlowFactory");
  return &factory;
}

FlowFactory::FlowFactory(std::string name, FlowMakers makers) : name(std::move(name)), makers(std::move(makers)) {}

// An engaged result holds a non-null flow, since a maker that returns null also ends in an empty
// optional. Types refused by the prefix or row check use up no number, but a null from the maker
// does. With the counter at 6, type 13 becomes "EndpointDRAMStatFlow_7" with id 7.
std::optional<std::shared_ptr<IFlow>> FlowFactory::create_flow(
    FlowType type, std::shared_ptr<proxy_req> request, transporter::PayloadBytes payload,
    transporter::FdAttributeList ip_fds, transporter::FdAttributeList op_fds,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
    std::shared_ptr<device_manager::IDevice> device, std::shared_ptr<model::IModel> model, DeviceListPtr devices) {
  const std::string prefix = flow_name_prefix(type);
  if (prefix.empty()) return std::nullopt;
  const auto row = makers.find(type);
  if (row == makers.end()) {
    L->debug("no flow of type", static_cast<int32_t>(type), "in this build");
    return std::nullopt;
  }
  // The number is used as it comes from the increment, so no two flows share one.
  const uint64_t n = ++flow_counter;
  // The handles are moved in, so the parameters must not be used below this point. Makers see the
  // bundle as const and therefore copy what they keep.
  const FlowArguments arguments{std::move(request), std::move(payload), std::move(ip_fds), std::move(op_fds),
                                std::move(client),  std::move(parent),  std::move(device), std::move(model),
                                std::move(devices)};
  std::shared_ptr<IFlow> flow = row->second(prefix + std::to_string(n), n, arguments);
  if (!flow) return std::nullopt;
  if (is_debug_access(type)) return std::make_shared<OnceAbortableFlowDecorator>(std::move(flow));
  return flow;
}

// FlowFactoryStandIn.cpp defines the same function, so one program can hold only one of the two
// definitions.
IFlowFactory* get_flow_factory() { return FlowFactory::get_instance(); }

}  // namespace tvx::wox::proxy::flows
