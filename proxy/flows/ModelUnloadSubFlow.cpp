#include "flows/ModelUnloadSubFlow.hpp"

#include "common/printers.hpp"
#include "device_manager/IDevice.hpp"
#include "flows/ModelUnload.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "tensor_manager/ITensor.hpp"
#include "tensor_manager/ITensorManager.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ModelUnloadSubFlow");

bool can_unload_on(ENDPOINT_STATE state) {
  return state == ENDPOINT_STATE_ACTIVE || state == ENDPOINT_STATE_FAIL_SAFE ||
         state == ENDPOINT_STATE_PENDING_CONFIGURATION;
}

}  // namespace

ModelUnloadSubFlow::ModelUnloadSubFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                       std::shared_ptr<client_manager::IConnectedClient> client,
                                       std::shared_ptr<IFlow> parent, uint64_t id,
                                       std::shared_ptr<device_manager::IDevice> device,
                                       std::shared_ptr<model::IModel> model, IFlowFactory* flow_factory,
                                       ModelUnloadSettings settings)
    : UnloadFlowBase(L, std::move(instance_name), std::move(req), std::move(payload), std::move(client),
                     std::move(parent), id, MODEL_UNLOAD_SUB_FLOW, std::move(device)),
      model(std::move(model)),
      future(promise.get_future().share()),
      flow_factory(flow_factory),
      settings(settings) {}

void ModelUnloadSubFlow::fail(zt_status_code code) {
  set_flow_state(FLOW_FAILURE);
  status = code;
}

void ModelUnloadSubFlow::end_aborted() {
  set_flow_state(FLOW_ABORTED);
  status = ZT_FLOW_ABORTED;
}

zt_status_code ModelUnloadSubFlow::init() {
  L->debug(instance_name, ": init()");
  status = ZT_SUCCESS;
  bin_tensors = std::make_shared<TensorList>();
  tensor_manager = device ? device->get_tensor_manager() : nullptr;
  return ZT_SUCCESS;
}

zt_status_code ModelUnloadSubFlow::drain_device() {
  auto made = flow_factory ? flow_factory->create_flow(MODEL_UNLOAD_BARRIER_FLOW, {}, {}, {}, {}, client,
                                                       shared_from_this(), device, {}, {})
                           : std::nullopt;
  if (!made || !*made) return ZT_SUCCESS;
  const auto& barrier = *made;
  zt_status_code drained = barrier->init();
  if (drained != ZT_SUCCESS) return drained;
  L->debug(instance_name, ": barrier flow successfully initiated :", barrier->get_instance_name());
  drained = barrier->run();
  if (drained != ZT_SUCCESS) return drained;
  L->debug(instance_name, ": barrier flow  run successful:", barrier->get_instance_name());
  return barrier->wait_for_completion();
}

zt_status_code ModelUnloadSubFlow::run() {
  L->debug(instance_name, ": run()");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  if (!device || !model) {
    fail(ZT_ENDPOINT_NOT_AVAILABLE);
    return status;
  }
  // Marked before the drain: an inference that chose this device earlier
  // but begins behind the barrier finds the model going and sends nothing.
  mark_going(true);
  // Freeing while inferences queued before the unload may still use the
  // model's buffers would hand out memory they write.
  if (const auto drained = drain_device(); drained != ZT_SUCCESS) {
    mark_going(false);
    if (aborted_with_the_device(drained)) {
      // Nothing queued before the barrier runs any more: the unload ends
      // here as aborted and the model stays where it is.
      L->info(instance_name, ": unload on device", device->get_id(), "aborted with the device's work");
      end_aborted();
      return status;
    }
    L->error(instance_name, ": device", device->get_id(), "was not drained, status:", drained);
    fail(drained);
    return status;
  }
  const auto state = device->get_device_state();
  if (!can_unload_on(state)) {
    L->debug(instance_name, ": flow cannot proceed. device: ", device->get_id(), " state inactive");
    mark_going(false);
    fail(ZT_ENDPOINT_NOT_AVAILABLE);
    return status;
  }
  if (const auto submitted = device->submit(shared_from_this()); submitted != ZT_SUCCESS) {
    L->warn(instance_name, ": the device refused the flow, status: ", to_cstring(submitted));
    mark_going(false);
    fail(ZT_ENDPOINT_NOT_AVAILABLE);
    return status;
  }
  // Not the status: the device's task may have run the sub-flow by now, and
  // the parent learns its outcome by waiting for it.
  return ZT_SUCCESS;
}

void ModelUnloadSubFlow::mark_going(bool going) {
  if (const auto binding = device->get_model_device_bind_by_id(model->get_crc32()); binding && *binding)
    (*binding)->set_going(going);
}

bool ModelUnloadSubFlow::free_bin_tensors() {
  bool freed = true;
  for (const auto& tensor : *bin_tensors) {
    // A tensor reports a free as 1; an empty slot has nothing to free.
    if (!tensor || (tensor_manager && tensor_manager->deallocate_tensor(tensor) != 0)) continue;
    L->error(instance_name, ": failed to deallocate the tensor: ", tensor->get_id());
    freed = false;
  }
  return freed;
}

zt_status_code ModelUnloadSubFlow::begin() {
  L->debug(instance_name, ": begin");
  {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    if (timed_out) return status;
    begun = true;
  }
  if (get_flow_state() != FLOW_ACTIVE) return status;
  const uint32_t crc = model->get_crc32();
  const auto binding = device->get_model_device_bind_by_id(crc);
  if (!binding || !*binding) {
    L->error(instance_name, ": model: ", crc, " model device binding doesn't exist in the device model map");
    fail(ZT_ENDPOINT_MODEL_BINDING_FAILURE);
    return status;
  }
  if (const auto list = (*binding)->get_bin_tensors()) bin_tensors = list;
  if (model->get_model_type() == model::kModelTypeCnn && settings.check_integrity) {
    L->info(instance_name, ": model: ", crc, "model unload in normal flow");
    check_model_bin_integrity(model, *bin_tensors, device, true);
  }
  const uint64_t cp_idx = (*binding)->get_cp_idx();
  // The firmware may still run the model: it lets go of it first, and only
  // its positive answer makes the model's memory and slot free to reuse.
  if (const auto dropped = send_model_unload_request(model, cp_idx); dropped != ZT_SUCCESS) {
    // The model stays and keeps answering.
    (*binding)->set_going(false);
    if (aborted_with_the_device(dropped)) {
      L->info(instance_name, ": model: ", crc, " unload aborted with the device's work");
      end_aborted();
      return status;
    }
    L->error(instance_name, ": model: ", crc, " firmware did not drop the model, status: ", dropped);
    fail(ZT_MODEL_UNLOAD_FAILURE);
    return status;
  }
  if (!free_bin_tensors()) {
    L->error(instance_name, ": model: ", crc, " Failed to de-allocated the model bin tensors");
    fail(ZT_TENSOR_FREE_ERROR);
    return status;
  }
  L->debug(instance_name, ": model: ", crc, " Successfully de-allocated the model bin tensors");
  if (!device->free_cp_idx(cp_idx)) {
    L->error(instance_name, ": model: ", crc, " unable to free the CP index for this model");
    fail(ZT_MODEL_UNLOAD_FAILURE);
    return status;
  }
  // The buffer sets are the placement's, under the record it was made with:
  // the client's record of the model may be another one of the same id.
  const auto placed = (*binding)->get_model() ? (*binding)->get_model() : model;
  if (!tensor_manager || !tensor_manager->deallocate_ios_buffers(placed)) {
    L->error(instance_name, ": model: ", crc, " Failed to free the ios buffers");
    fail(ZT_TENSOR_FREE_ERROR);
    return status;
  }
  L->debug(instance_name, ": model: ", crc, " successfully free the ios buffers");
  if (device->remove_from_model_device_bind_map(crc)) set_flow_state(FLOW_SUCCESS);
  return status;
}

zt_status_code ModelUnloadSubFlow::wait() {
  L->debug(instance_name, ": wait");
  if (future.wait_for(settings.subflow_wait) == std::future_status::ready) {
    wait_result = 0;
    return status;
  }
  std::unique_lock<std::mutex> lock(verdict_mutex);
  if (begun) {
    // Its begin is under way and ends by the firmware's own time-out.
    lock.unlock();
    future.wait();
    wait_result = 0;
    return status;
  }
  timed_out = true;
  lock.unlock();
  wait_result = 1;
  fail(ZT_MODEL_UNLOAD_FAILURE);
  return status;
}

zt_status_code ModelUnloadSubFlow::finish() {
  L->debug(instance_name, ": finish");
  promise.set_value(get_flow_state());
  return status;
}


}  // namespace tvx::wox::proxy::flows
