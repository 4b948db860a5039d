/*
 * Carries out a client's request to unload one model from a list of devices, on top of helpers for
 * starting and waiting for per-device sub-flows. run hands the flow to the device manager; begin
 * takes the devices out of the client's set and starts a sub-flow for each one no other client
 * uses. wait then collects the results, gives the client back the devices where the unload failed,
 * and settles the status that finish sends. Failures gather in failed_epids across these steps,
 * because the status is overwritten as each sub-flow starts.
 */
#include "flows/ModelUnloadFlow.hpp"

#include "client_manager/IConnectedClient.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/ModelUnload.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model_map/DeviceSet.hpp"
#include "model_map/MasterMap.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ModelUnloadFlow");

}  // namespace

// ---- what both unloads share ----

std::shared_ptr<IFlow> ModelUnloadParent::make_subflow(const std::shared_ptr<model::IModel>& m,
                                                       const std::shared_ptr<device_manager::IDevice>& dev,
                                                       const std::shared_ptr<IFlow>& self) {
  // Having no factory and a factory that declines both end as a null pointer, so callers have one
  // case to test.
  auto made = flow_factory ? flow_factory->create_flow(MODEL_UNLOAD_SUB_FLOW, req, payload, {}, {}, client, self, dev,
                                                       m, {})
                           : std::nullopt;
  return made ? *made : nullptr;
}

void ModelUnloadParent::mark_failed(const std::shared_ptr<device_manager::IDevice>& dev) {
  // One bit per device id: device 5 sets 0x20, and so does device 37, as 37 % 32 is 5. The modulo
  // keeps the shift below the width of the mask, beyond which it would be undefined.
  if (dev) failed_epids |= uint32_t{1} << (dev->get_id() % 32);
}

// Leaves the status of the latest attempt in the parent: a later sub-flow that starts well
// replaces an earlier ZT_PARTIAL_SUCCESS. The mask keeps the earlier failure, and
// ModelUnloadFlow::wait derives the status from it again.
bool ModelUnloadParent::start_subflow(const std::shared_ptr<IFlow>& sub) {
  const auto dev = sub->get_device();
  const uint64_t dev_id = dev ? dev->get_id() : 0;
  status = sub->init();
  if (status != ZT_SUCCESS) {
    log->error(instance_name, ": subflow init failed for device: ", dev_id);
  } else {
    status = sub->run();
    if (status == ZT_SUCCESS) {
      log->debug(instance_name, ": successfully submitted subflow to device: ", dev_id);
      started.push_back(sub);
      return true;
    }
    if (aborted_with_the_device(status)) {
      log->info(instance_name, ": unload on device: ", dev_id, " aborted with the device's work");
    } else {
      log->error(instance_name, ": flow couldn't be submitted to device: ", dev_id);
    }
  }
  // It never enters started, so no later wait covers it; it has to be finished here.
  sub->finish();
  mark_failed(dev);
  status = ZT_PARTIAL_SUCCESS;
  return false;
}

zt_status_code ModelUnloadParent::submit_to_manager(const std::shared_ptr<IFlow>& self) {
  // Not the status after the hand-over: the manager's task may have run the
  // flow by then, and a failure returned here makes the caller finish it a
  // second time.
  if (!device_manager || !device_manager->submit_flow(self)) {
    set_flow_state(FLOW_FAILURE);
    status = ZT_FLOW_SUBMIT_FAILED;
    return status;
  }
  log->debug(instance_name, ": flow submitted to device");
  return ZT_SUCCESS;
}

void ModelUnloadParent::wait_for_subflows() {
  for (const auto& sub : started) sub->wait();
  log->debug(instance_name, ": wait of all flows are complete");
}

bool ModelUnloadParent::placed_anywhere(const std::shared_ptr<model::IModel>& m) {
  const auto all = device_manager->get_list_of_devices();
  if (!all) return false;
  for (const auto& dev : *all) {
    if (!dev) continue;
    // Looks at the devices' own bindings by the model's crc, whichever client placed it.
    if (const auto binding = dev->get_model_device_bind_by_id(m->get_crc32()); binding && *binding) return true;
  }
  return false;
}

// ---- a client's unload request ----

ModelUnloadFlow::ModelUnloadFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                 std::shared_ptr<client_manager::IConnectedClient> client,
                                 std::shared_ptr<IFlow> parent, uint64_t id, DeviceListPtr devices,
                                 std::shared_ptr<model::IModel> model,
                                 std::shared_ptr<device_manager::IDeviceManager> manager, IFlowFactory* factory)
    : ModelUnloadParent(L, std::move(instance_name), std::move(req), std::move(payload), std::move(client),
                        std::move(parent), id, MODEL_UNLOAD_FLOW),
      model(std::move(model)),
      devices(std::move(devices)) {
  // These members belong to the parent class, whose constructor does not take them, so they cannot
  // go in the initializer list.
  device_manager = std::move(manager);
  flow_factory = factory;
  L->trace(this->instance_name, ": constructor called");
}

zt_status_code ModelUnloadFlow::init() {
  L->debug(instance_name, ": init");
  status = ZT_SUCCESS;
  return ZT_SUCCESS;
}

FlowScope ModelUnloadFlow::flow_scope() {
  FlowScope scope;
  // The scope is narrowed to this one model; without a model it names none.
  scope.everything = false;
  if (model) scope.models.push_back(model->get_crc32());
  return scope;
}

zt_status_code ModelUnloadFlow::run() {
  L->debug(instance_name, ": run");
  // A flow aborted before it ran is not queued and answers with the status the abort left.
  if (get_flow_state() != FLOW_ACTIVE) return status;
  return submit_to_manager(shared_from_this());
}

std::shared_ptr<model_map::IClientModelMap> ModelUnloadFlow::client_map() {
  return client ? client->get_client_map() : nullptr;
}

// Needs the checks in begin: the map, the client's set and the requested list are all used without
// a test. If the client holds the model on devices 0 and 1 and asks for 1, device 0 remains and so
// does the model's entry; asking for both empties the set and removes the entry.
void ModelUnloadFlow::update_client_map() {
  const auto map = client_map();
  for (const auto& dev : *devices) {
    if (loaded_devices->erase(dev)) {
      L->debug(instance_name, ": removed  device_id:", dev->get_id(), " from loaded_device_set");
    } else {
      L->debug(instance_name, ": model was not loaded on device_id:", dev->get_id());
    }
  }
  if (loaded_devices->empty()) {
    map->remove_model(model);
    L->debug(instance_name, ": removed  model_id: ", model->get_crc32(), " from client model_device_map");
  }
}

void ModelUnloadFlow::keep_for_client(const std::shared_ptr<device_manager::IDevice>& dev) {
  const auto map = client_map();
  if (!map || !dev) return;
  // update_client_map drops the model's entry once the set is empty, so the entry must be restored
  // along with the device.
  if (!map->has_model(model)) map->add_model(model, loaded_devices);
  loaded_devices->insert(dev);
}

void ModelUnloadFlow::create_subflows() {
  const uint32_t crc = model->get_crc32();
  for (const auto& dev : *devices) {
    const auto master = device_manager->get_master_map();
    if (!dev) {
      L->error(instance_name, ": null device received for model: ", crc);
      continue;
    }
    // The requesting client's hold is already gone, so one still found here is taken as another
    // client's. The model stays on the device, and wait counts that device as done, not failed.
    if (master && master->is_model_loaded_on_device(model, dev)) {
      L->warn(instance_name, ": not creating model unload subflow for device_id: ", dev->get_id(),
              " as some other client has also loaded the model: ", crc, " on the device");
      ++shared_devices;
      continue;
    }
    L->debug(instance_name, ": device_id: ", dev->get_id(), " state: ", static_cast<int32_t>(dev->get_device_state()),
             " payload size: ", get_payload_size());
    if (auto sub = make_subflow(model, dev, shared_from_this())) {
      subflows->push_back(std::move(sub));
    } else {
      // Nothing was unloaded there: the client keeps it.
      L->warn(instance_name, ": couldn't create subflow for device: ", dev->get_id());
      mark_failed(dev);
      keep_for_client(dev);
    }
  }
}

void ModelUnloadFlow::submit_subflows() {
  // The result is not needed: a failed start is in the mask, and the remaining devices are still
  // tried.
  for (const auto& sub : *subflows) start_subflow(sub);
}

zt_status_code ModelUnloadFlow::begin() {
  L->trace(instance_name, ": begin");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  const auto map = client_map();
  loaded_devices = map && model && map->has_model(model) ? map->get_devices(model) : nullptr;
  if (!loaded_devices || !devices) {
    // The connection checks this before the flow starts; the map may have
    // changed since.
    L->error(instance_name, ": the client does not hold the model");
    set_flow_state(FLOW_FAILURE);
    status = ZT_MODEL_INVALID_HANDLE;
    return status;
  }
  // Must come before create_subflows, which would otherwise take this client's own hold for
  // another client's and leave the model placed.
  update_client_map();
  create_subflows();
  if (subflows->empty()) {
    L->debug(instance_name, ": no subflows are created.");
    set_flow_state(FLOW_FAILURE);
    // The answer lies in the status, not the state: if every device was left to other clients the
    // request succeeds, while a sub-flow that could not be made turns it into a failure.
    status = failed_epids != 0 ? ZT_MODEL_UNLOAD_FAILURE : ZT_SUCCESS;
    return status;
  }
  submit_subflows();
  if (failed_epids != 0) L->error(instance_name, ": some subflows are not submitted. failed_epids: ", failed_epids);
  return status;
}

zt_status_code ModelUnloadFlow::wait() {
  L->debug(instance_name, ": wait");
  // Even an aborted unload waits for the sub-flows it started, so that the
  // maps say where the model still is.
  wait_for_subflows();
  size_t succeeded = 0;
  zt_status_code failure = ZT_SUCCESS;
  bool only_aborted = true;
  // Goes through all sub-flows made, not just those started, so a device whose sub-flow failed to
  // start also returns to the client.
  for (const auto& sub : *subflows) {
    const auto dev = sub->get_device();
    if (sub->get_flow_state() == FLOW_SUCCESS) {
      ++succeeded;
      L->info(instance_name, " model unload for ", model->get_name(), "(crc: ", model->get_crc32(),
              ")successful on device: ", dev ? dev->get_id() : 0);
      continue;
    }
    mark_failed(dev);
    keep_for_client(dev);
    // With several failures the last one's status is kept. A sub-flow that did not succeed yet
    // reports ZT_SUCCESS is given a real error, so that it cannot pass for a success.
    failure = sub->get_status() != ZT_SUCCESS ? sub->get_status() : ZT_MODEL_UNLOAD_FAILURE;
    only_aborted = only_aborted && aborted_with_the_device(failure);
  }
  if (failed_epids != 0) {
    // Nothing unloaded at all is a failure, not a partial success.
    const bool some_done = succeeded != 0 || shared_devices != 0;
    // With device 0 shared, 1 unloaded and 2 failed, the mask is 0x4 and the answer
    // ZT_PARTIAL_SUCCESS; with 2 alone requested, the answer is its own failure. A flow no longer
    // active, such as an aborted one, keeps the status it has.
    if (get_flow_state() == FLOW_ACTIVE) status = some_done ? ZT_PARTIAL_SUCCESS : failure;
    if (only_aborted) {
      L->info(instance_name, ": unload aborted with the devices' work. failed_epids: ", failed_epids);
    } else {
      L->error(instance_name, ": unload failed on some devices. failed_epids: ", failed_epids);
    }
  } else if (loaded_devices && loaded_devices->empty()) {
    const auto master = device_manager->get_master_map();
    // Both questions are needed: a device may keep a model bound that no client holds, and the
    // manager's entry must outlast that binding.
    if (master && !master->is_model_in_use(model) && !placed_anywhere(model)) {
      device_manager->remove_from_model_map(model->get_crc32());
      L->debug(instance_name, ": removed entry from device manager model map crc:", model->get_crc32());
    }
  }
  subflows = std::make_shared<FlowList>();
  // Emptying this list keeps finish from waiting and settling the maps a second time.
  started.clear();
  return status;
}

zt_status_code ModelUnloadFlow::finish() {
  L->debug(instance_name, ": finish");
  // An abort during begin skips wait: the sub-flows it started are still
  // waited for before the answer.
  if (!started.empty()) wait();
  // Comes after any late wait, so the status sent is the settled one. The answer carries no
  // payload, hence the zero size beside the null pointer.
  if (client && req) {
    auto resp = make_response(*req, status);
    resp->payload_size = 0;
    client->send_response(resp, nullptr);
  }
  return status;
}


}  // namespace tvx::wox::proxy::flows
