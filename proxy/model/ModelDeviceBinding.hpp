#pragma once
// One model placed on one device: its section tensors in device memory, its
// context record and slot, and the LLM settings last sent for it. Kept by the
// device per model id.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "device_manager/IDevice.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/ModelContext.hpp"
#include "protocol/proxy_proto.hpp"
#include "tensor_manager/ITensorManager.hpp"

namespace tvx::wox::proxy::model {

class ModelDeviceBinding {
 public:
  using TensorPtr = std::shared_ptr<tensor_manager::ITensor>;
  using TensorList = std::vector<TensorPtr>;

  ModelDeviceBinding(std::shared_ptr<IModel> model, std::shared_ptr<tensor_manager::ITensorManager> tensor_manager,
                     std::shared_ptr<device_manager::IDevice> device, std::shared_ptr<TensorList> bin_tensors,
                     std::shared_ptr<model_context> context, uint64_t cp_idx);
  ~ModelDeviceBinding();
  ModelDeviceBinding(const ModelDeviceBinding&) = delete;
  ModelDeviceBinding& operator=(const ModelDeviceBinding&) = delete;

  std::shared_ptr<IModel> get_model() const { return model_; }
  // One tensor per section, in section order.
  std::shared_ptr<TensorList> get_bin_tensors() const { return bin_tensors_; }
  std::shared_ptr<model_context> get_model_context() const { return context_; }
  uint64_t get_cp_idx() const { return cp_idx_; }

  // Set by an unload before it drains the device: an inference that leases
  // a set afterwards must not send the model's slot to the firmware. A
  // refused unload clears it again.
  void set_going(bool going) { going_.store(going); }
  bool is_going() const { return going_.load(); }
  // Set by the clean-up of a failed load when the firmware would not let go
  // of the model: slot, memory and buffer sets stay reserved under a model
  // record no client holds. Read and cleared by the next load of the model on
  // this device (its sub-flow, on the device's task), which unloads it again
  // and places anew, or takes it over whole; gone with the binding.
  void set_kept_for_nobody(bool kept) { kept_for_nobody_.store(kept); }
  bool kept_for_nobody() const { return kept_for_nobody_.load(); }
  // Set when one of the model's inferences is proven to have held the
  // device past the inference time-out by itself, with other requests held
  // back behind it: the model's later inferences there are refused, so that
  // it cannot take the device from every other client again. Shared by every
  // client that holds the model on this device; set by the waiter task of
  // the device, read by inferences as they start, cleared by a load of the
  // model that finds it placed here (that load answers 0, so its model must
  // infer) and gone with the binding when the model is unloaded. True when
  // this call set it, so that its holders are told once.
  bool set_held_past_bound();
  void clear_held_past_bound();
  bool held_past_bound() const { return held_past_bound_.load(); }
  // Whether any binding of the process is marked so: while none is, an
  // inference need not look its model's bindings up to learn it.
  static bool any_held_past_bound() { return held_past_bound_count_.load(std::memory_order_relaxed) != 0; }

  // Leases a buffer set of the model from the device's tensor manager.
  std::optional<std::shared_ptr<tensor_manager::IOSBufferEnvelope>> get_ios_buffer();

  // Moves bytes between host memory and the set's input or output tensor
  // through the device: its status, or 541 / 542 without a device, set or tensor.
  uint32_t write_input(const std::shared_ptr<tensor_manager::IIOSBuffer>& set,
                       std::shared_ptr<std::vector<uint8_t>> source);
  uint32_t read_output(const std::shared_ptr<tensor_manager::IIOSBuffer>& set, uint8_t* destination);

  // An update may replace the settings while inferences read them.
  void set_llm_params(std::shared_ptr<const zt_llm_cfg_upd_req_t> params);
  // 0 with the whole record copied out; 247 and the destination untouched
  // while no update has stored one.
  uint32_t get_llm_params(zt_llm_cfg_upd_req_t& destination);
  // Whether the flag of the stored settings is set; false without settings.
  bool get_llm_cfg_token_post_on_mcp();
  bool get_llm_cfg_token_pre_on_mcp();
  bool get_llm_cfg_prompt_post_on_mcp();
  bool get_llm_cfg_prompt_pre_on_mcp();

 private:
  // The stored settings, warning when there are none.
  std::shared_ptr<const zt_llm_cfg_upd_req_t> params_for_flag();

  std::shared_ptr<IModel> model_;
  std::shared_ptr<device_manager::IDevice> device_;
  std::shared_ptr<TensorList> bin_tensors_;
  std::shared_ptr<tensor_manager::ITensorManager> tensor_manager_;
  std::shared_ptr<model_context> context_;
  uint64_t cp_idx_;
  std::atomic<bool> going_{false};
  std::atomic<bool> kept_for_nobody_{false};
  std::atomic<bool> held_past_bound_{false};
  // Marked bindings of the process: raised and lowered with the mark, under
  // no lock (an inference that reads it stale looks the binding up once more
  // or once less, and the binding's own mark decides).
  static inline std::atomic<uint32_t> held_past_bound_count_{0};
  std::atomic<std::shared_ptr<const zt_llm_cfg_upd_req_t>> llm_cfg_params_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

}  // namespace tvx::wox::proxy::model
