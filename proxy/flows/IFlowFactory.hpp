#pragma once
// Turns a flow type and the objects of a request into one new flow.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "flows/IFlow.hpp"
#include "protocol/proxy_proto.hpp"
#include "transporter/IZelPayload.hpp"

namespace tvx::wox::proxy::client_manager {
class IConnectedClient;
}
namespace tvx::wox::proxy::model {
class IModel;
}

namespace tvx::wox::proxy::flows {

// Flow types; 11 and 19 have no flow class. The number is also the work
// type by which a device picks the queue of a flow.
enum FlowType : int32_t {
  INFERENCE_FLOW = 0,
  MODEL_LOAD_FLOW = 1,
  MODEL_LOAD_SUB_FLOW = 2,
  LLM_MODEL_LOAD_SUB_FLOW = 3,
  LLM_INFERENCE_FLOW = 4,
  LLMV2_INFERENCE_FLOW = 5,
  LLM_CONFIG_UPDATE_FLOW = 6,
  MODEL_UNLOAD_FLOW = 7,
  MODEL_UNLOAD_SUB_FLOW = 8,
  ENDPOINT_LIST_FLOW = 9,
  ENDPOINT_BRINGUP_FLOW = 10,
  ENDPOINT_POWER_SWITCH_FLOW = 12,
  ENDPOINT_DRAM_STAT_FLOW = 13,
  ENDPOINT_STATS_FLOW = 14,
  ENDPOINT_THERMAL_FLOW = 15,
  ENDPOINT_STATUS_FLOW = 16,
  ENDPOINT_BUSY_STATS_FLOW = 17,
  CLIENT_DISCONNECT_MODEL_UNLOAD_FLOW = 18,
  QUARLO_REG_READ_FLOW = 20,
  QUARLO_REG_WRITE_FLOW = 21,
  QUARLO_MEM_READ_FLOW = 22,
  QUARLO_MEM_WRITE_FLOW = 23,
  QUARLO_BLK_READ_FLOW = 24,
  QUARLO_BLK_WRITE_FLOW = 25,
  MODEL_UNLOAD_BARRIER_FLOW = 26,
  CLIENT_VERSION_VALIDATE_FLOW = 27,
  CURRENT_VERSIONS_FLOW = 28,
  SUPPORTED_VERSIONS_FLOW = 29,
};

using DeviceListPtr = std::shared_ptr<std::vector<std::shared_ptr<device_manager::IDevice>>>;

class IFlowFactory {
 public:
  virtual ~IFlowFactory() = default;
  // Every handle may be empty; empty for an unknown type.
  virtual std::optional<std::shared_ptr<IFlow>> create_flow(
      FlowType type, std::shared_ptr<proxy_req> request, transporter::PayloadBytes payload,
      transporter::FdAttributeList ip_fds, transporter::FdAttributeList op_fds,
      std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
      std::shared_ptr<device_manager::IDevice> device, std::shared_ptr<model::IModel> model,
      DeviceListPtr devices) = 0;
};

// The process-wide factory; never null.
IFlowFactory* get_flow_factory();

}  // namespace tvx::wox::proxy::flows
