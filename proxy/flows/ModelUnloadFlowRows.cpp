/*
 * Registers the makers through which the flow factory builds the unload flows. A maker passes the
 * request context from FlowArguments to a new flow and, where the flow needs them, fetches the
 * device manager and factory at that moment. A null return means that an argument the flow cannot
 * do without was absent.
 */
#include "flows/ModelUnloadFlowRows.hpp"

#include "device_manager/DeviceManager.hpp"
#include "flows/ModelUnloadBarrierFlow.hpp"
#include "flows/ModelUnloadFlow.hpp"

namespace tvx::wox::proxy::flows {

void add_model_unload_rows(FlowMakers& makers, ModelUnloadServices s) {
  // The defaults are filled in before the lambdas below copy s, since a later change would not
  // reach their copies. They are look-ups that run when a flow is made, so registering the rows
  // does not itself fetch the device manager.
  if (!s.device_manager) s.device_manager = [] { return device_manager::DeviceManager::get_device_manager(); };
  if (!s.flow_factory) s.flow_factory = [] { return get_flow_factory(); };
  makers[MODEL_UNLOAD_FLOW] = [s](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<ModelUnloadFlow>(name, a.req, a.payload, a.client, a.parent, id, a.devices, a.model,
                                             s.device_manager(), s.flow_factory());
  };
  makers[MODEL_UNLOAD_SUB_FLOW] = [s](const std::string& name, uint64_t id,
                                      const FlowArguments& a) -> std::shared_ptr<IFlow> {
    if (!a.device || !a.model) return nullptr;
    return std::make_shared<ModelUnloadSubFlow>(name, a.req, a.payload, a.client, a.parent, id, a.device, a.model,
                                                s.flow_factory(), s.settings);
  };
  makers[CLIENT_DISCONNECT_MODEL_UNLOAD_FLOW] = [s](const std::string& name, uint64_t id,
                                                    const FlowArguments& a) -> std::shared_ptr<IFlow> {
    if (!a.client) return nullptr;
    return std::make_shared<ClientDisconnectModelUnloadFlow>(name, a.req, a.payload, a.client, a.parent, id,
                                                             s.device_manager(), s.flow_factory());
  };
  makers[MODEL_UNLOAD_BARRIER_FLOW] = [s](const std::string& name, uint64_t id,
                                          const FlowArguments& a) -> std::shared_ptr<IFlow> {
    if (!a.device) return nullptr;
    return std::make_shared<ModelUnloadBarrierFlow>(name, a.client, a.parent, id, a.device, s.settings.barrier_bound);
  };
}

}  // namespace tvx::wox::proxy::flows
