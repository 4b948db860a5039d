#pragma once
// The common base of every flow: the objects of its request, its guarded
// state, its status and outcome record, and defaults for the operations a
// flow does not implement.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flows/IFlow.hpp"
#include "flows/IWorkItem.hpp"
#include "protocol/proxy_proto.hpp"

namespace tvx::wox::proxy::client_manager {
class IConnectedClient;
}
namespace tvx::wox::proxy::model {
class IModel;
}
namespace tvx::wox::proxy::tensor_manager {
class ITensor;
}

namespace tvx::wox::proxy::flows {

// A fresh answer header to `request`: marker, ids, type, byte 19, `resp_ret_type` 2, the status.
std::shared_ptr<proxy_resp> make_response(const proxy_req& request, uint32_t status);

// The text of a state as it is logged; empty for FLOW_ACTIVE and unknown values.
const char* flow_state_text(FlowState state);

class BaseFlow : public IFlow, public lb::IWorkItem {
 public:
  using Payload = std::shared_ptr<std::vector<uint8_t>>;
  using FlowList = std::vector<std::shared_ptr<IFlow>>;

  BaseFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
           std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent, uint64_t id,
           int32_t work_type, std::shared_ptr<device_manager::IDevice> device = {});
  ~BaseFlow() override = default;

  std::string get_instance_name() override { return instance_name; }
  zt_status_code run() override;
  zt_status_code begin() override;
  status_code_fields wait_for_result() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code abort() override;
  zt_status_code init() override;
  zt_status_code wait_for_completion() override;
  FlowState get_flow_state() override;
  zt_status_code get_status() override { return status.load(); }
  void set_flow_state(FlowState new_state) override;
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override { return parent; }
  std::optional<std::shared_ptr<FlowList>> get_subflows() override;
  std::shared_ptr<device_manager::IDevice> get_device() override { return device; }

  uint64_t get_work_id() override { return id; }
  int32_t get_work_type() override { return work_type; }
  uint32_t get_cycles() override;
  std::optional<double> get_estimated_latency() override;
  zt_status_code set_estimated_latency(double value, bool engaged) override;
  zt_status_code flush_estimated_latency() override;

  std::shared_ptr<proxy_req> get_request() const { return req; }
  uint64_t get_payload_size() const { return payload ? payload->size() : 0; }

  // Model routines shared by the model flows (BaseFlowModelRoutines.cpp).
  // Asks the flow's device to drop the model it knows under `cp_idx`: 0, the
  // push or wait status, or 522 for a negative answer.
  zt_status_code send_model_unload_request(const std::shared_ptr<model::IModel>& model, uint64_t cp_idx);
  // Reads every section back from device memory (one tensor per section, in
  // section order) and compares it with the host copy; true when all match.
  // A mismatch sets the status to 546 and, for CNN models, dumps the chunks.
  bool check_model_bin_integrity(const std::shared_ptr<model::IModel>& model,
                                 const std::vector<std::shared_ptr<tensor_manager::ITensor>>& tensors,
                                 std::shared_ptr<device_manager::IDevice> on_device, bool on_unload);

 protected:
  std::mutex mutex;
  FlowState state = FLOW_ACTIVE;
  // Written by the threads that drive the flow while abort may run on another.
  std::atomic<zt_status_code> status{ZT_SUCCESS};
  status_code_fields result{0, 0, 1, 0};
  std::shared_ptr<IFlow> parent;
  std::shared_ptr<FlowList> subflows;
  std::shared_ptr<device_manager::IDevice> device;
  std::shared_ptr<proxy_req> req;
  Payload payload;
  std::shared_ptr<client_manager::IConnectedClient> client;
  std::string instance_name;
  uint64_t id;
  int32_t work_type;
};

}  // namespace tvx::wox::proxy::flows
