/*
 * Recovers the devices after a resume: init() queues one re-initialisation subflow per device,
 * run() executes them one at a time, and finish() lifts the inference barrier unless the flow was
 * aborted or a device got no subflow. The steps run in that order on one thread, while abort() may
 * come from another at any point. The mutex guards the subflow queue, and the abort state is set
 * before abort() takes that mutex, so the other steps see it as soon as they next hold the lock.
 */
#include "ProxyHostSleepExitFlow.hpp"

#include <chrono>
#include <utility>

namespace tvx::wox::proxy::flows {

namespace {
constexpr std::chrono::seconds kSubflowWait{1};
}  // namespace

ProxyHostSleepExitFlow::ProxyHostSleepExitFlow(uint64_t n, bool ddr_train_on_s3_exit, HostSleepServices services)
    : ddr_train_on_s3_exit_(ddr_train_on_s3_exit),
      name_("ProxyHostSleepExitFlow_" + std::to_string(n)),
      logger_(logger::LoggerFactory::make(name_)),
      subflows_(SubflowQueue::make(name_ + "_device_flows_q")),
      services_(std::move(services)) {}

std::string ProxyHostSleepExitFlow::get_instance_name() { return name_; }

zt_status_code ProxyHostSleepExitFlow::init() {
  logger_->warn("initialized recovery flow, submit subflows for all devices");
  auto devices = services_.get_list_of_devices ? services_.get_list_of_devices() : std::nullopt;
  if (!devices) {
    logger_->warn("no devices found, nothing to recover");
    return ZT_SUCCESS;
  }
  // Pushing under the mutex leaves an abort two outcomes: its state is already visible to the
  // check below, or it waits here and then drains everything pushed.
  std::lock_guard<std::mutex> lock(mutex_);
  // An abort that came first leaves nothing to recover: re-initialising
  // devices now would race with the suspend that aborted this flow.
  if (is_aborted()) {
    logger_->warn("recovery aborted before its subflows were submitted");
    return ZT_SUCCESS;
  }
  for (const auto& device : *devices) {
    if (!device) continue;
    auto subflow = services_.make_device_reinitialization_flow
                       ? services_.make_device_reinitialization_flow(name_, device, 0, ddr_train_on_s3_exit_)
                       : nullptr;
    if (!subflow) {
      logger_->error("no device re-initialisation available for", device->get_name());
      // The remaining devices still get their subflows; the count makes finish() report the
      // failure.
      ++unrecovered_;
      continue;
    }
    subflows_->push(std::move(subflow));
  }
  return ZT_SUCCESS;
}

// The mutex is held through one whole subflow and released between two. With three devices and an
// abort during the first, that one completes, abort() then gets the mutex, and the other two are
// aborted without having started.
zt_status_code ProxyHostSleepExitFlow::run() {
  while (!subflows_->empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (is_aborted()) break;  // abort drains what is left
    auto subflow = subflows_->tpeek(kSubflowWait);
    if (!subflow) continue;
    logger_->info("run flow instance=", (*subflow)->get_instance_name());
    (*subflow)->begin();
    (*subflow)->init();
    (*subflow)->run();
    (*subflow)->wait();
    (*subflow)->finish();
    // Only run and abort remove entries, both under the mutex: this is the one just run.
    subflows_->tpop(kSubflowWait);
  }
  return ZT_SUCCESS;
}

// When there is no device list nothing is counted as unrecovered, so the barrier is lifted.
zt_status_code ProxyHostSleepExitFlow::finish() {
  // Devices that were not re-initialised must not read as recovered: their
  // inferences stay held back, as after an aborted recovery, until a later
  // one completes.
  if (const size_t left = unrecovered_.load(); left > 0) {
    logger_->error("recovery failed,", left, "device(s) not re-initialised, inferences stay held back");
    int32_t expected = FLOW_INIT;
    // Swaps only from FLOW_INIT, so an abort recorded earlier is not overwritten by the failure.
    state_.compare_exchange_strong(expected, FLOW_FAILURE);
    return ZT_PROXY_DEVICE_INIT_FAILURE;
  }
  // An abort can still land between this test and the call; the enter flow allows for it by
  // setting the barrier again once the recovery queue is empty.
  if (!is_aborted() && services_.clear_inference_barrier) services_.clear_inference_barrier();
  return ZT_SUCCESS;
}

zt_status_code ProxyHostSleepExitFlow::abort() {
  logger_->warn("aborting flow");
  // Set before locking: run() may hold the mutex for a long subflow and must find the state on its
  // next pass. Repeated aborts are harmless, as they find the queue already drained.
  state_.store(FLOW_ABORTED);
  std::lock_guard<std::mutex> lock(mutex_);
  while (!subflows_->empty()) {
    auto subflow = subflows_->tpeek(kSubflowWait);
    if (!subflow) continue;
    (*subflow)->abort();
    subflows_->tpop(kSubflowWait);
  }
  return ZT_SUCCESS;
}

zt_status_code ProxyHostSleepExitFlow::begin() { return ZT_SUCCESS; }
// run() does its work synchronously, so nothing is left to wait for.
zt_status_code ProxyHostSleepExitFlow::wait() { return ZT_SUCCESS; }
zt_status_code ProxyHostSleepExitFlow::wait_for_completion() { return ZT_SUCCESS; }
status_code_fields ProxyHostSleepExitFlow::wait_for_result() { return {ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0}; }
FlowState ProxyHostSleepExitFlow::get_flow_state() { return static_cast<FlowState>(state_.load()); }
// Looks at the count alone: an aborted flow with no unrecovered device still reads ZT_SUCCESS
// here, and only get_flow_state() shows the abort.
zt_status_code ProxyHostSleepExitFlow::get_status() {
  return unrecovered_.load() > 0 ? ZT_PROXY_DEVICE_INIT_FAILURE : ZT_SUCCESS;
}
void ProxyHostSleepExitFlow::set_flow_state(FlowState state) { state_.store(state); }
std::optional<std::shared_ptr<IFlow>> ProxyHostSleepExitFlow::get_parent_flow() { return std::nullopt; }
std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> ProxyHostSleepExitFlow::get_subflows() {
  return std::nullopt;
}
std::shared_ptr<device_manager::IDevice> ProxyHostSleepExitFlow::get_device() { return nullptr; }

}  // namespace tvx::wox::proxy::flows
