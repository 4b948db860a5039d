/*
 * Answers the device interface with canned results. The id and the name come from the constructor
 * argument, the state changes through its setter or directly, and io and info are handed out just
 * as the test assigned them. Nothing else carries over from one call to the next: submitted work,
 * load changes, bindings and register writes are accepted or refused without being recorded.
 */
#pragma once
// A device with an id and nothing behind it, for tests that override only
// what they look at. Every operation answers a neutral value: success for the
// life-cycle and the request path, empty results for lookups, a refusal for
// what would need a chip or a model. The state (ACTIVE at first) is kept as
// set, and the backend and device information are what the test put in.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_manager/IDevice.hpp"

namespace zel::testing {

class StubDevice : public tvx::wox::proxy::device_manager::IDevice {
 public:
  using ZelIOPtr = tvx::wox::proxy::device_manager::ZelIOPtr;
  using TensorPtr = tvx::wox::proxy::device_manager::TensorPtr;
  using TensorList = tvx::wox::proxy::device_manager::TensorList;
  using BindingPtr = tvx::wox::proxy::device_manager::BindingPtr;
  using BindingList = tvx::wox::proxy::device_manager::BindingList;
  using HifHandlePtr = tvx::wox::proxy::device_manager::HifHandlePtr;

  explicit StubDevice(uint64_t id = 0) : id_(id) {}

  // IWorker
  std::string get_instance_name() override { return get_name(); }
  ENDPOINT_STATE get_device_state() override { return state.load(); }
  ENDPOINT_STATE get_device_thermal_state() override { return ENDPOINT_STATE_ACTIVE; }
  // Takes over any state without checking the transition. The atomic store lets another thread
  // read the state while the test changes it.
  int32_t set_device_state(ENDPOINT_STATE new_state) override {
    state.store(new_state);
    return 0;
  }
  // Stays at 0.0 whatever add_to_active_load and remove_from_active_load were given, since those
  // only return 0.
  tvx::wox::proxy::lb::ActiveLoad get_current_active_load() override { return {0.0, false}; }
  uint64_t get_inference_count() override { return 0; }

  // IDevice
  uint64_t get_extra_counter() override { return 0; }
  // Id 7 gives "device_7". get_instance_name calls this virtual method, so overriding it changes
  // both names.
  std::string get_name() override { return "device_" + std::to_string(id_); }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }
  // The item is dropped here, neither run nor completed, so a test that waits for its result must
  // override this.
  zt_status_code submit(std::shared_ptr<tvx::wox::proxy::lb::IWorkItem>) override { return ZT_SUCCESS; }
  zt_status_code reg_read(uint64_t, uint32_t& value) override {
    // Set so that the caller does not go on with an uninitialised variable; a loop waiting for a
    // nonzero register needs an override to end.
    value = 0;
    return ZT_SUCCESS;
  }
  zt_status_code reg_write(uint64_t, uint32_t) override { return ZT_SUCCESS; }
  // Leaves the buffer as the caller filled it; a test that looks at the data has to override this
  // or preset the buffer. The same goes for read_from_tensor.
  zt_status_code buf_read(uint64_t, uint8_t*, uint64_t) override { return ZT_SUCCESS; }
  zt_status_code buf_write(uint64_t, const uint8_t*, uint64_t) override { return ZT_SUCCESS; }
  bool is_device_busy() override { return false; }
  std::string format_card_name(uint32_t) override { return {}; }
  std::string format_slot_name(uint32_t) override { return {}; }
  uint64_t get_id() override { return id_; }
  uint32_t get_core_clk() override { return 0; }
  size_t get_loaded_model_count() override { return 0; }
  // A new empty list on each call: callers can iterate without a null check, and what they add to
  // it is gone at the next call.
  std::shared_ptr<BindingList> get_all_loaded_models() override { return std::make_shared<BindingList>(); }
  std::shared_ptr<tvx::wox::proxy::device_manager::IDramMemoryStats> get_dram_memory_stats() override {
    return nullptr;
  }
  ZelIOPtr get_zel_io() override { return io; }
  int32_t add_to_active_load(double) override { return 0; }
  int32_t remove_from_active_load(double) override { return 0; }
  zt_status_code write_to_tensor(TensorPtr, std::shared_ptr<std::vector<uint8_t>>, ZelIOPtr) override {
    return ZT_SUCCESS;
  }
  zt_status_code write_model_bin_to_tensor(TensorPtr, std::shared_ptr<tvx::wox::proxy::model::IModelBin>,
                                           ZelIOPtr) override {
    return ZT_SUCCESS;
  }
  zt_status_code sbp_get_thermal_thres(ZelIOPtr,
                                       tvx::wox::proxy::device_manager::sbp_thermal_thresholds&) override {
    return ZT_SUCCESS;
  }
  zt_status_code sbp_set_thermal_thres(ZelIOPtr,
                                       const tvx::wox::proxy::device_manager::sbp_thermal_thresholds&) override {
    return ZT_SUCCESS;
  }
  zt_status_code write_rebased_llm_params(uint64_t, std::shared_ptr<tvx::wox::proxy::model::model_context>,
                                          ZelIOPtr) override {
    return ZT_SUCCESS;
  }
  zt_status_code read_from_tensor(TensorPtr, uint8_t*, ZelIOPtr) override { return ZT_SUCCESS; }
  std::shared_ptr<tvx::wox::proxy::tensor_manager::ITensorManager> get_tensor_manager() override { return nullptr; }
  uint32_t next_context_index() override { return 0; }
  void set_reserved_value(uint32_t) override {}
  std::optional<BindingPtr> get_model_device_bind_by_id(uint32_t) override { return std::nullopt; }
  bool insert_in_model_device_bind_map(uint32_t, BindingPtr) override { return false; }
  bool remove_from_model_device_bind_map(uint32_t) override { return false; }
  zt_status_code prepare_and_write_inference_context(std::shared_ptr<tvx::wox::proxy::tensor_manager::IIOSBuffer>,
                                                     const uint8_t*, uint64_t, uint32_t& context_index) override {
    context_index = 0;
    return ZT_SUCCESS;
  }
  std::shared_ptr<tvx::wox::zeldevice::dev_info> get_device_info() override { return info; }
  uint32_t get_device_temp() override { return 0; }
  uint32_t get_device_volt() override { return 0; }
  uint64_t get_device_id() override { return id_; }
  uint32_t get_soft_reset_count() override { return 0; }
  std::optional<uint8_t> get_new_cp_idx() override { return std::nullopt; }
  bool free_cp_idx(uint64_t) override { return false; }
  zt_status_code prepare_and_write_model_context(std::shared_ptr<tvx::wox::proxy::model::model_context>, uint64_t,
                                                 std::shared_ptr<tvx::wox::proxy::model::IModel>,
                                                 std::shared_ptr<TensorList>, ZelIOPtr) override {
    // Writing the model binary succeeds but its context is refused, so code that loads a model
    // through this call takes its failure path unless a test overrides it.
    return ZT_MODEL_LOAD_FAILURE;
  }
  // Succeeds although get_tensor_manager still returns null afterwards; code that goes on to use
  // the manager needs that getter overridden.
  zt_status_code initialize_tensor_manager() override { return ZT_SUCCESS; }
  uint32_t get_device_type() override { return 1; }
  zt_status_code reload_models(ZelIOPtr) override { return ZT_SUCCESS; }
  zt_status_code update_llm_config(uint64_t, const zt_llm_cfg_upd_req_t&, ZelIOPtr) override { return ZT_SUCCESS; }
  zt_status_code read_hif_rsp(ZelIOPtr, uint32_t, bool, tvx::wox::zeldevice::hif_rsp_t&) override {
    // The response is not filled in, and the error tells the caller so. write_hif_req does accept
    // requests, so a request followed by a read of its response ends here.
    return ZT_HIF_POP_FAILED;
  }
  zt_status_code write_hif_req(ZelIOPtr, uint32_t, const tvx::wox::zeldevice::hif_req_t&, uint32_t,
                               uint32_t) override {
    return ZT_SUCCESS;
  }
  zt_status_code push_hif_req_async(HifHandlePtr) override { return ZT_SUCCESS; }
  zt_status_code push_hif_req_sync(HifHandlePtr, int64_t) override { return ZT_SUCCESS; }
  // Returns at once, without using the time-out or touching the handle, so the handle holds only
  // what the caller put there.
  zt_status_code wait_for_hif_resp(HifHandlePtr, int64_t) override { return ZT_SUCCESS; }
  int32_t abort_flows() override { return 0; }
  int32_t abort_all_flows() override { return 0; }
  zt_status_code debug_info(const std::string&) override { return ZT_SUCCESS; }
  zt_status_code boot_rwcp() override { return ZT_SUCCESS; }
  zt_status_code ping_mcp(ZelIOPtr, bool) override { return ZT_SUCCESS; }

  // What the test sets.
  std::atomic<ENDPOINT_STATE> state{ENDPOINT_STATE_ACTIVE};
  // Unlike state, io and info have no atomic access: assign them before other threads use the
  // stub.
  ZelIOPtr io;
  std::shared_ptr<tvx::wox::zeldevice::dev_info> info;

 private:
  uint64_t id_;
};

}  // namespace zel::testing
