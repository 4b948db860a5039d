#pragma once
// Places one CNN model on one device for a model load flow: section tensors,
// the sections written (and read back), buffer sets, a context slot, the
// model context and the firmware's model-load request, and finally the
// binding on the device. Whatever a failed placement took is given back,
// the firmware's copy of the model first.
#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "flows/BaseFlow.hpp"
#include "flows/IFlowFactory.hpp"
#include "flows/ModelLoadSettings.hpp"

namespace tvx::wox::proxy::device_manager {
class IDeviceManager;
}
namespace tvx::wox::proxy::tensor_manager {
class ITensorManager;
}
namespace tvx::wox::proxy::model {
struct model_context;
}

namespace tvx::wox::proxy::flows {

class ModelLoadSubFlow : public BaseFlow, public std::enable_shared_from_this<ModelLoadSubFlow> {
 public:
  using TensorList = std::vector<std::shared_ptr<tensor_manager::ITensor>>;
  static constexpr uint64_t kNoCpIdx = 0xffff;

  ModelLoadSubFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                   std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                   uint64_t id, std::shared_ptr<device_manager::IDevice> device, std::shared_ptr<model::IModel> model,
                   std::shared_ptr<device_manager::IDeviceManager> device_manager,
                   ModelLoadSettings settings = model_load_settings(), int32_t work_type = MODEL_LOAD_SUB_FLOW);

  zt_status_code run() override;
  zt_status_code begin() override;
  status_code_fields wait_for_result() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code abort() override;
  zt_status_code init() override;
  uint32_t get_cycles() override { return 0; }

  // Whether finish has completed: only then is everything the sub-flow took
  // either bound on the device or given back.
  bool has_finished();
  // For a parent whose load failed or was aborted: what this sub-flow placed
  // is taken back. A sub-flow that has chosen its outcome is waited for and
  // undoes its placement here; one that has not ends as aborted and gives
  // back whatever it takes in its own finish (a begin not yet started places
  // nothing).
  void give_back();
  uint64_t get_cp_idx() const { return cp_idx; }
  uint8_t get_wait_result() const { return wait_result.load(); }
  std::shared_ptr<model::IModel> get_model() const { return model; }

 protected:
  // The tensor size asked for a section of `bin_size` bytes.
  virtual uint64_t bin_tensor_size(uint64_t bin_size) { return bin_size; }
  bool allocate_bin_tensors();
  // A present section of size 0 is refused unless `write_empty`.
  bool write_bins(bool write_empty = false);
  // The last steps of a placement: a context slot, the context written and
  // announced to the firmware, the binding on the device. The status.
  zt_status_code announce_and_bind(std::shared_ptr<model::model_context> context);
  void free_bin_tensors();
  void fail(zt_status_code code, status_code_fields fields);
  void clean_up();
  // Whether the model is placed on the device already (or this placement
  // failed while it looked): begin then places nothing. A placement a failed
  // load kept for nobody is unloaded again and placed anew, or taken over
  // whole when the firmware still keeps it and this load brought its record.
  bool placed_already(uint32_t crc);

  uint64_t cp_idx = kNoCpIdx;
  uint32_t model_id = 0;
  std::shared_ptr<model::IModel> model;
  std::shared_ptr<TensorList> bin_tensors;
  std::shared_ptr<device_manager::IDeviceManager> device_manager;
  std::shared_ptr<tensor_manager::ITensorManager> tensor_manager;
  std::promise<FlowState> promise;
  std::shared_future<FlowState> future;
  std::atomic<uint8_t> wait_result{0};
  ModelLoadSettings settings;

  // What this sub-flow took, so that a failure gives back exactly that.
  bool ios_allocated = false;
  bool firmware_accepted = false;
  bool bound_here = false;
  // A placement kept for nobody that this sub-flow took over whole: a
  // failure gives it back to nobody again.
  bool adopted = false;
  // Serialises finish's verdict with the parent's time-out: a sub-flow
  // counted as timed out never ends as a success, and one that has chosen
  // its verdict is waited for.
  std::mutex verdict_mutex;
  bool verdict_taken = false;
  bool timed_out = false;
  // Set by give_back before the verdict: the parent will never record the
  // placement, so finish ends the sub-flow as aborted and cleans up.
  bool given_up = false;
  // Set by finish when the placement stands; read by give_back once the
  // promise is set, and cleared when it has been taken back.
  bool kept = false;
  std::atomic<bool> finished{false};
};

}  // namespace tvx::wox::proxy::flows
