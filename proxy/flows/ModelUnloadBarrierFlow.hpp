#pragma once
// The drain point of a model unload: queued on a device's inference pipeline
// behind every inference already there, it is waited for by the device's
// inference-wait task only after all of them, and that wait releases the
// unload. It counts as load on the device (0.0) until it is flushed once.
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "flows/BaseFlow.hpp"
#include "flows/IFlowFactory.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

// What every flow of an unload shares: abort is final and answers 702 unless
// an earlier status stands.
class UnloadFlowBase : public BaseFlow {
 public:
  zt_status_code abort() override;

 protected:
  template <typename... Args>
  UnloadFlowBase(std::shared_ptr<logger::LoggerFacade> log, Args&&... base)
      : BaseFlow(std::forward<Args>(base)...), log(std::move(log)) {}

  std::shared_ptr<logger::LoggerFacade> log;
};

class ModelUnloadBarrierFlow : public UnloadFlowBase, public std::enable_shared_from_this<ModelUnloadBarrierFlow> {
 public:
  // Inferences queued before the barrier end by their own time-outs; past
  // this the unload gives up rather than hold the model-flow task.
  static constexpr std::chrono::milliseconds kDefaultBound{120000};

  // The parent is not kept.
  ModelUnloadBarrierFlow(std::string instance_name, std::shared_ptr<client_manager::IConnectedClient> client,
                         std::shared_ptr<IFlow> parent, uint64_t id, std::shared_ptr<device_manager::IDevice> device,
                         std::chrono::milliseconds bound = kDefaultBound);

  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code init() override;
  // 0 once the device's inference-wait task has reached the barrier; 702
  // when the barrier was aborted (its device stopped or went bad); 402 when
  // the bound passed first.
  zt_status_code wait_for_completion() override;
  uint32_t get_cycles() override { return 0; }
  std::optional<double> get_estimated_latency() override;
  zt_status_code set_estimated_latency(double value, bool engaged) override;
  zt_status_code flush_estimated_latency() override;

 private:
  std::promise<FlowState> promise;
  std::future<FlowState> future;
  std::chrono::milliseconds bound;
  std::mutex latency_mutex;
  std::optional<double> estimated_latency;
};

}  // namespace tvx::wox::proxy::flows
