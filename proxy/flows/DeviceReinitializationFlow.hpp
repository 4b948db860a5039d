#pragma once
// Brings one device back after the host resumed from sleep. The scratch
// register tells whether the device kept what the proxy configured; if not,
// the backend is set up again, boot status and firmware are checked, MCP0 is
// stopped, the device's flows aborted and its management queue drained,
// DDR optionally retrained, the processors booted and the models reloaded.
// Every device access of the sequence goes through the scratch-checking
// wrapper, so an abort or a foreign reset ends it at the next access.
//
// The outcome is the flow's status and the device state finish sets (4 or 2);
// the flow state stays FLOW_ACTIVE.
#include <functional>
#include <memory>
#include <string>

#include "flows/BaseFlow.hpp"
#include "flows/FlowStateCheckingZelIOWrapper.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::device_manager {
class Device;
}

namespace tvx::wox::proxy::flows {

// Read and logged with the scratch register before anything is decided.
inline constexpr uint64_t SBP_STATUS_REGISTER = 0x10006084;

class DeviceReinitializationFlow : public BaseFlow, public std::enable_shared_from_this<DeviceReinitializationFlow> {
 public:
  DeviceReinitializationFlow(const std::string& instance_name, std::shared_ptr<device_manager::Device> device,
                             uint64_t id, bool ddr_retrain_on_resume);

  // State 1, then the backend's resume and init (not through the wrapper).
  zt_status_code init() override;
  // The recovery sequence; its outcome is the flow's status, not the result.
  zt_status_code run() override;
  zt_status_code begin() override { return ZT_SUCCESS; }
  zt_status_code wait() override { return ZT_SUCCESS; }
  // State 2 when the status is not 0, else 4.
  zt_status_code finish() override;
  // Closes the wrapper: the running sequence stops at its next access.
  zt_status_code abort() override;
  status_code_fields wait_for_result() override;
  uint32_t get_cycles() override { return 0xFFFFFFFF; }

  // Two steps that the chip cannot be made to fail on demand, replaceable
  // for tests; empty: the device's own.
  struct StepOverrides {
    std::function<int32_t()> stop_mcp0;
    std::function<zt_status_code()> flush_management_queue;
  };
  void override_steps(StepOverrides steps) { overrides = std::move(steps); }

 private:
  // How the steps before the scratch update ended.
  enum class Outcome { intact, ended, counters_only, recovered };
  Outcome recover();

  bool ddr_retrain_on_resume;
  std::shared_ptr<device_manager::Device> reinit_device;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<FlowStateCheckingZelIOWrapper> io_wrapper;
  StepOverrides overrides;
};

}  // namespace tvx::wox::proxy::flows
