#pragma once
// Removes one model from one device for an unload flow: drains the device's
// inference pipeline with a barrier, then, on the device's model-flow task,
// has the firmware drop the model and only after its positive answer frees
// the section tensors, the context slot, the buffer sets and the binding.
// A firmware that refuses or does not answer leaves everything in place.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "flows/BaseFlow.hpp"
#include "flows/IFlowFactory.hpp"
#include "flows/ModelLoadSettings.hpp"
#include "flows/ModelUnloadBarrierFlow.hpp"

namespace tvx::wox::proxy::tensor_manager {
class ITensorManager;
}

namespace tvx::wox::proxy::flows {

struct ModelUnloadSettings {
  // How long a parent waits for one sub-flow.
  std::chrono::milliseconds subflow_wait{50000};
  // How long a sub-flow waits for its device to drain.
  std::chrono::milliseconds barrier_bound = ModelUnloadBarrierFlow::kDefaultBound;
  // Read a CNN model's sections back before they are freed.
  bool check_integrity = model_load_settings().cnn_model_integrity_check_in_unload_flow;
};

class ModelUnloadSubFlow : public UnloadFlowBase, public std::enable_shared_from_this<ModelUnloadSubFlow> {
 public:
  using TensorList = std::vector<std::shared_ptr<tensor_manager::ITensor>>;

  ModelUnloadSubFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                     std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                     uint64_t id, std::shared_ptr<device_manager::IDevice> device,
                     std::shared_ptr<model::IModel> model, IFlowFactory* flow_factory,
                     ModelUnloadSettings settings = {});

  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code init() override;
  uint32_t get_cycles() override { return 0; }

  // 0 when the last wait saw the sub-flow finished, 1 when it timed out.
  uint8_t get_wait_result() const { return wait_result.load(); }
  std::shared_ptr<model::IModel> get_model() const { return model; }

 private:
  void fail(zt_status_code code);
  // The device aborted the unload with the rest of its work.
  void end_aborted();
  zt_status_code drain_device();
  bool free_bin_tensors();
  // Marks the model's binding on the device as going (or no longer).
  void mark_going(bool going);

  std::shared_ptr<model::IModel> model;
  std::shared_ptr<tensor_manager::ITensorManager> tensor_manager;
  std::shared_ptr<TensorList> bin_tensors;
  std::promise<FlowState> promise;
  std::shared_future<FlowState> future;
  std::atomic<uint8_t> wait_result{0};
  IFlowFactory* flow_factory;
  ModelUnloadSettings settings;
  // A sub-flow that its parent counted as timed out never frees anything
  // later; one whose begin has started is waited for.
  std::mutex verdict_mutex;
  bool begun = false;
  bool timed_out = false;
};

}  // namespace tvx::wox::proxy::flows
