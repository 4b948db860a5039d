/*
 * Fills three entries of the flow factory's maker table, so that a flow type can be turned into a
 * flow object from one common argument bundle. The load flow also receives the factory itself,
 * through which it can create its sub-flows, while the two placement makers pass on the parent,
 * device and model from the bundle.
 */
#include "flows/ModelLoadFlowRows.hpp"

#include "device_manager/DeviceManager.hpp"
#include "flows/LlmLoadSubFlow.hpp"
#include "flows/ModelLoadFlow.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "model/ModelParserFactory.hpp"

namespace tvx::wox::proxy::flows {

void add_model_load_rows(FlowMakers& makers) {
  // A load by path hands in the descriptor its connection opened as ip_fds.
  makers[MODEL_LOAD_FLOW] = [](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<ModelLoadFlow>(name, a.req, a.payload, a.client, id,
                                           device_manager::DeviceManager::get_device_manager(),
                                           model::ModelParserFactory::get_instance(), get_flow_factory(), a.ip_fds);
  };
  makers[MODEL_LOAD_SUB_FLOW] = [](const std::string& name, uint64_t id,
                                   const FlowArguments& a) -> std::shared_ptr<IFlow> {
    // A placement needs both a device and a model, so the maker yields a null flow without them
    // and callers have to check for it.
    if (!a.device || !a.model) return nullptr;
    return std::make_shared<ModelLoadSubFlow>(name, a.req, a.payload, a.client, a.parent, id, a.device, a.model,
                                              device_manager::DeviceManager::get_device_manager());
  };
  makers[LLM_MODEL_LOAD_SUB_FLOW] = [](const std::string& name, uint64_t id,
                                       const FlowArguments& a) -> std::shared_ptr<IFlow> {
    if (!a.device || !a.model) return nullptr;
    return std::make_shared<LLMModelLoadSubFlow>(name, a.req, a.payload, a.client, a.parent, id, a.device, a.model,
                                                 device_manager::DeviceManager::get_device_manager());
  };
}

}  // namespace tvx::wox::proxy::flows
