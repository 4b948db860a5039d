// The device's queues and tasks, work submission, the load counters, the
// host-interface request path with its response tasks, and exit.
#include "device_manager/Device.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "common/printers.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "flows/IFlow.hpp"
#include "flows/IWorkItem.hpp"
#include "fw_log/FwLiveLogger.hpp"
#include "hif/HifTransfer.hpp"
#include "hif_handle/HifHandle.hpp"
#include "io/EventFDWrapper.hpp"
#include "io/IZelIO.hpp"
#include "io/Zel2UsbIO.hpp"
#include "io/ZelioTiming.hpp"
#include "memory_manager/IMemoryManager.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Hif.hpp"
#include "sysapi/Intr.hpp"
#include "tensor_manager/ITensorManager.hpp"

namespace tvx::wox::proxy::device_manager {

namespace {

using namespace std::chrono_literals;
using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;

constexpr auto kQueueWait = 1s;
constexpr auto kPendingConfigurationPause = 100ms;
constexpr auto kBadStatePause = 100us;
constexpr auto kPollPause = 50us;
// Answers that take long (model loads) are polled for less and less often:
// after this many empty reads the pause doubles, up to the last one.
constexpr uint32_t kPollFastReads = 2000;
constexpr auto kPollPauseLast = 2ms;
// Given-up requests remembered for their late answers.
constexpr size_t kGivenUpLimit = 128;
constexpr auto kBadDevicePause = 1s;
constexpr unsigned kUsbInterruptTimeoutMs = 1000;
constexpr uint32_t kFlushReadLimit = 4096;
// How long exit waits for all of the device's tasks to leave their loops;
// each looks at its stop flag at least once a second.
constexpr auto kTaskEndWait = 5s;

const zeldevice::ContextPtr no_context;

bool refuses_requests(ENDPOINT_STATE state) {
  return state == ENDPOINT_STATE_PENDING_CONFIGURATION || state == ENDPOINT_STATE_CONFIGURATION_FAILED ||
         state == ENDPOINT_STATE_FAULT;
}

int32_t interface_type(const ZelIOPtr& io) {
  const auto info = io ? io->get_device_info() : nullptr;
  return info ? info->interface_type : zeldevice::INTERFACE_TYPE_UNSET;
}

float magnitude(double value) { return std::fabs(static_cast<float>(value)); }

// The process-wide settings, or their defaults when no configuration was
// loaded (tools and tests that build a device on their own).
std::shared_ptr<const conf_mgmnt::proxy::Proxy> process_configuration() {
  try {
    return std::make_shared<const conf_mgmnt::proxy::Proxy>(conf_mgmnt::proxy::get_proxy_configuration());
  } catch (const std::exception&) {
    return std::make_shared<const conf_mgmnt::proxy::Proxy>();
  }
}

// The requests a flow's `begin` pushed on this thread, while the inference
// task runs it and may finish it: whether their answers are in tells whether
// the task finishes the flow itself.
thread_local std::vector<HifHandlePtr>* pushed_by_begin = nullptr;

struct PushRecorder {
  explicit PushRecorder(std::vector<HifHandlePtr>& into) { pushed_by_begin = &into; }
  ~PushRecorder() { pushed_by_begin = nullptr; }
  PushRecorder(const PushRecorder&) = delete;
  PushRecorder& operator=(const PushRecorder&) = delete;
};

void sleep_through_seam(std::chrono::microseconds duration) {
  timespec request{0, static_cast<long>(std::chrono::nanoseconds(duration).count())};
  timespec remain{};
  while (zeldevice::io::zelio_clock().nanosleep(&request, &remain) != 0 && errno == EINTR) request = remain;
}

}  // namespace

Device::Device(std::string name_, uint64_t id, ZelIOPtr io_, bool exit_on_interface_error_,
               bool interrupt_based_response_reading_, uint64_t attempt_count_)
    : logger(logger::LoggerFactory::make("Device")),
      hif_handle_map(std::make_shared<HandleMap>("map_hif_handle_map")),
      infer_flow_processing_queue(FlowQueue::make("infer_flow_processing_queue")),
      infer_waitfor_results_queue(FlowQueue::make("infer_waitfor_results_queue")),
      quarlo_flow_processing_queue(FlowQueue::make("quarlo_flow_processing_queue")),
      device_req_processing_queue(FlowQueue::make("device_req_processing_queue")),
      model_flow_processing_queue(FlowQueue::make("model_flow_processing_queue")),
      device_model_bind_map(std::make_shared<BindMap>("map_device_model_bind_map")),
      device_id(id),
      attempt_count(attempt_count_),
      io(std::move(io_)),
      name(std::move(name_)),
      available_cp_idx_queue(concurrent::Queue<uint8_t>::make("available_cp_idx_queue")),
      exit_on_interface_error(exit_on_interface_error_),
      interrupt_based_response_reading(interrupt_based_response_reading_),
      proxy_config(process_configuration()) {
  concurrent::detail::watchdog_observe(hif_handle_map);
  concurrent::detail::watchdog_observe(device_model_bind_map);
  for (uint32_t slot = 0; slot < cp_idx_count; ++slot) available_cp_idx_queue->push(static_cast<uint8_t>(slot));
  // Before the first id of the process: every real answer comes after it.
  latest_answered.store(hif_handle::FIRST_COMMAND_ID - 1);
}

std::shared_ptr<IDevice> make_device(const std::string& name, uint64_t id, ZelIOPtr io, bool exit_on_interface_error,
                                     bool interrupt_based_response_reading, uint64_t attempt_count) {
  return std::make_shared<Device>(name, id, std::move(io), exit_on_interface_error, interrupt_based_response_reading,
                                  attempt_count);
}

Device::~Device() {
  // The tasks hold the device while they run, so none is left but possibly
  // the one whose thread releases it: stop without waiting for it. An exit
  // that found a task still running left the backend's exit to here.
  stop_tasks();
  if (!exited.exchange(true) && fw_live_logger) fw_live_logger->stop();
  if (!backend_exited.exchange(true)) io->exit();
}

void Device::set_configuration(const conf_mgmnt::proxy::Proxy& config) {
  proxy_config = std::make_shared<const conf_mgmnt::proxy::Proxy>(config);
}

const conf_mgmnt::proxy::Proxy& Device::configuration() { return *proxy_config; }

// ---- identity, state and load ----

std::string Device::get_instance_name() { return name; }
std::string Device::get_name() { return name; }
uint64_t Device::get_extra_counter() { return extra_counter.load(); }

uint64_t Device::get_id() {
  logger->trace("get_id");
  return device_id;
}

uint64_t Device::get_device_id() { return device_id; }
uint32_t Device::get_soft_reset_count() { return soft_reset_count.load(); }
uint32_t Device::get_device_type() { return device_type; }
void Device::set_reserved_value(uint32_t value) { reserved_value.store(value); }

ZelIOPtr Device::get_zel_io() {
  logger->trace("get_zel_io");
  return io;
}

ENDPOINT_STATE Device::get_device_state() {
  std::lock_guard<std::mutex> lock(state_lock);
  return state.load();
}

int32_t Device::set_device_state(ENDPOINT_STATE new_state) {
  logger->trace("set_device_state");
  std::lock_guard<std::mutex> lock(state_lock);
  if (state.exchange(new_state) != new_state) power_epoch.fetch_add(1);
  return 0;
}

bool Device::is_accessible() {
  const auto current = get_device_state();
  return current != ENDPOINT_STATE_PENDING_CONFIGURATION && current != ENDPOINT_STATE_CONFIGURATION_FAILED;
}

bool Device::is_pushing_refused() { return refuses_requests(get_device_state()); }

std::string Device::format_card_name(uint32_t value) { return fmt::format("ZEL-{} ", (value >> 24) + 1); }

std::string Device::format_slot_name(uint32_t value) {
  const char letter = static_cast<char>('A' + ((value >> 8) & 0xff));
  return fmt::format("{}{:02} ", letter, (value & 0xff) + 1);
}

uint32_t Device::get_core_clk() {
  ZelIOPtr handle = io;
  uint32_t freqs[12] = {};
  car_get_clock_freqs(&handle, freqs);
  return freqs[0];
}

bool Device::is_device_busy() {
  const size_t outstanding = hif_handle_map->size();
  logger->debug("device is executing:", outstanding, "number of requests");
  return outstanding != 0;
}

size_t Device::outstanding_requests() { return hif_handle_map->size(); }

namespace {
// Command ids wrap: `a` was made before `b` when it is less than half the id
// space behind it.
bool made_before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
}  // namespace

bool Device::answer_due_before(uint32_t cmd_id) {
  const auto earlier = [&](const HifHandlePtr& h) { return h && made_before(h->get_hif_req()->cmd_id, cmd_id); };
  if (hif_handle_map->find_if(earlier)) return true;
  // A given-up request may still hold the chip until the chip answers one
  // made after it: the chip has then gone past it, and its answer was lost
  // or comes out of turn. Dropped answers would otherwise count for ever.
  const uint32_t answered = latest_answered.load();
  std::lock_guard<std::mutex> lock(given_up_mutex);
  return std::any_of(given_up.begin(), given_up.end(), [&](const HifHandlePtr& h) {
    return earlier(h) && !h->is_complete() && !made_before(h->get_hif_req()->cmd_id, answered);
  });
}

bool Device::holds_back_later_requests(uint32_t cmd_id, std::chrono::microseconds waited) {
  if (made_before(cmd_id, latest_answered.load())) return false;
  // One made a moment ago proves nothing: a free chip would not have
  // answered it yet either.
  const auto made_by = std::chrono::steady_clock::now() - waited;
  return hif_handle_map
      ->find_if([&](const HifHandlePtr& h) {
        return h && made_before(cmd_id, h->get_hif_req()->cmd_id) && h->made_at() <= made_by;
      })
      .has_value();
}

void Device::note_answered(uint32_t cmd_id) {
  matched_answers.fetch_add(1);
  uint32_t seen = latest_answered.load();
  while (made_before(seen, cmd_id) && !latest_answered.compare_exchange_weak(seen, cmd_id)) {
  }
}

lb::ActiveLoad Device::get_current_active_load() {
  std::lock_guard<std::mutex> lock(load_lock);
  if (infer_flow_processing_queue->empty() && infer_waitfor_results_queue->empty()) return {0.0, false};
  const float load = magnitude(active_load);
  if (load <= 10.0f) {
    active_load = 0.0;
    return {0.0, true};
  }
  return {static_cast<double>(load), true};
}

int32_t Device::add_to_active_load(double latency) {
  std::lock_guard<std::mutex> lock(load_lock);
  ++inference_count;
  active_load = magnitude(active_load) <= 10.0f ? latency : active_load + latency;
  logger->debug("total active load:", active_load);
  return 0;
}

int32_t Device::remove_from_active_load(double latency) {
  std::lock_guard<std::mutex> lock(load_lock);
  --inference_count;
  active_load = magnitude(active_load - latency) <= 10.0f ? 0.0 : active_load - latency;
  return 0;
}

uint64_t Device::get_inference_count() {
  std::lock_guard<std::mutex> lock(load_lock);
  logger->debug("inference_counter:", inference_count);
  return inference_count;
}

std::shared_ptr<tensor_manager::ITensorManager> Device::get_tensor_manager() {
  logger->trace("get_tensor_manager");
  if (!tensor_manager) logger->error("tensor manager is not initialised");
  return tensor_manager;
}

// ---- submission ----

zt_status_code Device::submit(std::shared_ptr<lb::IWorkItem> item) {
  logger->trace("submit");
  auto flow = std::dynamic_pointer_cast<flows::IFlow>(item);
  if (!flow) {
    // The queues hold flows only.
    logger->error("submitted work that is not a flow");
    return ZT_INVALID_VALUE;
  }
  const int32_t type = item->get_work_type();
  switch (type) {
    case 0:
    case 4:
    case 5:
    case 26: {
      const auto status = add_to_active_load(item->get_estimated_latency().value_or(0.0));
      if (status != 0) {
        logger->error("work has not been assigned latency, status:", to_cstring(static_cast<zt_status_code>(status)));
      }
      infer_flow_processing_queue->push(flow);
      return ZT_SUCCESS;
    }
    case 1:
    case 2:
    case 3:
    case 7:
    case 8:
    case 18:
    case 19:
      model_flow_processing_queue->push(flow);
      return ZT_SUCCESS;
    case 6:
      device_req_processing_queue->push(flow);
      return ZT_SUCCESS;
    default:
      if (type >= 20 && type <= 25) {
        quarlo_flow_processing_queue->push(flow);
        return ZT_SUCCESS;
      }
      logger->error("submitted an invalid operation ");
      return ZT_INVALID_OPERATION;
  }
}

// ---- queue processors ----

void Device::fail_flow(const FlowPtr& flow, const char* step, const char* what) {
  logger->error("flow", flow->get_instance_name(), "failed in", step, "with an exception:", what);
  try {
    flow->set_flow_state(flows::FLOW_FAILURE);
    if (std::string(step) != "finish") flow->finish();
  } catch (const std::exception& e) {
    logger->error("flow", flow->get_instance_name(), "could not be finished:", e.what());
  } catch (...) {
    logger->error("flow", flow->get_instance_name(), "could not be finished");
  }
}

bool Device::run_flow_step(const FlowPtr& flow, const char* step, zt_status_code (flows::IFlow::*op)()) {
  try {
    (flow.get()->*op)();
    return true;
  } catch (const std::exception& e) {
    fail_flow(flow, step, e.what());
  } catch (...) {
    fail_flow(flow, step, "unknown");
  }
  return false;
}

void Device::infer_flow_steps(const FlowPtr& flow) {
  logger->debug("flow found in infer_flow_processing_queue queue");
  if (logger->get_log_level() <= spdlog::level::debug) {
    logger->debug("successfully popped a flow", flow->get_instance_name());
  }
  zt_status_code status = ZT_SUCCESS;
  // Nothing earlier waits for its answer (the waiter keeps a flow queued
  // until it is finished): this task may finish the flow itself, in order.
  // From the first request `begin` writes, this task reads the answers.
  const bool may_finish = infer_waitfor_results_queue->empty();
  std::vector<HifHandlePtr> pushed;
  try {
    std::optional<PushRecorder> recorder;
    if (may_finish) recorder.emplace(pushed);
    status = flow->begin();
  } catch (const std::exception& e) {
    if (!pushed.empty()) leave_own_read();
    fail_flow(flow, "begin", e.what());
    return;
  } catch (...) {
    if (!pushed.empty()) leave_own_read();
    fail_flow(flow, "begin", "unknown");
    return;
  }
  // The answers that are in are read here; any still missing are the
  // response task's again.
  if (!pushed.empty()) {
    // Another reader now has the answers in hand: it completes them first.
    read_waiting_responses(true);
    if (may_finish && status == ZT_SUCCESS) read_own_answers(pushed);
    leave_own_read();
  }
  if (status != ZT_SUCCESS) {
    logger->warn("begin failed", flow->get_instance_name(), "status:", to_cstring(status));
    run_flow_step(flow, "finish", &flows::IFlow::finish);
    logger->debug("flow::begin() failed, started processing  flow::finish of", flow->get_instance_name());
    return;
  }
  // The answer is in: this task finishes the flow at once, without handing
  // it to the waiter.
  if (!pushed.empty()) {
    if (std::all_of(pushed.begin(), pushed.end(), [](const HifHandlePtr& h) { return h->is_complete(); })) {
      wait_and_finish(flow);
      return;
    }
  }
  infer_waitfor_results_queue->push(flow);
  logger->trace("successfully submitted to wait queue", flow->get_instance_name());
}

bool Device::read_own_answers(const std::vector<HifHandlePtr>& pushed) {
  auto all_in = [&] { return std::all_of(pushed.begin(), pushed.end(), [](const HifHandlePtr& h) { return h->is_complete(); }); };
  if (all_in()) return true;
  // Only where the reads below read anything.
  if (!flows_read_queue6 || !response_task_reads_queue6()) return false;
  if (own_answer_back_off > 0) {
    --own_answer_back_off;
    return false;
  }
  // An idle device often answers within a few reads: read here, and the
  // answer costs no wake-up of the response task and then of the waiter.
  const auto until = std::chrono::steady_clock::now() + kOwnAnswerWindow;
  for (uint32_t reads = 0; !all_in(); ++reads) {
    // The flow itself is still queued: another one waits behind it.
    if (infer_flow_processing_queue->size() > 1 || exited.load()) return false;
    // A few reads whatever the clock says: a thread put off by a busy host
    // would otherwise never read twice.
    if (reads >= kOwnAnswerReads && std::chrono::steady_clock::now() >= until) {
      own_answer_back_off = kOwnAnswerBackOff;
      return false;
    }
    read_waiting_responses(true);
  }
  return true;
}

void Device::read_while_waiting(hif_handle::HifHandle& handle) {
  if (!flows_read_queue6 || !response_task_reads_queue6()) return;
  // Several threads wait for answers: a lost update of the count only moves
  // the next window by one wait.
  if (const uint32_t skip = wait_read_back_off.load(std::memory_order_relaxed); skip > 0) {
    wait_read_back_off.store(skip - 1, std::memory_order_relaxed);
    return;
  }
  const auto until = std::chrono::steady_clock::now() + kOwnAnswerWindow;
  for (uint32_t reads = 0; !handle.is_complete(); ++reads) {
    if (exited.load() || is_pushing_refused()) return;
    if (reads >= kOwnAnswerReads && std::chrono::steady_clock::now() >= until) {
      wait_read_back_off.store(kOwnAnswerBackOff, std::memory_order_relaxed);
      return;
    }
    read_waiting_responses(false);
  }
}

void Device::infer_waitfor_results_steps(const FlowPtr& flow) {
  logger->debug("flow found in infer_waitfor_results_queue queue");
  wait_and_finish(flow);
}

void Device::wait_and_finish(const FlowPtr& flow) {
  const bool debug = logger->get_log_level() <= spdlog::level::debug;
  if (debug) logger->debug("successfully popped a flow", flow->get_instance_name());
  if (!run_flow_step(flow, "wait", &flows::IFlow::wait)) return;
  if (debug) logger->debug("inference completed for the flow", flow->get_instance_name());
  if (!run_flow_step(flow, "finish", &flows::IFlow::finish)) return;
  if (debug) logger->debug("flow finish successfully completed", flow->get_instance_name());
}

void Device::model_flow_steps(const FlowPtr& flow) {
  logger->debug("successfully popped a flow", flow->get_instance_name());
  if (!run_flow_step(flow, "begin", &flows::IFlow::begin)) return;
  if (!run_flow_step(flow, "finish", &flows::IFlow::finish)) return;
  logger->debug("flow finish successfully completed", flow->get_instance_name());
}

void Device::quarlo_flow_steps(const FlowPtr& flow) {
  logger->trace("flow:", flow->get_instance_name());
  if (!run_flow_step(flow, "begin", &flows::IFlow::begin)) return;
  run_flow_step(flow, "finish", &flows::IFlow::finish);
}

void Device::device_req_steps(const FlowPtr& flow) {
  logger->trace("flow:", flow->get_instance_name());
  if (!run_flow_step(flow, "begin", &flows::IFlow::begin)) return;
  if (!run_flow_step(flow, "wait", &flows::IFlow::wait)) return;
  run_flow_step(flow, "finish", &flows::IFlow::finish);
}

void Device::queue_processor(const TaskPtr& task, const std::shared_ptr<FlowQueue>& queue, const char* task_name,
                             void (Device::*steps)(const FlowPtr&)) {
  const std::string start_line = std::string(task_name) + "()";
  const char* lead = (steps == &Device::quarlo_flow_steps || steps == &Device::device_req_steps) ? " " : "";
  logger->debug(lead + start_line);
  while (true) {
    task->advance();
    if (task->is_aborted()) break;
    auto front = queue->tpeek(kQueueWait);
    if (!front) continue;
    // A flow stays queued (and counted as load) until its steps are done.
    while (get_device_state() == ENDPOINT_STATE_PENDING_CONFIGURATION && !task->is_aborted()) {
      std::this_thread::sleep_for(kPendingConfigurationPause);
    }
    if (task->is_aborted()) break;
    if (*front) (this->*steps)(*front);
    queue->try_pop();
  }
  logger->trace(std::string(task_name) + " task terminated");
}

// ---- tasks: creation, start, stop ----

void Device::start_tasks() {
  logger->debug(name, "intializing all task threads");
  struct QueueTask {
    TaskPtr& task;
    const char* task_name;  // the name's suffix after the device's name and "_"
    std::shared_ptr<FlowQueue> queue;
    void (Device::*steps)(const FlowPtr&);
  };
  const QueueTask queue_tasks[] = {
      {infer_flow_processor, "infer_flow_processor", infer_flow_processing_queue, &Device::infer_flow_steps},
      {infer_waitfor_results_processor, "infer_waitfor_results_processor", infer_waitfor_results_queue,
       &Device::infer_waitfor_results_steps},
      {model_flow_processing_queue_processor, "model_flow_processing_queue_processor", model_flow_processing_queue,
       &Device::model_flow_steps},
      {quarlo_flow_processing_queue_processor, "quarlo_flow_processing_queue_processor",
       quarlo_flow_processing_queue, &Device::quarlo_flow_steps},
      {device_req_processing_queue_processor, "device_req_processing_queue_processor", device_req_processing_queue,
       &Device::device_req_steps},
  };
  for (const auto& q : queue_tasks) {
    q.task = DeviceTask::make(name + "_" + q.task_name, [q](TaskPtr task, std::shared_ptr<Device> self) {
      self->queue_processor(task, q.queue, q.task_name, q.steps);
    });
  }

  const std::string task_name = name + "_hif_req_processing_task";
  flows_read_queue6 = true;
  if (interrupt_based_response_reading) {
    const int32_t type = interface_type(io);
    if (type == zeldevice::INTERFACE_TYPE_PCIE && event_fd_wrapper) {
      hif_req_processing_task = DeviceTask::make(
          task_name, [](TaskPtr task, std::shared_ptr<Device> self) { self->msi_response_task(task); });
    } else if (type == zeldevice::INTERFACE_TYPE_USB) {
      flows_read_queue6 = !std::dynamic_pointer_cast<zeldevice::Zel2UsbIO>(io);
      hif_req_processing_task = DeviceTask::make(
          task_name, [](TaskPtr task, std::shared_ptr<Device> self) { self->usb_interrupt_task(task); });
      logger->debug("launched usb interrupt thread");
    }
    logger->info("interrupt based response processing is active");
  } else {
    logger->info("polling based response processing is active");
    hif_req_processing_task = DeviceTask::make(
        task_name, [](TaskPtr task, std::shared_ptr<Device> self) { self->polling_response_task(task); });
  }
}

zt_status_code Device::run() {
  if (const auto status = io->run(); status != ZT_SUCCESS) {
    logger->error(name, "zel_io run failed, status:", to_cstring(status));
    return status;
  }
  auto self = shared_from_this();
  for (const auto& task : {infer_flow_processor, infer_waitfor_results_processor,
                           model_flow_processing_queue_processor, quarlo_flow_processing_queue_processor,
                           device_req_processing_queue_processor}) {
    if (task) task->run(self);
  }
  if (hif_req_processing_task) {
    response_task_running = true;
    hif_req_processing_task->run(self);
  }
  return ZT_SUCCESS;
}

void Device::stop_tasks() {
  for (const auto& task : {infer_flow_processor, infer_waitfor_results_processor,
                           model_flow_processing_queue_processor, quarlo_flow_processing_queue_processor,
                           device_req_processing_queue_processor, hif_req_processing_task}) {
    if (task) task->abort();
  }
  response_task_running = false;
  { std::lock_guard<std::mutex> lock(outstanding_mutex); }
  outstanding_changed.notify_all();
  // The MSI task may sit in its interrupt wait: closing the wrapper ends it.
  if (event_fd_wrapper) event_fd_wrapper->close();
}

std::vector<Device::TaskPtr> Device::wait_for_tasks() {
  const auto deadline = std::chrono::steady_clock::now() + kTaskEndWait;
  const int32_t self_pid = static_cast<int32_t>(::gettid());
  std::vector<TaskPtr> running;
  for (const auto& task : {infer_flow_processor, infer_waitfor_results_processor,
                           model_flow_processing_queue_processor, quarlo_flow_processing_queue_processor,
                           device_req_processing_queue_processor, hif_req_processing_task}) {
    if (!task) continue;
    // The calling task is still in its step.
    if (task->get_pid() == self_pid) {
      running.push_back(task);
      continue;
    }
    const auto completion = task->get_completion();
    if (completion.valid() && completion.wait_until(deadline) != std::future_status::ready) {
      logger->warn(name, "task did not end in time:", task->get_name());
      running.push_back(task);
    }
  }
  return running;
}

void Device::finish_left_flows(const std::vector<TaskPtr>& still_running) {
  // Aborted by now, so each answers at once that it was aborted: its client
  // waits for an answer, and the tasks that would have given it are gone.
  // A task takes a flow off its queue only after its steps, so none of
  // these was finished, but the front one of a task still in its steps is
  // that task's to finish.
  const auto running = [&](const TaskPtr& task) {
    return task && std::find(still_running.begin(), still_running.end(), task) != still_running.end();
  };
  const auto finish_queued = [&](const std::shared_ptr<FlowQueue>& queue, const TaskPtr& task, bool begun) {
    if (running(task)) {
      // Left queued: the running task takes its own flow off the front.
      const auto waiting = queue->copy_items();
      for (size_t k = 1; k < waiting.size(); ++k) {
        if (!waiting[k]) continue;
        if (begun) {
          wait_and_finish(waiting[k]);
        } else {
          never_begun(waiting[k]);
        }
      }
      return;
    }
    while (const auto flow = queue->try_pop()) {
      if (!*flow) continue;
      if (begun) {
        wait_and_finish(*flow);
      } else {
        never_begun(*flow);
      }
    }
  };
  // Those waiting for their answers have begun; the others never began and
  // have nothing to wait for.
  finish_queued(infer_waitfor_results_queue, infer_waitfor_results_processor, true);
  finish_queued(infer_flow_processing_queue, infer_flow_processor, false);
  finish_queued(model_flow_processing_queue, model_flow_processing_queue_processor, false);
  finish_queued(quarlo_flow_processing_queue, quarlo_flow_processing_queue_processor, false);
  finish_queued(device_req_processing_queue, device_req_processing_queue_processor, false);
}

void Device::never_begun(const FlowPtr& flow) {
  // Aborted again here: one queued after the abort of the queues would
  // otherwise finish as active, reading what only its begin sets up.
  run_flow_step(flow, "abort", &flows::IFlow::abort);
  run_flow_step(flow, "finish", &flows::IFlow::finish);
}

zt_status_code Device::exit() {
  logger->trace(name, "exit");
  if (exited.exchange(true)) return ZT_SUCCESS;
  // The tasks are asked to stop, then nothing they may be waiting on is left
  // outstanding: every request is completed as aborted (306) and the queued
  // flows are aborted, so a task in a flow's wait comes back at once. New
  // requests are refused from here on.
  stop_tasks();
  {
    // A flow's thread reading queue 6 ends its read first.
    std::lock_guard<std::mutex> reader(queue6_reader);
    abort_flows();
    abort_all_flows();
  }
  const auto still_running = wait_for_tasks();
  // Every flow is answered once, whatever the wait gave.
  finish_left_flows(still_running);
  // The live logger reads through the backend: it stops first, so that it
  // does not read a closed backend (on USB its failures count against the
  // error limit).
  if (fw_live_logger) fw_live_logger->stop();
  if (still_running.empty()) {
    event_fd_wrapper.reset();
    if (!backend_exited.exchange(true)) io->exit();
  } else {
    // The last task to let go of the device exits the backend (destructor).
    logger->warn(name, "backend exit left until the device's tasks end");
  }
  return ZT_SUCCESS;
}

int32_t Device::abort_all_flows() {
  for (const auto& queue : {infer_flow_processing_queue, infer_waitfor_results_queue, model_flow_processing_queue}) {
    for (const auto& flow : queue->copy_items()) {
      if (flow) flow->abort();
    }
  }
  return 0;
}

// ---- request path ----

zt_status_code Device::write_hif_req(ZelIOPtr target, uint32_t qid, const hif_req_t& req, uint32_t, uint32_t) {
  std::lock_guard<std::mutex> lock(push_lock);
  const auto timeout = std::chrono::microseconds(configuration().inference.hif_push_timeout_us);
  const auto status = zeldevice::hif_write_req(&target, qid, req, timeout);
  if (status == ZT_HIF_TIMEOUT) {
    logger->warn("hif request", fmt::format("0x{:x}", req.cmd_id), "not written: no room in queue", qid, "within",
                 timeout.count(), "us");
  }
  return status;
}

zt_status_code Device::read_hif_rsp(ZelIOPtr target, uint32_t qid, bool non_blocking, hif_rsp_t& rsp) {
  // What the read itself refuses (a bad queue, a backend without ports) is
  // not waited for.
  const int32_t type = interface_type(target);
  const bool ports = type == zeldevice::INTERFACE_TYPE_PCIE || type == zeldevice::INTERFACE_TYPE_USB;
  if (!non_blocking && ports && qid < zeldevice::HIF_NUM_QUEUES) {
    uint32_t passes = 0;
    while (hif_rsp_queue_has(&target, qid, zeldevice::HIF_RSP_WORDS) != 1) {
      if (++passes > blocking_read_passes.load()) return ZT_HIF_POP_FAILED;
      sleep_through_seam(kPollPause);
    }
  }
  std::lock_guard<std::mutex> lock(pop_lock);
  return zeldevice::hif_read_rsp(&target, qid, rsp);
}

zt_status_code Device::push_hif_req_async(HifHandlePtr handle) {
  if (is_pushing_refused() || exited.load()) {
    logger->warn("Device is in bad state not pushing hif req");
    return ZT_ENDPOINT_NOT_REACHABLE;
  }
  if (logger->get_log_level() <= spdlog::level::debug) {
    logger->debug("-----printing hif handle before sending req-----\n" + handle->print());
  }
  const auto req = handle->get_hif_req();
  const uint32_t cmd_id = req->cmd_id;
  const bool registered = hif_handle_map->update(cmd_id, [&](HifHandlePtr& slot) {
    if (slot) return false;
    slot = handle;
    return true;
  });
  // An earlier request of the same id was given up: the next answer of that
  // id is this one's.
  if (registered) take_given_up(cmd_id);
  if (!registered) {
    logger->error("hif request", fmt::format("0x{:x}", cmd_id), "is already outstanding, not pushing");
    return ZT_HIF_ERROR;
  }
  // An exit that began meanwhile may have aborted the map's requests before
  // this one was in: nothing would complete it.
  if (exited.load()) {
    hif_handle_map->extract_if(cmd_id, [&](const HifHandlePtr& slot) { return slot == handle; });
    logger->warn("Device is in bad state not pushing hif req");
    return ZT_ENDPOINT_NOT_REACHABLE;
  }
  // The USB interrupt task reads one message per answer: it waits on the
  // endpoint from before the answer comes. The other response tasks are
  // woken once the request is written, when a flow's thread does not read
  // the answer itself.
  if (!flows_read_queue6) wake_response_task();
  const auto status = write_hif_req(io, static_cast<uint32_t>(handle->get_qid()), *req, 0, zeldevice::HIF_REQ_SIZE);
  if (status == ZT_HIF_TIMEOUT || status == ZT_INVALID_VALUE || status == ZT_OPERATION_NOT_SUPPORTED) {
    // Never written, so no answer will come for it.
    hif_handle_map->extract_if(cmd_id, [&](const HifHandlePtr& slot) { return slot == handle; });
  } else if (status != ZT_SUCCESS) {
    // Failed part way through the record: nobody will wait for it, though
    // an answer may still come.
    give_up(handle);
  } else if (status == ZT_SUCCESS && pushed_by_begin) {
    // Written by a `begin` whose task reads the answer itself: the response
    // task is not woken for it.
    if (pushed_by_begin->empty()) enter_own_read();
    pushed_by_begin->push_back(handle);
  }
  if (flows_read_queue6) wake_response_task();
  return status;
}

zt_status_code Device::push_hif_req_sync(HifHandlePtr handle, int64_t timeout_us) {
  logger->debug("Device::push_hif_req_sync");
  const auto status = push_hif_req_async(handle);
  if (status != ZT_SUCCESS) {
    logger->error("failed to push hif request sync, status:", to_cstring(status));
    return status;
  }
  return wait_for_hif_resp(handle, timeout_us);
}

zt_status_code Device::wait_for_hif_resp(HifHandlePtr handle, int64_t timeout_us) {
  logger->trace("wait_for_hif_resp");
  zt_status_code result = ZT_SUCCESS;
  // Waited for again after a wait that gave up: registered again, unless
  // another request of its id is outstanding now.
  if (!handle->is_complete() && take_given_up(handle->get_hif_req()->cmd_id, handle.get())) {
    const uint32_t cmd_id = handle->get_hif_req()->cmd_id;
    const bool again = hif_handle_map->update(cmd_id, [&](HifHandlePtr& slot) {
      if (slot) return false;
      slot = handle;
      return true;
    });
    if (again) wake_response_task();
  }
  // The answer is usually in by now: reading it here saves waking the
  // response task and then this thread.
  if (!handle->is_complete()) read_waiting_responses(false);
  // Behind other flows the answer has often just been computed: reading on
  // for a moment costs less than the interrupt, the response task and the
  // wake-up of this thread.
  if (!handle->is_complete()) read_while_waiting(*handle);
  if (handle->wait_for_future(timeout_us) != ZT_SUCCESS) {
    logger->error("hif req timeout");
    result = ZT_HIF_TIMEOUT;
    give_up(handle);
  } else {
    const int32_t value = handle->get_from_future();
    if (value == hif_handle::HIF_COMPLETED) {
      logger->trace("got hif response");
    } else if (value == hif_handle::HIF_ABORTED) {
      logger->warn("hif aborted");
      result = ZT_HIF_DEVICE_IN_CONFIG;
    } else {
      logger->warn("hif pop might have failed");
      result = ZT_HIF_POP_FAILED;
    }
  }
  if (logger->get_log_level() <= spdlog::level::debug) {
    logger->debug("-----printing hif handle after waiting for resp-----\n" + handle->print());
  }
  return result;
}

void Device::give_up(const HifHandlePtr& handle) {
  const uint32_t cmd_id = handle->get_hif_req()->cmd_id;
  if (!hif_handle_map->extract_if(cmd_id, [&](const HifHandlePtr& slot) { return slot == handle; })) return;
  // Completed meanwhile by a reader that had taken it out: nothing to keep.
  if (handle->is_complete()) return;
  std::lock_guard<std::mutex> lock(given_up_mutex);
  given_up.push_back(handle);
  if (given_up.size() > kGivenUpLimit) given_up.pop_front();
}

HifHandlePtr Device::take_given_up(uint32_t cmd_id, const hif_handle::HifHandle* only) {
  std::lock_guard<std::mutex> lock(given_up_mutex);
  const auto it = std::find_if(given_up.begin(), given_up.end(),
                               [&](const HifHandlePtr& h) {
                                 return h->get_hif_req()->cmd_id == cmd_id && (only == nullptr || h.get() == only);
                               });
  if (it == given_up.end()) return nullptr;
  auto handle = *it;
  given_up.erase(it);
  return handle;
}

int32_t Device::abort_flows() {
  std::lock_guard<std::mutex> lock(pop_lock);
  {
    // Their answers, should they come now, fault the device as any other
    // answer after an abort does.
    std::lock_guard<std::mutex> given(given_up_mutex);
    given_up.clear();
  }
  for (const uint32_t cmd_id : hif_handle_map->keys()) {
    // Whoever takes a handle out of the map completes it, once.
    if (auto handle = hif_handle_map->extract(cmd_id); handle && *handle) {
      (*handle)->set_promise_value(hif_handle::HIF_ABORTED);
      logger->trace("aborting flow.");
    }
  }
  return 0;
}

std::optional<uint8_t> Device::get_new_cp_idx() {
  std::lock_guard<std::mutex> lock(cp_lock);
  auto slot = available_cp_idx_queue->try_pop();
  if (!slot) {
    logger->error("No cp_idx slots are free");
    return std::nullopt;
  }
  logger->debug("received new cp_idx", static_cast<uint32_t>(*slot));
  return slot;
}

bool Device::free_cp_idx(uint64_t cp_idx) {
  std::lock_guard<std::mutex> lock(cp_lock);
  logger->debug("freeing cp_idx", cp_idx);
  if (cp_idx >= cp_idx_count) {
    logger->error("Given cp_idx is out of range");
    return false;
  }
  available_cp_idx_queue->push(static_cast<uint8_t>(cp_idx));
  return true;
}

bool Device::response_task_reads_queue6() { return response_task_running.load() && !is_pushing_refused(); }

void Device::read_waiting_responses(bool wait_for_reader) {
  // Direct senders read queue 6 themselves while no response task runs;
  // like the response task, nothing is read while no request is outstanding.
  if (!flows_read_queue6 || !response_task_reads_queue6()) return;
  // A reader takes an answer's request out of the map before it completes
  // it, under the lock: one waiting for the reader looks at the map after.
  if (!wait_for_reader && hif_handle_map->size() == 0) return;
  std::unique_lock<std::mutex> reader(queue6_reader, std::defer_lock);
  if (wait_for_reader) {
    reader.lock();
  } else if (!reader.try_lock()) {
    return;
  }
  if (exited.load() || is_pushing_refused() || hif_handle_map->size() == 0) return;
  drain_queue6();
}

void Device::drain_queue6() {
  // Once exit has aborted the requests, what is still in the queue answers
  // nothing: it is left there. A record is made only for an answer read:
  // most reads of a waiter's spin find the queue empty.
  std::shared_ptr<hif_rsp_t> rsp;
  while (!exited.load()) {
    // Moved from after each answer it carried.
    if (!rsp) rsp = std::make_shared<hif_rsp_t>();
    if (read_hif_rsp(io, zeldevice::MCP0_INF_QID, true, *rsp) != ZT_SUCCESS) break;
    complete_hif_response(std::move(rsp));
  }
}

zt_status_code Device::exchange_direct(ZelIOPtr target, uint32_t qid, const hif_req_t& req, hif_rsp_t& rsp,
                                       bool wait_for_reply, bool& written) {
  written = false;
  if (qid == zeldevice::MCP0_INF_QID && wait_for_reply && response_task_reads_queue6()) {
    // The response task is queue 6's only reader: the answer comes back
    // through a handle.
    auto handle = std::make_shared<hif_handle::HifHandle>(zeldevice::MCP0_INF_QID, std::make_shared<hif_req_t>(req));
    const auto pushed = push_hif_req_async(handle);
    if (pushed != ZT_SUCCESS) return pushed;
    written = true;
    const auto waited = wait_for_hif_resp(handle, kHifWaitTimeoutUs);
    if (waited != ZT_SUCCESS) return waited;
    if (const auto answer = handle->get_hif_rsp()) rsp = *answer;
    return ZT_SUCCESS;
  }
  const auto status = write_hif_req(target, qid, req, 0, zeldevice::HIF_REQ_SIZE);
  if (status != ZT_SUCCESS) return status;
  written = true;
  if (!wait_for_reply) return ZT_SUCCESS;
  return read_hif_rsp(target, qid, false, rsp);
}

zt_status_code Device::update_llm_config(uint64_t cp_idx, const zt_llm_cfg_upd_req_t& config, ZelIOPtr target) {
  static_assert(sizeof(zt_llm_cfg_upd_req_t) == zeldevice::hif_req_field::LLM_CONFIG_SIZE);
  hif_req_t req;
  req.cmd_id = zeldevice::CMD_ID_PING;
  req.type = zeldevice::LLM_CONFIG_UPDATE;
  zeldevice::hif_put<zeldevice::hif_req_field::LLM_CONFIG>(req, config);
  zeldevice::hif_put<zeldevice::hif_req_field::LLM_CONFIG_CP_IDX>(req, static_cast<uint32_t>(cp_idx));

  hif_rsp_t rsp;
  if (target) {
    bool written = false;
    const auto status = exchange_direct(target, zeldevice::MCP0_INF_QID, req, rsp, true, written);
    if (!written) {
      logger->warn("infer timedout");
      return ZT_HIF_TIMEOUT;
    }
    if (status != ZT_SUCCESS) return status;
  } else {
    auto handle = std::make_shared<hif_handle::HifHandle>(zeldevice::MCP0_INF_QID, std::make_shared<hif_req_t>(req));
    if (push_hif_req_async(handle) != ZT_SUCCESS) {
      logger->warn("infer timedout");
      return ZT_HIF_TIMEOUT;
    }
    if (const auto status = wait_for_hif_resp(handle, kHifWaitTimeoutUs); status != ZT_SUCCESS) return status;
    if (const auto answer = handle->get_hif_rsp()) rsp = *answer;
  }
  logger->trace("[HIF_RSP] id:", rsp.cmd_id);
  const auto word = zeldevice::hif_get<zeldevice::hif_rsp_field::COMMAND_STATUS, uint32_t>(rsp);
  if (word != zeldevice::HIF_RSP_POSITIVE) {
    logger->error("[HIF_RSP] Received negative response for inference:", word);
    return ZT_HIF_ERROR;
  }
  logger->trace("Received positive response");
  return ZT_SUCCESS;
}

// ---- responses ----

void Device::complete_hif_response(std::shared_ptr<hif_rsp_t> rsp) {
  const uint32_t cmd_id = rsp->cmd_id;
  if (!hif_handle_map->contains(cmd_id)) {
    if (const auto late = take_given_up(cmd_id)) {
      logger->warn("late answer for hif request", fmt::format("0x{:x}", cmd_id), "whose waiter gave up, taken");
      late->set_hif_rsp(std::move(rsp));
      if (!late->is_complete()) late->set_promise_value(hif_handle::HIF_COMPLETED);
      note_answered(cmd_id);
      return;
    }
    if (exited.load()) return;  // its request was aborted by exit
    logger->error("cmd_id doesn't exists, id:", fmt::format("0x{:x}", cmd_id),
                  ". Something is wrong, marking device as bad.");
    mark_device_bad(cmd_id);
    return;
  }
  auto handle = hif_handle_map->extract(cmd_id);
  if (!handle || !*handle) {
    // An abort took it between the two looks; the abort completed it.
    logger->error("should be here");
    return;
  }
  (*handle)->set_hif_rsp(std::move(rsp));
  note_answered(cmd_id);
  (*handle)->set_promise_value(hif_handle::HIF_COMPLETED);
  logger->debug("hif command ids to remove:", fmt::format("0x{:x}", cmd_id));
}

void Device::mark_device_bad(uint32_t) {
  set_device_state(ENDPOINT_STATE_FAULT);
  abort_all_flows();
  abort_flows();
  std::this_thread::sleep_for(kBadDevicePause);
  abort_all_flows();
  abort_flows();
}

bool Device::wait_for_outstanding(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(outstanding_mutex);
  // Stopping the tasks ends the wait at once.
  const bool ready = outstanding_changed.wait_for(lock, timeout, [this] {
    return !response_task_running.load() || (own_readers == 0 && hif_handle_map->size() != 0);
  });
  return ready && response_task_running.load();
}

void Device::wake_response_task() {
  // Only a wait that would now end is woken: a wake for nothing costs the
  // waking thread, and on a virtual machine that is the inference's thread.
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(outstanding_mutex);
    wake = own_readers == 0 && hif_handle_map->size() != 0;
  }
  if (wake) outstanding_changed.notify_all();
}

void Device::enter_own_read() {
  if (!flows_read_queue6) return;
  std::lock_guard<std::mutex> lock(outstanding_mutex);
  ++own_readers;
}

void Device::leave_own_read() {
  if (!flows_read_queue6) return;
  {
    std::lock_guard<std::mutex> lock(outstanding_mutex);
    --own_readers;
  }
  wake_response_task();
}

void Device::arm_host_interrupt(uint32_t bit) {
  ZelIOPtr handle = io;
  uint32_t value = 0;
  io->reg_read(kInterruptControlReg, value, no_context);
  io->reg_write(kInterruptControlReg, value | bit, no_context);
  host_intr_enable(&handle, kHifHostInterrupt);
}

bool Device::response_waiting() {
  ZelIOPtr handle = io;
  return hif_rsp_queue_has(&handle, zeldevice::MCP0_INF_QID, zeldevice::HIF_RSP_WORDS) == 1;
}

void Device::process_hif_responses() {
  if (logger->get_log_level() <= spdlog::level::trace) logger->trace(name + "_hif_req_processing_task");
  do {
    if (!is_pushing_refused()) {
      // A flow's thread may be reading answers: they are then its to complete.
      std::lock_guard<std::mutex> reader(queue6_reader);
      drain_queue6();
    }
    logger->trace("hif_req_processing_task terminated");
    arm_host_interrupt(kInterruptRearm);
    // A response that came after the last read but before the re-arm cleared
    // its pending bit raises nothing: look once more after re-arming.
  } while (!exited.load() && !is_pushing_refused() && response_waiting());
}

void Device::msi_response_task(const TaskPtr& task) {
  arm_host_interrupt(kInterruptArm);
  const auto wrapper = event_fd_wrapper;
  while (true) {
    task->advance();
    if (task->is_aborted() || !wrapper) break;
    if (!wait_for_outstanding(kQueueWait)) continue;
    // A response already waiting may have come before the interrupt was
    // armed; it would raise nothing more.
    if (!is_pushing_refused() && response_waiting()) {
      process_hif_responses();
      continue;
    }
    const int64_t interrupts = wrapper->wait_for_interrupt();
    if (task->is_aborted()) break;
    if (interrupts < 0) {
      logger->error(name, "msi wait failed");
      std::this_thread::sleep_for(kPendingConfigurationPause);
      continue;
    }
    if (interrupts == 0) continue;
    ZelIOPtr handle = io;
    host_intr_disable(&handle, kHifHostInterrupt);
    process_hif_responses();
  }
  logger->trace("hif_req_processing_task terminated");
}

void Device::usb_interrupt_task(const TaskPtr& task) {
  logger->debug("before read_dev_interrupt usb");
  arm_host_interrupt(kInterruptArm);
  const auto usb = std::dynamic_pointer_cast<zeldevice::Zel2UsbIO>(io);
  if (!usb) {
    logger->error(name, "backend has no interrupt endpoint, reading responses by polling");
    polling_response_task(task);
    return;
  }
  while (true) {
    task->advance();
    if (task->is_aborted()) break;
    if (!wait_for_outstanding(kQueueWait)) continue;
    if (!is_pushing_refused() && response_waiting()) {
      process_hif_responses();
      continue;
    }
    uint32_t word = 0;
    // A finite read, so that the stop flag is seen; a time-out just reads again.
    if (!usb->wait_for_interrupt_message(reinterpret_cast<uint8_t*>(&word), sizeof word, kUsbInterruptTimeoutMs)) {
      continue;
    }
    if (word == kUsbHifInterruptWord) {
      process_hif_responses();
    } else {
      logger->error("not proper usb interrupt is received");
    }
  }
  logger->debug("after read_dev_interrupt usb");
}

void Device::polling_response_task(const TaskPtr& task) {
  uint32_t empty_reads = 0;
  std::chrono::microseconds pause = kPollPause;
  while (true) {
    task->advance();
    if (task->is_aborted()) break;
    if (!wait_for_outstanding(kQueueWait)) {
      empty_reads = 0;
      pause = kPollPause;
      continue;
    }
    if (is_pushing_refused()) {
      std::this_thread::sleep_for(kBadStatePause);
      continue;
    }
    // The blocking read, one pass at a time, so that the stop flag is seen.
    auto rsp = std::make_shared<hif_rsp_t>();
    zt_status_code read = ZT_HIF_POP_FAILED;
    {
      std::lock_guard<std::mutex> reader(queue6_reader);
      read = read_hif_rsp(io, zeldevice::MCP0_INF_QID, true, *rsp);
      if (read == ZT_SUCCESS) complete_hif_response(std::move(rsp));
    }
    if (read == ZT_SUCCESS) {
      empty_reads = 0;
      pause = kPollPause;
      continue;
    }
    std::this_thread::sleep_for(pause);
    if (++empty_reads > kPollFastReads) pause = std::min<std::chrono::microseconds>(pause * 2, kPollPauseLast);
  }
  logger->trace("hif_req_processing_task terminated");
}

// ---- queue draining and ports ----

zt_status_code Device::read_hif_response_port(ZelIOPtr target, uint32_t qid, uint32_t bytes, uint8_t* buffer) {
  const uint64_t port = kHifResponsePortBase + 16ull * qid;
  const int32_t type = interface_type(target);
  if (type == zeldevice::INTERFACE_TYPE_PCIE) {
    logger->trace("using PCIe ");
    for (uint32_t offset = 0; offset + 4 <= bytes; offset += 4) {
      uint32_t word = 0;
      target->reg_read(port, word, no_context);
      std::memcpy(buffer + offset, &word, sizeof word);
    }
  } else if (type == zeldevice::INTERFACE_TYPE_USB) {
    logger->trace("using USB ");
    for (uint32_t offset = 0; offset + 16 <= bytes; offset += 16) {
      target->buf_read(port, buffer + offset, 16, no_context);
    }
  }
  return ZT_SUCCESS;
}

zt_status_code Device::write_hif_request_port(ZelIOPtr target, uint32_t qid, uint32_t bytes, const uint8_t* buffer) {
  const uint64_t port = kHifRequestPortBase + 16ull * qid;
  const int32_t type = interface_type(target);
  if (type == zeldevice::INTERFACE_TYPE_PCIE) {
    logger->trace("using PCIe ");
    for (uint32_t offset = 0; offset + 4 <= bytes; offset += 4) {
      uint32_t word = 0;
      std::memcpy(&word, buffer + offset, sizeof word);
      target->reg_write(port, word, no_context);
    }
  } else if (type == zeldevice::INTERFACE_TYPE_USB) {
    logger->trace("using USB ");
    for (uint32_t offset = 0; offset + 16 <= bytes; offset += 16) {
      target->buf_write(port, buffer + offset, 16, no_context);
    }
  }
  return ZT_SUCCESS;
}

zt_status_code Device::flush_hif_queue(ZelIOPtr target, uint32_t qid) {
  logger->debug(name, "flushing hif queue, qid:", qid, " ...");
  uint32_t req_occupancy = 0;
  uint32_t rsp_occupancy = 0;
  hif_get_req_queue_occupancy(&target, qid, &req_occupancy);
  hif_get_rsp_queue_occupancy(&target, qid, &rsp_occupancy);
  logger->trace("initial req_occ_cnt:", req_occupancy);
  logger->trace("initial rsp_occ_cnt:", rsp_occupancy);
  // A backend whose port reads take nothing out would never empty the queue.
  const int32_t type = interface_type(target);
  const bool drains = type == zeldevice::INTERFACE_TYPE_PCIE || type == zeldevice::INTERFACE_TYPE_USB;
  uint32_t reads = 0;
  while (rsp_occupancy != 0 && drains && reads++ < kFlushReadLimit) {
    uint8_t discarded[zeldevice::HIF_RSP_SIZE];
    read_hif_response_port(target, qid, zeldevice::HIF_RSP_SIZE, discarded);
    hif_get_rsp_queue_occupancy(&target, qid, &rsp_occupancy);
    logger->debug("rsp_occ_cnt:", rsp_occupancy);
  }
  logger->info(name, "flushed hif queue", qid);
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::device_manager
