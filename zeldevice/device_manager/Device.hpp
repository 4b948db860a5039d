#pragma once
// The proxy's object for one endpoint: five flow queues with their tasks, the
// host-interface request path with its response task, the command slots and
// the model bindings. Created and held through shared pointers.
//
// The sources: Device.cpp (queues, tasks, submission, the request path, exit),
// DeviceMemory.cpp (memory access, tensors, model contexts, managers),
// DeviceBringUp.cpp (bring-up steps, soft reset, reload), DeviceFirmware.cpp
// (images and processor boot), DeviceControl.cpp (firmware control commands).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "concurrent/Map.hpp"
#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"
#include "device_manager/IDevice.hpp"
#include "io/ZelioBridge.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::conf_mgmnt::proxy {
struct Proxy;
}

namespace tvx::wox::proxy::flows {
class IFlow;
}

namespace tvx::wox::proxy::memory_manager {
class IMemoryManager;
}

namespace tvx::wox::proxy::FwLiveLog {
class FwLiveLogger;
}

namespace tvx::wox::proxy::device_manager {

class EventFDWrapper;

// The MCP's throttle settings as MCP_INFER_GET_THROT reports them.
struct mcp_throttle_record {
  uint32_t status = 0;
  uint32_t enable = 0;
  uint32_t delay = 0;
  uint32_t temp = 0;  // the last four are PVT codes
  uint32_t temp_ret = 0;
  uint32_t temp_low = 0;
  uint32_t temp_low_ret = 0;
};

// Fixed values of the device.
inline constexpr uint32_t kCpIdxCount = 128;
inline constexpr uint32_t kContextSlots = 1024;
inline constexpr int64_t kHifWaitTimeoutUs = 60000000;  // model loads and LLM updates
inline constexpr uint64_t kBootStatusReg = 0x10006088;
inline constexpr uint64_t kFirmwareVersionReg = 0x10006090;
inline constexpr uint64_t kScratchReg = 0x10005114;
inline constexpr uint64_t kInterruptControlReg = 0x1000737C;
inline constexpr uint32_t kInterruptArm = 0x10000000;    // set once when a response task starts
inline constexpr uint32_t kInterruptRearm = 0x20000000;  // set after each drain
inline constexpr uint32_t kHifHostInterrupt = 29;
inline constexpr uint32_t kUsbHifInterruptWord = 0xa2015c5c;
inline constexpr uint64_t kHifRequestPortBase = 0x10000000;
inline constexpr uint64_t kHifResponsePortBase = 0x10000400;

class Device : public IDevice, public std::enable_shared_from_this<Device> {
 public:
  // The step of init under way, for a bring-up that overruns its bound.
  const char* current_bring_up_step() const { return bring_up_step.load(); }

  using FlowPtr = std::shared_ptr<flows::IFlow>;
  using FlowQueue = concurrent::Queue<FlowPtr>;
  using DeviceTask = concurrent::Task<std::shared_ptr<Device>>;
  using TaskPtr = std::shared_ptr<DeviceTask>;
  using HandleMap = concurrent::Map<uint32_t, HifHandlePtr>;
  using BindMap = concurrent::Map<uint32_t, BindingPtr>;

  Device(std::string name, uint64_t id, ZelIOPtr io, bool exit_on_interface_error,
         bool interrupt_based_response_reading, uint64_t attempt_count);
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device() override;

  // IWorker
  std::string get_instance_name() override;
  ENDPOINT_STATE get_device_state() override;
  ENDPOINT_STATE get_device_thermal_state() override;
  EndpointClocks get_endpoint_clocks(const std::function<EndpointClocks()>& read) override;
  // The kept state, read again from the chip once it is older than
  // kThermalRefreshNs: a chip that turns fail-safe is soon left out, without a
  // register read on every inference.
  ENDPOINT_STATE get_known_thermal_state() override;
  int32_t set_device_state(ENDPOINT_STATE state) override;
  lb::ActiveLoad get_current_active_load() override;
  uint64_t get_inference_count() override;

  // IDevice, in its order
  uint64_t get_extra_counter() override;
  std::string get_name() override;
  zt_status_code init() override;
  zt_status_code run() override;
  zt_status_code exit() override;
  zt_status_code submit(std::shared_ptr<lb::IWorkItem> item) override;
  zt_status_code reg_read(uint64_t addr, uint32_t& value) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value) override;
  zt_status_code buf_read(uint64_t addr, uint8_t* destination, uint64_t size) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* source, uint64_t size) override;
  bool is_device_busy() override;
  std::string format_card_name(uint32_t value) override;
  std::string format_slot_name(uint32_t value) override;
  uint64_t get_id() override;
  uint32_t get_core_clk() override;
  size_t get_loaded_model_count() override;
  std::shared_ptr<BindingList> get_all_loaded_models() override;
  std::shared_ptr<IDramMemoryStats> get_dram_memory_stats() override;
  ZelIOPtr get_zel_io() override;
  int32_t add_to_active_load(double latency) override;
  int32_t remove_from_active_load(double latency) override;
  zt_status_code write_to_tensor(TensorPtr tensor, std::shared_ptr<std::vector<uint8_t>> buffer,
                                 ZelIOPtr io) override;
  zt_status_code write_model_bin_to_tensor(TensorPtr tensor, std::shared_ptr<model::IModelBin> bin,
                                           ZelIOPtr io) override;
  zt_status_code sbp_get_thermal_thres(ZelIOPtr io, sbp_thermal_thresholds& record) override;
  zt_status_code sbp_set_thermal_thres(ZelIOPtr io, const sbp_thermal_thresholds& record) override;
  zt_status_code write_rebased_llm_params(uint64_t addr, std::shared_ptr<model::model_context> params,
                                          ZelIOPtr io) override;
  zt_status_code read_from_tensor(TensorPtr tensor, uint8_t* destination, ZelIOPtr io) override;
  std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() override;
  uint32_t next_context_index() override;
  void set_reserved_value(uint32_t value) override;
  std::optional<BindingPtr> get_model_device_bind_by_id(uint32_t model_id) override;
  bool insert_in_model_device_bind_map(uint32_t model_id, BindingPtr binding) override;
  bool remove_from_model_device_bind_map(uint32_t model_id) override;
  zt_status_code prepare_and_write_inference_context(std::shared_ptr<tensor_manager::IIOSBuffer> buffers,
                                                     const uint8_t* input, uint64_t unused,
                                                     uint32_t& context_index) override;
  std::shared_ptr<zeldevice::dev_info> get_device_info() override;
  uint32_t get_device_temp() override;
  uint32_t get_device_volt() override;
  uint64_t get_device_id() override;
  uint32_t get_soft_reset_count() override;
  std::optional<uint8_t> get_new_cp_idx() override;
  bool free_cp_idx(uint64_t cp_idx) override;
  zt_status_code prepare_and_write_model_context(std::shared_ptr<model::model_context> context, uint64_t cp_idx,
                                                 std::shared_ptr<model::IModel> model,
                                                 std::shared_ptr<TensorList> bin_tensors, ZelIOPtr io) override;
  zt_status_code initialize_tensor_manager() override;
  uint32_t get_device_type() override;
  zt_status_code reload_models(ZelIOPtr io) override;
  zt_status_code update_llm_config(uint64_t cp_idx, const zt_llm_cfg_upd_req_t& config, ZelIOPtr io) override;
  zt_status_code read_hif_rsp(ZelIOPtr io, uint32_t qid, bool non_blocking, zeldevice::hif_rsp_t& rsp) override;
  zt_status_code write_hif_req(ZelIOPtr io, uint32_t qid, const zeldevice::hif_req_t& req, uint32_t offset,
                               uint32_t size) override;
  zt_status_code push_hif_req_async(HifHandlePtr handle) override;
  zt_status_code push_hif_req_sync(HifHandlePtr handle, int64_t timeout_us) override;
  zt_status_code wait_for_hif_resp(HifHandlePtr handle, int64_t timeout_us) override;
  uint64_t answers_matched() override { return matched_answers.load(); }
  bool answer_due_before(uint32_t cmd_id) override;
  bool holds_back_later_requests(uint32_t cmd_id, std::chrono::microseconds waited) override;
  int32_t abort_flows() override;
  int32_t abort_all_flows() override;
  zt_status_code debug_info(const std::string& tag) override;
  zt_status_code boot_rwcp() override;
  zt_status_code ping_mcp(ZelIOPtr io, bool wait_for_reply) override;

  // Bring-up steps, also called by the re-initialisation flow.
  bool is_accessible();
  zt_status_code validate_tboot_status();
  zt_status_code validate_firmware_version();
  zt_status_code configure_ddr();
  zt_status_code flush_hif_queue(ZelIOPtr io, uint32_t qid);
  zt_status_code read_hif_response_port(ZelIOPtr io, uint32_t qid, uint32_t bytes, uint8_t* buffer);
  zt_status_code write_hif_request_port(ZelIOPtr io, uint32_t qid, uint32_t bytes, const uint8_t* buffer);
  // Creates the five queue tasks and the response task, not started.
  void start_tasks();
  zt_status_code read_hw_version(ZelIOPtr io, uint32_t& value);

  // Firmware images and processor boot.
  zt_status_code load_sys_api();
  zt_status_code load_mcp_firmware(ZelIOPtr io);
  bool read_mcp_firmware_file(std::vector<uint32_t>& words, uint64_t& load_address);
  bool boot_mcp_firmware(ZelIOPtr io, uint64_t load_address, const std::vector<uint32_t>& words);
  zt_status_code load_vpu_firmware();
  bool read_vpu_firmware_file(std::vector<uint8_t>& bytes, uint64_t& load_address, uint64_t& size);
  zt_status_code load_nnp_firmware(ZelIOPtr io);
  zt_status_code load_nnp_image(ZelIOPtr io, const std::vector<uint8_t>& image, uint64_t staging_address, bool iram,
                                uint64_t size);
  zt_status_code load_file_to_device(zelio_handle handle, const std::filesystem::path& path, uint64_t addr);
  zt_status_code write_image(zelio_handle handle, const std::vector<uint32_t>& words, uint64_t addr);
  int32_t stop_mcp0();

  // Firmware control commands.
  zt_status_code enter_power_state(ZelIOPtr io);
  zt_status_code set_log_contexts();
  zt_status_code set_log_context(uint32_t proc_id, uint32_t limit);
  zt_status_code get_mcp_throttle(ZelIOPtr io, mcp_throttle_record& record);
  zt_status_code set_mcp_throttle(ZelIOPtr io);
  zt_status_code set_chip_idle_time(ZelIOPtr io, uint32_t idle_time, bool feature_on);
  zt_status_code set_dynamic_features(ZelIOPtr io);
  zt_status_code reset_mcp_dynamic_features(ZelIOPtr io);
  zt_status_code set_thermal_thresholds();
  void print_dynamic_features();

  // After a re-initialisation: the next inference context is slot 0 again.
  void reset_inference_context_counters();
  int32_t inference_context_counter() const;

  // Soft reset.
  zt_status_code soft_reset(ZelIOPtr io);
  uint32_t read_soft_reset_count(const std::string& label, zelio_handle handle);

  // Response handling, as the response tasks run it.
  // Drains queue 6 after an interrupt and re-arms the interrupt.
  void process_hif_responses();
  // Matches one response to its request; an unknown id marks the device bad.
  void complete_hif_response(std::shared_ptr<zeldevice::hif_rsp_t> rsp);
  void note_answered(uint32_t cmd_id);
  // State 11, every flow and request aborted, twice with a pause between.
  void mark_device_bad(uint32_t cmd_id);
  // Whether a response task is the only reader of queue 6 now.
  bool response_task_reads_queue6();
  // Reads every response waiting on queue 6 and completes their handles,
  // when the response task owns queue 6, after another reader's read (or,
  // without `wait_for_reader`, only when no one else is reading it now).
  void read_waiting_responses(bool wait_for_reader);
  // After `begin` on an idle device: reads on for the answers to `pushed`
  // for at most kOwnAnswerWindow, while no other flow waits for the
  // inference task; true once they are all in.
  bool read_own_answers(const std::vector<HifHandlePtr>& pushed);
  // Reads and completes every response waiting on queue 6; the caller holds
  // `queue6_reader`.
  void drain_queue6();
  // Before a wait for `handle` blocks: reads on for its answer for at most
  // kOwnAnswerWindow (never while the response task is not queue 6's
  // reader), and leaves the next waits to the response task after a window
  // that ended without it.
  void read_while_waiting(hif_handle::HifHandle& handle);

  // The proxy settings the device reads (the process-wide record, or its
  // defaults when none was loaded); the emulated build and tests set their own
  // before init.
  void set_configuration(const conf_mgmnt::proxy::Proxy& config);
  const conf_mgmnt::proxy::Proxy& configuration();

  // How many 50 us passes a blocking response read waits before it gives up
  // (about 315 s by default); tests that wait for a missing answer shorten it.
  void set_blocking_read_passes(uint32_t passes) { blocking_read_passes = passes; }

  // For tests and benches: the interrupt mode in force after bring-up.
  bool uses_interrupts() const { return interrupt_based_response_reading.load(); }
  size_t outstanding_requests();

 private:
  void queue_processor(const TaskPtr& task, const std::shared_ptr<FlowQueue>& queue, const char* name,
                       void (Device::*steps)(const FlowPtr&));
  void infer_flow_steps(const FlowPtr& flow);
  void infer_waitfor_results_steps(const FlowPtr& flow);
  void model_flow_steps(const FlowPtr& flow);
  void quarlo_flow_steps(const FlowPtr& flow);
  void device_req_steps(const FlowPtr& flow);
  void wait_and_finish(const FlowPtr& flow);
  // Runs one step of a flow; an exception ends that flow with a failure.
  bool run_flow_step(const FlowPtr& flow, const char* step, zt_status_code (flows::IFlow::*op)());
  void fail_flow(const FlowPtr& flow, const char* step, const char* what);

  void msi_response_task(const TaskPtr& task);
  void usb_interrupt_task(const TaskPtr& task);
  void polling_response_task(const TaskPtr& task);
  // Waits, at most `timeout`, for a request to be outstanding while no
  // flow's thread is about to read the answers itself.
  bool wait_for_outstanding(std::chrono::milliseconds timeout);
  // Wakes the response task when it has answers to wait for.
  void wake_response_task();
  // While the inference task writes a request and then reads its answer
  // itself, the response task does not wait for that answer.
  void enter_own_read();
  void leave_own_read();
  void arm_host_interrupt(uint32_t bit);
  // A whole response waits in queue 6.
  bool response_waiting();
  bool is_pushing_refused();
  // A queue-6 exchange that its sender reads itself, made through a handle
  // while a response task owns queue 6.
  // `written` tells a failed write from a failed read.
  zt_status_code exchange_direct(ZelIOPtr io, uint32_t qid, const zeldevice::hif_req_t& req,
                                 zeldevice::hif_rsp_t& rsp, bool wait_for_reply, bool& written);
  // A request nobody waits for any more leaves the map (it would keep the
  // response task polling and the device busy); its answer, should it still
  // come, is taken quietly instead of faulting the device.
  void give_up(const HifHandlePtr& handle);
  // The given-up request of `cmd_id` (that one only, when given), taken
  // out; null when there is none.
  HifHandlePtr take_given_up(uint32_t cmd_id, const hif_handle::HifHandle* only = nullptr);
  // Asks every task to stop and ends the waits that would hold one back.
  void stop_tasks();
  // Waits for the tasks, all together at most the task end wait; the ones
  // still running after it (or the caller's own).
  std::vector<TaskPtr> wait_for_tasks();
  // After the tasks stopped: the aborted flows still queued are finished,
  // except the one a task still running is in the middle of.
  void finish_left_flows(const std::vector<TaskPtr>& still_running);
  // A queued flow no task began: aborted, then finished (it answers aborted).
  void never_begun(const FlowPtr& flow);
  zt_status_code guarded_access_result(zt_status_code status);

  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<HandleMap> hif_handle_map;
  TaskPtr hif_req_processing_task;
  std::shared_ptr<EventFDWrapper> event_fd_wrapper;
  std::mutex push_lock;
  std::mutex pop_lock;
  // One reader of queue 6 at a time: the response task (which waits for it)
  // or a flow's thread that reads the answers itself instead of sleeping
  // (which only tries it).
  std::mutex queue6_reader;
  // What the response task's wait for work looks at, besides the map.
  std::mutex outstanding_mutex;
  std::condition_variable outstanding_changed;
  uint32_t own_readers = 0;  // under outstanding_mutex
  // Whether flows' threads may read queue 6: not under the USB interrupt
  // task, which waits on the endpoint for one message per answer and is left
  // every answer to read, as before.
  std::atomic<bool> flows_read_queue6{true};
  std::shared_ptr<FlowQueue> infer_flow_processing_queue;
  std::shared_ptr<FlowQueue> infer_waitfor_results_queue;
  std::shared_ptr<FlowQueue> quarlo_flow_processing_queue;
  std::shared_ptr<FlowQueue> device_req_processing_queue;
  std::shared_ptr<FlowQueue> model_flow_processing_queue;
  TaskPtr infer_flow_processor;
  TaskPtr infer_waitfor_results_processor;
  TaskPtr model_flow_processing_queue_processor;
  TaskPtr quarlo_flow_processing_queue_processor;
  TaskPtr device_req_processing_queue_processor;
  std::shared_ptr<tensor_manager::ITensorManager> tensor_manager;
  std::shared_ptr<memory_manager::IMemoryManager> memory_manager;
  std::shared_ptr<BindMap> device_model_bind_map;
  std::atomic<int32_t> context_counter{-1};
  std::atomic<uint32_t> reserved_value{0};
  uint64_t device_id;
  uint64_t attempt_count;
  std::atomic<uint32_t> soft_reset_count{0};
  std::atomic<ENDPOINT_STATE> state{ENDPOINT_STATE_PENDING_CONFIGURATION};
  // The last thermal state read from the chip; unknown until the first read.
  std::atomic<ENDPOINT_STATE> known_thermal{ENDPOINT_STATE_THERMAL_UNKNOWN};
  static constexpr int64_t kThermalRefreshNs = 250'000'000;
  // Steady-clock time of the last read; kThermalRefreshNs back at start so the
  // first ask reads.
  std::atomic<int64_t> thermal_read_at{-kThermalRefreshNs};
  // Moves on at every event that may change the chip's power state (a power
  // command, a new device or thermal state); kept clocks belong to one value.
  std::atomic<uint64_t> power_epoch{0};
  std::mutex clocks_lock;
  std::optional<EndpointClocks> kept_clocks;
  uint64_t kept_clocks_epoch = 0;
  ZelIOPtr io;
  std::string name;
  uint32_t device_type = 1;
  uint32_t cp_idx_count = kCpIdxCount;
  std::shared_ptr<concurrent::Queue<uint8_t>> available_cp_idx_queue;
  std::mutex cp_lock;
  std::mutex bind_lock;
  std::mutex state_lock;
  std::atomic<uint64_t> extra_counter{0};
  std::mutex load_lock;
  double active_load = 0.0;
  uint64_t inference_count = 0;
  bool exit_on_interface_error;
  std::atomic<bool> interrupt_based_response_reading;
  uint32_t mcp_throt_enable = 1;
  uint32_t mcp_throt_delay = 1000000;
  float mcp_throt_temp = 0;
  float mcp_throt_ret_temp = 0;
  float mcp_throt_low_temp = 0;
  float mcp_throt_low_ret_temp = 0;
  std::shared_ptr<FwLiveLog::FwLiveLogger> fw_live_logger;
  // Set while a response task runs (queue 6 then has one reader).
  std::atomic<bool> response_task_running{false};
  // How long (and at least how often) the inference task reads for its own answers, and how many
  // inferences it leaves to the response task after a window that ended
  // without them (a chip that takes longer than the window is not polled
  // for nothing on every inference). The inference task's own.
  static constexpr std::chrono::microseconds kOwnAnswerWindow{200};
  static constexpr uint32_t kOwnAnswerReads = 8;
  static constexpr uint32_t kOwnAnswerBackOff = 32;
  uint32_t own_answer_back_off = 0;
  // The same for the waits of read_while_waiting, which any thread may run.
  std::atomic<uint32_t> wait_read_back_off{0};
  std::atomic<bool> exited{false};
  // Requests whose waiter gave up or whose write failed part way, oldest
  // first, kept so that their late answers are taken without faulting the
  // device. Shared by the waiters that give up, the readers that match a late
  // answer, the pushes of a reused id and the time-out judgement
  // (answer_due_before). One leaves when its answer comes, its id is pushed
  // again, kGivenUpLimit later ones were given up or the device aborts its
  // requests; it counts as due only until a request made after it is answered.
  std::mutex given_up_mutex;
  std::deque<HifHandlePtr> given_up;
  // The latest command id answered (in the order ids are made) and the
  // count of answers matched: written by whichever reader matches an answer,
  // read by the waits of inferences that judge a time-out. Never reset: an
  // id made later compares after it whatever happened to the device since.
  std::atomic<uint32_t> latest_answered;
  std::atomic<uint64_t> matched_answers{0};
  // The backend's exit waits for the tasks that use it.
  std::atomic<bool> backend_exited{false};
  std::atomic<const char*> bring_up_step{"start"};
  std::shared_ptr<const conf_mgmnt::proxy::Proxy> proxy_config;
  std::atomic<uint32_t> blocking_read_passes{0x600000};
};

// A Device over `io`, with the arguments of its constructor: the device
// manager's device maker.
std::shared_ptr<IDevice> make_device(const std::string& name, uint64_t id, ZelIOPtr io, bool exit_on_interface_error,
                                     bool interrupt_based_response_reading, uint64_t attempt_count);

}  // namespace tvx::wox::proxy::device_manager
