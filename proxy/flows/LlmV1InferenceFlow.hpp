#pragma once
// One request of the first LLM family (codes 104 token step, 105 prompt) for
// a model of the first LLM format: fixed input and output sizes chosen by
// the model type (2 static, 3 dynamic), inputs from the payload only. The
// answers carry no status fields. A payload shorter than its fixed input
// size is refused before any device access with 561 (extended code 27).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flows/FlowFactory.hpp"
#include "flows/LlmInferenceFlowBase.hpp"

namespace tvx::wox::proxy::flows {

class LLMInferenceFlow : public LlmInferenceFlowBase {
 public:
  static constexpr size_t kPromptBlockCount = 42880;
  static constexpr uint32_t kStaticPromptInput = 2097152;
  static constexpr uint32_t kStaticTokenInput = 8192;
  static constexpr uint32_t kDynamicTokenInput = 4096;
  static constexpr uint32_t kStaticOutput = 303872;
  static constexpr uint32_t kDynamicOutput = 607744;

  LLMInferenceFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                   std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                   std::shared_ptr<device_manager::IDeviceManager> device_manager,
                   std::shared_ptr<lb::ILoadBalancer> load_balancer);

  // Every stretch of the model's memory an inference of either family code
  // reads or writes, from the (rebased) parameter record.
  static std::vector<DeviceRegion> header_regions(const model::model_context& context, model::IModel& model);

  zt_status_code init() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;

 private:
  bool dynamic() const;
  zt_status_code write_inputs(bool prompt);
};

// The factory row of flow type 4, over the process-wide device manager and load balancer.
FlowMaker llm_inference_flow_row();

}  // namespace tvx::wox::proxy::flows
