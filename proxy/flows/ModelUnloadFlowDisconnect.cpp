// The unload of every model of a client that went away.
#include "client_manager/IConnectedClient.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/ModelUnload.hpp"
#include "flows/ModelUnloadFlow.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model_map/DeviceSet.hpp"
#include "model_map/MasterMap.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ClientDisconnectModelUnloadFlow");

}  // namespace

ClientDisconnectModelUnloadFlow::ClientDisconnectModelUnloadFlow(
    std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
    std::shared_ptr<client_manager::IConnectedClient> client, std::shared_ptr<IFlow> parent, uint64_t id,
    std::shared_ptr<device_manager::IDeviceManager> manager, IFlowFactory* factory)
    : ModelUnloadParent(L, std::move(instance_name), std::move(req), std::move(payload), std::move(client),
                        std::move(parent), id, CLIENT_DISCONNECT_MODEL_UNLOAD_FLOW),
      own_map(std::make_shared<model_map::ModelDeviceMap>("map_ModelMap")) {
  device_manager = std::move(manager);
  flow_factory = factory;
  L->trace(this->instance_name, ": constructor called");
  concurrent::detail::watchdog_observe(own_map);
}

ClientDisconnectModelUnloadFlow::~ClientDisconnectModelUnloadFlow() { own_map->abort(); }

zt_status_code ClientDisconnectModelUnloadFlow::init() {
  L->debug("instance name=" + instance_name + " init");
  status = ZT_SUCCESS;
  return ZT_SUCCESS;
}

// Moves the client's records into this flow. The list in models later drives flow_scope,
// create_subflows and wait, while own_map keeps the device set of each model. A missing client or
// map leaves both untouched.
void ClientDisconnectModelUnloadFlow::remove_devices_from_client_map() {
  const auto map = client ? client->get_client_map() : nullptr;
  if (!map) return;
  models = map->get_models();
  for (const auto& m : models) {
    const auto set = map->get_devices(m);
    L->debug("remove_devices_from_client_map, instance: ", instance_name, ": model_id: ", m->get_crc32(),
             " device_list_size: ", set ? set->size() : 0);
    // The first set stored for a model stays. A missing set becomes an empty one, which yields no
    // sub-flow but still leaves the model in models, so wait decides about its device manager
    // entry.
    if (!own_map->contains(m)) own_map->insert(m, set ? set : std::make_shared<model_map::DeviceSet>());
    map->remove_model(m);
  }
}

// The client's map is emptied before the submit for two reasons: flow_scope reads the models
// gathered here, and create_subflows takes a hit in the master map as use by another client. A
// flow that is no longer active leaves the client's map as it is.
zt_status_code ClientDisconnectModelUnloadFlow::run() {
  L->debug(instance_name, ": run");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  remove_devices_from_client_map();
  return submit_to_manager(shared_from_this());
}

// Names the models by CRC instead of claiming everything: models with CRCs 7 and 9 give the list
// {7, 9}. After wait has cleared models the list is empty.
FlowScope ClientDisconnectModelUnloadFlow::flow_scope() {
  FlowScope scope;
  scope.everything = false;
  for (const auto& m : models)
    if (m) scope.models.push_back(m->get_crc32());
  return scope;
}

// Makes a sub-flow for a pair of model and device that still needs an unload. With a model
// recorded on three devices, of which one no longer has a binding and one is in use by another
// client, subflows grows by one. Nothing is started here.
void ClientDisconnectModelUnloadFlow::create_subflows() {
  for (const auto& m : models) {
    const uint32_t crc = m->get_crc32();
    current_devices = own_map->at(m).value_or(nullptr);
    if (!current_devices) continue;
    L->debug(instance_name, ": model_id: ", crc, " device_list_size: ", current_devices->size());
    for (const auto& dev : current_devices->snapshot()) {
      const auto master = device_manager->get_master_map();
      if (!dev) {
        L->error(instance_name, ": NULL device received for model: ", crc);
        continue;
      }
      // What the device holds now: the placement this client used may have
      // been unloaded since (by another client's unload, once both had left)
      // and the model placed anew, under another record, for a client that
      // still uses it. The placement, not this client's record of it, is
      // what is asked about and what an unload takes.
      const auto binding = dev->get_model_device_bind_by_id(crc);
      if (!binding || !*binding) {
        L->debug(instance_name, ": model: ", crc, " is no longer placed on device_id: ", dev->get_id());
        continue;
      }
      const auto placed = (*binding)->get_model() ? (*binding)->get_model() : m;
      // Both records are looked up, since the one the placement was made with may differ from this
      // client's m although the id is the same. A hit on either keeps the model on the device;
      // without a master map neither is checked and the unload goes ahead.
      if (master && (master->is_model_loaded_on_device(m, dev) || master->is_model_loaded_on_device(placed, dev))) {
        L->debug(instance_name, ": not creating model unload subflow for device_id: ", dev->get_id(),
                 " as some other client has also loaded the model: ", crc, " on the device");
        continue;
      }
      L->debug(instance_name, ": device_id: ", dev->get_id(), " state: ", static_cast<int32_t>(dev->get_device_state()),
               " payload size: ", 0);
      if (auto sub = make_subflow(placed, dev, shared_from_this())) {
        subflows->push_back(std::move(sub));
      } else {
        L->warn(instance_name, ": couldn't create subflow for device: ", dev->get_id());
        mark_failed(dev);
        status = ZT_PARTIAL_SUCCESS;
      }
    }
  }
}

void ClientDisconnectModelUnloadFlow::submit_subflows() {
  for (const auto& sub : *subflows) start_subflow(sub);
}

// If one of three devices got no sub-flow, the other two are still started and the result is
// ZT_PARTIAL_SUCCESS. The flow state is set to FLOW_FAILURE here only if a device failed and there
// is no sub-flow at all.
zt_status_code ClientDisconnectModelUnloadFlow::begin() {
  L->trace(instance_name, ": begin");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  create_subflows();
  if (subflows->empty()) {
    // Having nothing to unload is no failure: the status goes back unchanged.
    if (failed_epids == 0) return status;
    L->error(instance_name, ": no subflows are created. failed_epids: ", failed_epids);
    set_flow_state(FLOW_FAILURE);
    status = ZT_PARTIAL_SUCCESS;
    return status;
  }
  // The devices without a sub-flow keep the model; the others are unloaded
  // all the same.
  const uint32_t not_created = failed_epids;
  if (not_created != 0) L->error(instance_name, ": some subflows are not created. failed_epids: ", not_created);
  submit_subflows();
  // failed_epids is read again instead of not_created, so that a device marked while the sub-flows
  // were being started counts too.
  if (failed_epids != 0) status = ZT_PARTIAL_SUCCESS;
  return status;
}

// Collects the outcomes first and settles the device manager's entries second, because the
// finished unloads decide whether a model is still placed. A failed or aborted sub-flow marks its
// device but does not stop the loop.
zt_status_code ClientDisconnectModelUnloadFlow::wait() {
  L->trace(instance_name, ": wait");
  wait_for_subflows();
  for (const auto& sub : *subflows) {
    const auto dev = sub->get_device();
    const uint64_t dev_id = dev ? dev->get_id() : 0;
    if (sub->get_flow_state() == FLOW_SUCCESS) {
      L->info(instance_name, " model unload successful on device: ", dev_id);
    } else if (aborted_with_the_device(sub->get_status())) {
      L->info(instance_name, " model unload aborted with the work of device: ", dev_id);
      mark_failed(dev);
    } else {
      L->error(instance_name, " model unload failed on device: ", dev_id, " status: ", sub->get_status());
      mark_failed(dev);
    }
  }
  const auto master = device_manager->get_master_map();
  for (const auto& m : models) {
    if (master && master->is_model_in_use(m)) continue;
    // A placement the unload could not remove keeps the model findable.
    if (placed_anywhere(m)) {
      L->warn(instance_name, ": model crc:", m->get_crc32(), " stays placed, device manager keeps its entry");
      continue;
    }
    device_manager->remove_from_model_map(m->get_crc32());
    L->info(instance_name, ": removed entry from device manager model map crc:", m->get_crc32());
  }
  // A new list replaces the old one, so a holder of the previous pointer still sees its sub-flows.
  // With started and models emptied as well, a second wait has nothing left to judge and finish
  // does not wait again.
  subflows = std::make_shared<FlowList>();
  started.clear();
  models.clear();
  return status;
}

zt_status_code ClientDisconnectModelUnloadFlow::finish() {
  L->debug(instance_name, ": finish");
  if (!started.empty()) wait();
  return status;
}


}  // namespace tvx::wox::proxy::flows
