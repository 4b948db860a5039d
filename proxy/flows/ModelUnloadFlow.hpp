#pragma once
// The two unloads that remove a model from devices through per-device
// sub-flows: a client's request to unload a model from some of its devices
// (answered once), and the unload of every model of a client that went away
// (answered never). Neither touches a device on which another client still
// uses the model, and a model leaves the device manager's map only when no
// client holds it and no device still has it placed.
#include <cstdint>
#include <memory>
#include <vector>

#include "flows/BaseFlow.hpp"
#include "flows/IFlowFactory.hpp"
#include "flows/ModelUnloadSubFlow.hpp"
#include "model_map/ClientModelMap.hpp"

namespace tvx::wox::proxy::device_manager {
class IDeviceManager;
}
namespace tvx::wox::proxy::model_map {
class DeviceSet;
}

namespace tvx::wox::proxy::flows {

// What the two unloads share: sub-flows made and started per device, waited
// for, and the failed-device mask.
class ModelUnloadParent : public UnloadFlowBase {
 protected:
  using UnloadFlowBase::UnloadFlowBase;

  // A sub-flow for `model` on `dev`, or empty.
  std::shared_ptr<IFlow> make_subflow(const std::shared_ptr<model::IModel>& model,
                                      const std::shared_ptr<device_manager::IDevice>& dev,
                                      const std::shared_ptr<IFlow>& self);
  // init and run; a sub-flow that did not start is finished here and its
  // device marked. False when it did not start.
  bool start_subflow(const std::shared_ptr<IFlow>& sub);
  void mark_failed(const std::shared_ptr<device_manager::IDevice>& dev);
  // Hands `self` to the device manager's task: success once it is taken.
  zt_status_code submit_to_manager(const std::shared_ptr<IFlow>& self);
  // Waits for every sub-flow (each within its own bound).
  void wait_for_subflows();
  // Whether some device still has the model placed.
  bool placed_anywhere(const std::shared_ptr<model::IModel>& model);

  std::shared_ptr<device_manager::IDeviceManager> device_manager;
  IFlowFactory* flow_factory = nullptr;
  uint32_t failed_epids = 0;
  // The sub-flows that were started; only those are waited for.
  std::vector<std::shared_ptr<IFlow>> started;
};

class ModelUnloadFlow : public ModelUnloadParent,
                        public IScopedFlow,
                        public std::enable_shared_from_this<ModelUnloadFlow> {
 public:
  ModelUnloadFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                  std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent,
                  uint64_t id, DeviceListPtr devices, std::shared_ptr<model::IModel> model,
                  std::shared_ptr<device_manager::IDeviceManager> device_manager, IFlowFactory* flow_factory);

  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code init() override;
  uint32_t get_cycles() override { return 0; }

  uint32_t get_failed_epids() const { return failed_epids; }
  // The model.
  FlowScope flow_scope() override;

 private:
  std::shared_ptr<model_map::IClientModelMap> client_map();
  void update_client_map();
  void create_subflows();
  void submit_subflows();
  // A device the model stays placed on goes back into the client's set, so
  // the client can still use it and unload it again.
  void keep_for_client(const std::shared_ptr<device_manager::IDevice>& dev);

  std::shared_ptr<model::IModel> model;
  DeviceListPtr devices;
  std::shared_ptr<model_map::DeviceSet> loaded_devices;
  // Requested devices left to another client's use of the model.
  size_t shared_devices = 0;
};

class ClientDisconnectModelUnloadFlow : public ModelUnloadParent,
                                        public IScopedFlow,
                                        public std::enable_shared_from_this<ClientDisconnectModelUnloadFlow> {
 public:
  ClientDisconnectModelUnloadFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                  std::shared_ptr<client_manager::IConnectedClient> client,
                                  std::shared_ptr<IFlow> parent, uint64_t id,
                                  std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                  IFlowFactory* flow_factory);
  ~ClientDisconnectModelUnloadFlow() override;

  zt_status_code run() override;
  zt_status_code begin() override;
  zt_status_code wait() override;
  zt_status_code finish() override;
  zt_status_code init() override;
  uint32_t get_cycles() override { return 0; }

  uint32_t get_failed_epids() const { return failed_epids; }
  // Every model the client left.
  FlowScope flow_scope() override;

 private:
  void remove_devices_from_client_map();
  void create_subflows();
  void submit_subflows();

  std::shared_ptr<model_map::DeviceSet> current_devices;
  std::vector<std::shared_ptr<model::IModel>> models;
  std::shared_ptr<model_map::ModelDeviceMap> own_map;
};

}  // namespace tvx::wox::proxy::flows
