#pragma once
// The recovery after a host resume: one device re-initialisation per device,
// run one after another, then the inference barrier is lifted. Queued by the
// sleep monitor and run by its recovery-flow processor; a later resume or
// suspend aborts it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "concurrent/Queue.hpp"
#include "logger/Logger.hpp"
#include "SleepSideInterfaces.hpp"

namespace tvx::wox::proxy::flows {

class ProxyHostSleepExitFlow : public IFlow {
 public:
  using SubflowQueue = concurrent::Queue<std::shared_ptr<IFlow>>;

  ProxyHostSleepExitFlow(uint64_t n, bool ddr_train_on_s3_exit, HostSleepServices services);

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
  bool is_aborted() const { return state_.load() == FLOW_ABORTED; }

  const bool ddr_train_on_s3_exit_;
  // Held while a subflow executes, for the whole of abort, and while init
  // queues the subflows, so that abort never races with them.
  std::mutex mutex_;
  const std::string name_;
  std::atomic<int32_t> state_{FLOW_INIT};
  // Devices that no re-initialisation was made for: they are not recovered.
  std::atomic<size_t> unrecovered_{0};
  std::shared_ptr<logger::LoggerFacade> logger_;
  std::shared_ptr<SubflowQueue> subflows_;
  const HostSleepServices services_;
};

}  // namespace tvx::wox::proxy::flows
