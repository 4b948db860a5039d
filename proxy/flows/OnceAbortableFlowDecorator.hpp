#pragma once
// Wraps a flow so that it is aborted at most once and, once aborted, no
// life-cycle call made through the wrapper reaches the flow. The debug-access
// flows come wrapped from the flow factory: their abort and their device work
// must not overlap.
//
// Only calls made through the wrapper are guarded; a wrapped flow that queues
// itself on a device is driven there directly.
#include <memory>
#include <mutex>

#include "flows/IFlow.hpp"
#include "flows/IWorkItem.hpp"

namespace tvx::wox::proxy::flows {

class OnceAbortableFlowDecorator : public IFlow, public lb::IWorkItem {
 public:
  explicit OnceAbortableFlowDecorator(std::shared_ptr<IFlow> flow);

  std::string get_instance_name() override { return flow->get_instance_name(); }
  // Guarded: after the first abort they return its result without entering the flow.
  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code init() override;
  // Reaches the flow once; later calls return the first result.
  zt_status_code abort() override;
  // Not forwarded: {205, 0, 1, 0} and 0.
  status_code_fields wait_for_result() override;
  zt_status_code wait_for_completion() override { return ZT_SUCCESS; }
  // Forwarded under the lock, also after abort.
  FlowState get_flow_state() override;
  zt_status_code get_status() override;
  void set_flow_state(FlowState state) override;
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() override;
  // Forwarded without the lock.
  std::optional<std::shared_ptr<IFlow>> get_parent_flow() override { return flow->get_parent_flow(); }
  std::shared_ptr<device_manager::IDevice> get_device() override { return flow->get_device(); }

  // The wrapped flow's work item; a flow that is none answers 0, -1 and 205.
  uint64_t get_work_id() override;
  int32_t get_work_type() override;
  uint32_t get_cycles() override;
  std::optional<double> get_estimated_latency() override;
  zt_status_code set_estimated_latency(double value, bool engaged) override;
  zt_status_code flush_estimated_latency() override;

 private:
  template <typename Operation>
  zt_status_code guarded(Operation operation);

  std::shared_ptr<IFlow> flow;
  std::shared_ptr<lb::IWorkItem> work_item;  // the same object seen as a work item
  std::mutex mutex;
  bool aborted = false;
  zt_status_code abort_result = ZT_SUCCESS;
};

}  // namespace tvx::wox::proxy::flows
