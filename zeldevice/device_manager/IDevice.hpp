#pragma once
// One accelerator endpoint as the proxy's components see it. The load
// balancer's view (IWorker) is its base. Slots keep their order; new ones go
// at the end.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/proxy_enums.hpp"
#include "common/zt_status_code.h"
#include "hif/HifRecords.hpp"
#include "lb/IWorker.hpp"

struct zt_llm_cfg_upd_req_t;

namespace tvx::wox::zeldevice {
class IZelIO;
struct dev_info;
}  // namespace tvx::wox::zeldevice

namespace tvx::wox::proxy::lb {
class IWorkItem;
}

namespace tvx::wox::proxy::hif_handle {
class HifHandle;
}

namespace tvx::wox::proxy::tensor_manager {
class ITensor;
class ITensorManager;
class IIOSBuffer;
}  // namespace tvx::wox::proxy::tensor_manager

namespace tvx::wox::proxy::model {
class IModel;
class IModelBin;
class ModelDeviceBinding;
struct model_context;
}  // namespace tvx::wox::proxy::model

namespace tvx::wox::proxy::device_manager {

class IDramMemoryStats;

// The SBP's thermal threshold record, as it lies in device memory (72 bytes).
// The eight fields from temp_half_prd to neg_half_prd_ret are PVT codes.
// The chip's core, SBP, NNP and DDR clocks in MHz.
struct EndpointClocks {
  uint32_t core = 0;
  uint32_t sbp = 0;
  uint32_t nnp = 0;
  uint32_t ddr = 0;
};

struct sbp_thermal_thresholds {
  uint32_t skip_pvt = 0;
  uint32_t avg_en = 0;
  uint32_t num_avg_samples = 0;
  uint32_t therm_throt_en = 0;
  uint32_t temp_half_prd = 0;
  uint32_t temp_fail_safe = 0;
  uint32_t temp_full_prd_ret = 0;
  uint32_t temp_half_prd_ret = 0;
  uint32_t neg_half_prd = 0;
  uint32_t neg_bypass_prd = 0;
  uint32_t neg_full_prd_ret = 0;
  uint32_t neg_half_prd_ret = 0;
  uint32_t neg_half_en = 0;
  uint32_t neg_bypass_en = 0;
  uint32_t fake_pvt = 0;
  uint32_t no_recov = 0;
  uint32_t volt_per_upd = 0;
  uint32_t reserved = 0;
};
static_assert(sizeof(sbp_thermal_thresholds) == 72);

using TensorPtr = std::shared_ptr<tensor_manager::ITensor>;
using TensorList = std::vector<TensorPtr>;
using BindingPtr = std::shared_ptr<model::ModelDeviceBinding>;
using BindingList = std::vector<BindingPtr>;
using ZelIOPtr = std::shared_ptr<zeldevice::IZelIO>;
using HifHandlePtr = std::shared_ptr<hif_handle::HifHandle>;

class IDevice : public lb::IWorker {
 public:
  // Implementations stop the device (exit) before they release anything.
  ~IDevice() override = default;
  virtual uint64_t get_extra_counter() = 0;
  virtual std::string get_name() = 0;
  // Brings the chip up; 0 when it is ready for work.
  virtual zt_status_code init() = 0;
  // Starts the device's tasks.
  virtual zt_status_code run() = 0;
  // Stops the tasks and the backend; always 0.
  virtual zt_status_code exit() = 0;
  // Queues a flow by its work type; 203 for a type no queue takes.
  virtual zt_status_code submit(std::shared_ptr<lb::IWorkItem> item) = 0;

  // Register and memory access, refused (504) while the device is not
  // configured.
  virtual zt_status_code reg_read(uint64_t addr, uint32_t& value) = 0;
  virtual zt_status_code reg_write(uint64_t addr, uint32_t value) = 0;
  virtual zt_status_code buf_read(uint64_t addr, uint8_t* destination, uint64_t size) = 0;
  virtual zt_status_code buf_write(uint64_t addr, const uint8_t* source, uint64_t size) = 0;

  // True while requests are outstanding.
  virtual bool is_device_busy() = 0;
  // "ZEL-<n> " from the top byte of a chip id.
  virtual std::string format_card_name(uint32_t value) = 0;
  // "<letter><two digits> " from a slot word.
  virtual std::string format_slot_name(uint32_t value) = 0;
  // The endpoint id: the device's bit number in an endpoint mask.
  virtual uint64_t get_id() = 0;
  virtual uint32_t get_core_clk() = 0;
  virtual size_t get_loaded_model_count() = 0;
  virtual std::shared_ptr<BindingList> get_all_loaded_models() = 0;
  virtual std::shared_ptr<IDramMemoryStats> get_dram_memory_stats() = 0;
  virtual ZelIOPtr get_zel_io() = 0;
  // Clocks change with the chip's power state only: a device may keep what
  // `read` gave until its power state changes. This one reads every time.
  virtual EndpointClocks get_endpoint_clocks(const std::function<EndpointClocks()>& read) { return read(); }
  // Inference load: both return 0.
  virtual int32_t add_to_active_load(double latency) = 0;
  virtual int32_t remove_from_active_load(double latency) = 0;

  // Tensors: an `io` given is used directly, unguarded; otherwise the
  // guarded access above.
  virtual zt_status_code write_to_tensor(TensorPtr tensor, std::shared_ptr<std::vector<uint8_t>> buffer,
                                         ZelIOPtr io) = 0;
  virtual zt_status_code write_model_bin_to_tensor(TensorPtr tensor, std::shared_ptr<model::IModelBin> bin,
                                                   ZelIOPtr io) = 0;
  virtual zt_status_code sbp_get_thermal_thres(ZelIOPtr io, sbp_thermal_thresholds& record) = 0;
  virtual zt_status_code sbp_set_thermal_thres(ZelIOPtr io, const sbp_thermal_thresholds& record) = 0;
  // Writes the first 77100 bytes of `params` (the rebased LLM header).
  virtual zt_status_code write_rebased_llm_params(uint64_t addr, std::shared_ptr<model::model_context> params,
                                                  ZelIOPtr io) = 0;
  virtual zt_status_code read_from_tensor(TensorPtr tensor, uint8_t* destination, ZelIOPtr io) = 0;
  // Empty (and an error line) before initialize_tensor_manager.
  virtual std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() = 0;
  // 0, 1, ... 1023, 0, ...
  virtual uint32_t next_context_index() = 0;
  virtual void set_reserved_value(uint32_t value) = 0;

  // Model bindings by model id.
  virtual std::optional<BindingPtr> get_model_device_bind_by_id(uint32_t model_id) = 0;
  virtual bool insert_in_model_device_bind_map(uint32_t model_id, BindingPtr binding) = 0;
  virtual bool remove_from_model_device_bind_map(uint32_t model_id) = 0;
  // `unused` is ignored; the context slot taken is stored in `context_index`.
  virtual zt_status_code prepare_and_write_inference_context(std::shared_ptr<tensor_manager::IIOSBuffer> buffers,
                                                             const uint8_t* input, uint64_t unused,
                                                             uint32_t& context_index) = 0;
  virtual std::shared_ptr<zeldevice::dev_info> get_device_info() = 0;
  virtual uint32_t get_device_temp() = 0;
  virtual uint32_t get_device_volt() = 0;
  // The same id as get_id, without a log line.
  virtual uint64_t get_device_id() = 0;
  virtual uint32_t get_soft_reset_count() = 0;

  // Command-processor slots 0..127, handed out first in, first out.
  virtual std::optional<uint8_t> get_new_cp_idx() = 0;
  virtual bool free_cp_idx(uint64_t cp_idx) = 0;
  // Writes the model's context record and sends its load request.
  virtual zt_status_code prepare_and_write_model_context(std::shared_ptr<model::model_context> context,
                                                         uint64_t cp_idx, std::shared_ptr<model::IModel> model,
                                                         std::shared_ptr<TensorList> bin_tensors, ZelIOPtr io) = 0;
  virtual zt_status_code initialize_tensor_manager() = 0;
  virtual uint32_t get_device_type() = 0;
  // Writes every bound model back after a re-initialisation.
  virtual zt_status_code reload_models(ZelIOPtr io) = 0;
  virtual zt_status_code update_llm_config(uint64_t cp_idx, const zt_llm_cfg_upd_req_t& config, ZelIOPtr io) = 0;

  // The request path. Direct requests: write_hif_req, then the sender reads
  // its answer with read_hif_rsp. Handle requests: push, then wait.
  virtual zt_status_code read_hif_rsp(ZelIOPtr io, uint32_t qid, bool non_blocking, zeldevice::hif_rsp_t& rsp) = 0;
  // `offset` and `size` (0 and 128 by every caller) are ignored.
  virtual zt_status_code write_hif_req(ZelIOPtr io, uint32_t qid, const zeldevice::hif_req_t& req, uint32_t offset,
                                       uint32_t size) = 0;
  virtual zt_status_code push_hif_req_async(HifHandlePtr handle) = 0;
  virtual zt_status_code push_hif_req_sync(HifHandlePtr handle, int64_t timeout_us) = 0;
  virtual zt_status_code wait_for_hif_resp(HifHandlePtr handle, int64_t timeout_us) = 0;
  // Completes every outstanding request as aborted; 0.
  virtual int32_t abort_flows() = 0;
  // Aborts every flow queued on the device's infer, wait and model queues.
  virtual int32_t abort_all_flows() = 0;
  // Writes the queue-engine dump file named after `tag`.
  virtual zt_status_code debug_info(const std::string& tag) = 0;
  virtual zt_status_code boot_rwcp() = 0;
  virtual zt_status_code ping_mcp(ZelIOPtr io, bool wait_for_reply) = 0;
  // What a request's time-out says of the chip; command ids grow in the
  // order requests are made. A device that keeps no account of its answers
  // proves nothing: a wait is never its request's own time, and no request
  // holds it.
  // Answers matched to their requests so far (late ones included).
  virtual uint64_t answers_matched() { return 0; }
  // Whether a request made before the one of `cmd_id` still waits for its
  // answer: one whose waiter gave up counts until a request made after it
  // has been answered.
  virtual bool answer_due_before(uint32_t) { return true; }
  // Whether the request of `cmd_id` holds the chip: a request made after it
  // has waited at least `waited` for its answer and none made after it has
  // been answered. A chip that answers later requests was not held; that
  // answer only came late.
  virtual bool holds_back_later_requests(uint32_t, std::chrono::microseconds) { return false; }
};

}  // namespace tvx::wox::proxy::device_manager
