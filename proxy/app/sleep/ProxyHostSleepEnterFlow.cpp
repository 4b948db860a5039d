#include "ProxyHostSleepEnterFlow.hpp"

#include <thread>
#include <utility>

namespace tvx::wox::proxy::flows {

namespace {
constexpr std::chrono::seconds kRecoveryWait{1};
}  // namespace

ProxyHostSleepEnterFlow::ProxyHostSleepEnterFlow(uint64_t n, std::shared_ptr<RecoveryQueue> recovery_queue,
                                                 HostSleepServices services)
    : name_("ProxyHostSleepEnterFlow_" + std::to_string(n)),
      recovery_queue_(std::move(recovery_queue)),
      services_(std::move(services)) {}

std::string ProxyHostSleepEnterFlow::get_instance_name() { return name_; }

zt_status_code ProxyHostSleepEnterFlow::run() {
  if (services_.set_inference_barrier) services_.set_inference_barrier();
  auto devices = services_.get_list_of_devices ? services_.get_list_of_devices() : std::nullopt;
  if (!devices) return ZT_SUCCESS;

  for (const auto& device : *devices)
    if (device) device->set_device_state(ENDPOINT_STATE_PENDING_CONFIGURATION);

  // A queued recovery must not re-initialise devices while the host goes
  // down. The processor removes it once its steps have returned; until then
  // it is aborted again, with a pause so that this thread does not spin.
  while (recovery_queue_->size() > 0) {
    auto pending = recovery_queue_->tpeek(kRecoveryWait);
    if (pending) (*pending)->abort();
    if (recovery_queue_->empty()) break;
    std::this_thread::sleep_for(kRecoveryRetryPause);
  }

  // Again: an aborted recovery that was finishing may have lifted it meanwhile.
  if (services_.set_inference_barrier) services_.set_inference_barrier();
  for (const auto& device : *devices)
    if (device) device->abort_all_flows();
  return ZT_SUCCESS;
}

zt_status_code ProxyHostSleepEnterFlow::begin() { return ZT_SUCCESS; }
zt_status_code ProxyHostSleepEnterFlow::init() { return ZT_SUCCESS; }
zt_status_code ProxyHostSleepEnterFlow::wait() { return ZT_SUCCESS; }
zt_status_code ProxyHostSleepEnterFlow::finish() { return ZT_SUCCESS; }
zt_status_code ProxyHostSleepEnterFlow::abort() { return ZT_SUCCESS; }
zt_status_code ProxyHostSleepEnterFlow::wait_for_completion() { return ZT_SUCCESS; }
status_code_fields ProxyHostSleepEnterFlow::wait_for_result() { return {ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0}; }
FlowState ProxyHostSleepEnterFlow::get_flow_state() { return FLOW_SUCCESS; }
zt_status_code ProxyHostSleepEnterFlow::get_status() { return ZT_SUCCESS; }
void ProxyHostSleepEnterFlow::set_flow_state(FlowState) {}
std::optional<std::shared_ptr<IFlow>> ProxyHostSleepEnterFlow::get_parent_flow() { return std::nullopt; }
std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> ProxyHostSleepEnterFlow::get_subflows() {
  return std::nullopt;
}
std::shared_ptr<device_manager::IDevice> ProxyHostSleepEnterFlow::get_device() { return nullptr; }

}  // namespace tvx::wox::proxy::flows
