#pragma once
// Sends a client's LLM settings (sampling parameters and the switches that
// move pre- and post-processing onto the chip) for one loaded LLM v2 model
// to the one device the request names, and stores them in the model's
// binding on that device once the firmware accepts them; later inferences
// there follow them.
//
// Only a model the calling client holds on that device can be configured.
// init and run run on the client's endpoint-flow task; begin, wait and
// finish on the device's device-request task.
#include <cstdint>
#include <memory>

#include "flows/BaseFlow.hpp"
#include "flows/FlowFactory.hpp"
#include "hif_handle/HifHandle.hpp"

namespace tvx::wox::proxy::device_manager {
class IDeviceManager;
}
namespace tvx::wox::proxy::model {
class ModelDeviceBinding;
}

namespace tvx::wox::proxy::flows {

class LLMConfigUpdateFlow : public BaseFlow, public std::enable_shared_from_this<LLMConfigUpdateFlow> {
 public:
  static constexpr uint32_t kWaitUs = 60000000;

  LLMConfigUpdateFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                      std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                      std::shared_ptr<device_manager::IDeviceManager> device_manager);

  zt_status_code init() override;
  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code abort() override;
  uint32_t get_cycles() override { return 0xFFFFFFFF; }

 private:
  zt_status_code refuse(const char* message);

  std::shared_ptr<device_manager::IDeviceManager> device_manager;
  std::shared_ptr<model::IModel> model;
  std::shared_ptr<model::ModelDeviceBinding> binding;
  std::shared_ptr<zt_llm_cfg_upd_req_t> params;
  std::shared_ptr<hif_handle::HifHandle> hif_handle;
  // Only a request that went out is waited for.
  bool pushed = false;
};

// The factory row of flow type 6, over the process-wide device manager.
FlowMaker llm_config_update_flow_row();

}  // namespace tvx::wox::proxy::flows
