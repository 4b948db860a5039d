#pragma once
// The preparation for a host suspend: holds back new inferences, puts every
// device back into the state that needs configuration, waits until no
// recovery is pending and aborts the work queued on the devices. The sleep
// monitor runs it synchronously on its listener thread.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "concurrent/Queue.hpp"
#include "ProxyHostSleepExitFlow.hpp"
#include "SleepSideInterfaces.hpp"

namespace tvx::wox::proxy::flows {

class ProxyHostSleepEnterFlow : public IFlow {
 public:
  using RecoveryQueue = concurrent::Queue<std::shared_ptr<ProxyHostSleepExitFlow>>;
  // Between two aborts of a queued recovery that the processor has not yet removed.
  static constexpr std::chrono::milliseconds kRecoveryRetryPause{100};

  ProxyHostSleepEnterFlow(uint64_t n, std::shared_ptr<RecoveryQueue> recovery_queue, HostSleepServices services);

  std::string get_instance_name() override;
  zt_status_code run() override;
  zt_status_code begin() override;
  status_code_fields wait_for_result() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code abort() override;
  zt_status_code init() override;
  zt_status_code wait_for_completion() override;
  FlowState get_flow_state() override;
  zt_status_code get_status() override;
  void set_flow_state(FlowState state) override;
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override;
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() override;
  std::shared_ptr<device_manager::IDevice> get_device() override;

 private:
  const std::string name_;
  std::shared_ptr<RecoveryQueue> recovery_queue_;
  const HostSleepServices services_;
};

}  // namespace tvx::wox::proxy::flows
