/*
 * Places one model on one device and takes the placement back when the load fails. run hands the
 * sub-flow to the device, begin allocates and writes the sections, announces the model to the
 * firmware and binds it, and finish settles the outcome, cleans up after a failure and fulfils the
 * promise that wait_for_result and give_back wait on. The outcome is settled under verdict_mutex,
 * because finish, a time-out and a parent giving up can compete for it. Flags such as
 * ios_allocated, firmware_accepted and bound_here record how far begin came, so that clean_up
 * undoes just that much. init has to run before begin.
 */
#include "flows/ModelLoadSubFlow.hpp"

#include <chrono>

#include "common/printers.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/IModelBin.hpp"
#include "model/ModelContext.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "tensor_manager/ITensorManager.hpp"

namespace tvx::wox::proxy::flows {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ModelLoadSubFlow");

// The result of an aborted placement, or one that its parent gave up on.
constexpr status_code_fields kAbortedResult{ZT_MODEL_LOAD_FAILURE, 8, 1, 2};

struct BinAt {
  std::shared_ptr<model::IModelBin> bin;
  std::shared_ptr<model::proxy_model_bin_meta> meta;
};

// Bin n of the model's list as it is now, range-checked.
BinAt bin_at(const std::shared_ptr<model::IModel>& m, size_t n) {
  const auto bins = m->get_model_bins();
  auto bin = bins && n < bins->size() ? (*bins)[n] : nullptr;
  // Read before the return moves bin away; a missing bin gives a null meta.
  auto meta = bin ? bin->get_bin_meta() : nullptr;
  return {std::move(bin), std::move(meta)};
}

// A missing list counts as zero bins, so the allocate and write loops then do nothing and report
// success.
size_t bin_count(const std::shared_ptr<model::IModel>& m) {
  const auto bins = m->get_model_bins();
  return bins ? bins->size() : 0;
}

}  // namespace

// A promise hands out its future once, so it is shared here: wait_for_result and give_back can
// both wait on it, and more than once.
ModelLoadSubFlow::ModelLoadSubFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                   std::shared_ptr<client_manager::IConnectedClient> client,
                                   std::shared_ptr<IFlow> parent, uint64_t id,
                                   std::shared_ptr<device_manager::IDevice> device,
                                   std::shared_ptr<model::IModel> model,
                                   std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                   ModelLoadSettings settings, int32_t work_type)
    : BaseFlow(std::move(instance_name), std::move(req), std::move(payload), std::move(client), std::move(parent), id,
               work_type, std::move(device)),
      model(std::move(model)),
      device_manager(std::move(device_manager)),
      future(promise.get_future().share()),
      settings(settings) {}

// Takes no lock, because finish calls it while holding verdict_mutex, which is not recursive. It
// doesn't end the step either: the caller has to return after it.
void ModelLoadSubFlow::fail(zt_status_code code, status_code_fields fields) {
  set_flow_state(FLOW_FAILURE);
  status = code;
  result = fields;
}

zt_status_code ModelLoadSubFlow::init() {
  L->debug(instance_name, ": init");
  // begin appends to this list and dereferences it without a null check, so it must exist by then.
  bin_tensors = std::make_shared<TensorList>();
  tensor_manager = device ? device->get_tensor_manager() : nullptr;
  status = ZT_SUCCESS;
  result = {0, 0, 1, 0};
  return ZT_SUCCESS;
}

zt_status_code ModelLoadSubFlow::run() {
  L->debug(instance_name, ": run");
  if (get_flow_state() != FLOW_ACTIVE) return status;
  // Stricter than finish: a slow device gets no new placement, but one that turns slow while the
  // placement runs may still complete it.
  if (device && device->get_device_state() == ENDPOINT_STATE_ACTIVE) {
    if (const auto submitted = device->submit(shared_from_this()); submitted != ZT_SUCCESS) {
      // Nothing will run it: failed now, or the parent waits out its time-out.
      L->warn(instance_name, ": the device refused the flow, status: ", to_cstring(submitted));
      fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 2, 2, 2});
      return status;
    }
    L->debug(instance_name, ": flow submitted to device: ", device->get_id());
    // Not the status: the device's task may have run the sub-flow by now,
    // and its outcome reaches the parent through wait_for_result.
    return ZT_SUCCESS;
  }
  fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 2, 2, 2});
  return status;
}

// Returns early at the first step that fails and frees nothing itself; what was taken so far stays
// in the members until finish calls clean_up. The sections are written and checked before the
// context, so the firmware isn't told of a model whose data didn't arrive.
zt_status_code ModelLoadSubFlow::begin() {
  L->debug(instance_name, ": begin");
  // An abort or give_back that came before the device got here has changed the state, and nothing
  // is taken.
  if (get_flow_state() != FLOW_ACTIVE) return status;
  if (!model || !device) {
    fail(ZT_MODEL_LOAD_FAILURE, {ZT_MODEL_LOAD_FAILURE, 0, 1, 1});
    return status;
  }
  // True means there is nothing left to place, not that all went well: status is still ZT_SUCCESS
  // for a model already there or taken over, and a failure if the old placement blocks this one.
  if (placed_already(model->get_crc32())) return status;
  if (!tensor_manager || !allocate_bin_tensors()) {
    L->error(instance_name, ": couldn't fetch tensors for model load");
    fail(ZT_TENSOR_ALLOCTAION_FAILURE, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1});
    return status;
  }
  L->debug(instance_name, ": fetched bin tensors for model load");
  if (!write_bins()) {
    L->error(instance_name, ": writing bins to device failed");
    fail(ZT_TENSOR_WRITE_FAILURE, {ZT_MODEL_LOAD_FAILURE, 4, 2, 1});
    return status;
  }
  L->debug(instance_name, ": writing model bins to device completed");
  if (settings.check_model_integrity) {
    if (!check_model_bin_integrity(model, *bin_tensors, device, false)) {
      L->error(instance_name, ": model bin integrity check failed");
      fail(ZT_TENSOR_INTEGRITY_CHECK_FAILURE, {ZT_MODEL_LOAD_FAILURE, 1, 2, 2});
      return status;
    }
    L->debug(instance_name, ": model bin integrity check passed");
  } else {
    L->info("skipping model bin integrity check");
  }
  if (!tensor_manager->allocate_ios_buffers(model)) {
    L->error(instance_name, ": failed to allocate IOS buffer");
    fail(ZT_TENSOR_ALLOCTAION_FAILURE, {ZT_MODEL_LOAD_FAILURE, 3, 3, 1});
    return status;
  }
  // Set after the allocation succeeded, so clean_up doesn't free buffers that were never handed
  // out.
  ios_allocated = true;
  L->debug("IOS buffer allocation successful");
  return announce_and_bind(std::make_shared<model::model_context>());
}

zt_status_code ModelLoadSubFlow::announce_and_bind(std::shared_ptr<model::model_context> context) {
  const auto slot = device->get_new_cp_idx();
  if (!slot) {
    L->error(instance_name, ": failed to get the CP index");
    fail(ZT_CP_INDEX_ALLOC_FAILURE, {ZT_MODEL_LOAD_FAILURE, 5, 1, 1});
    return status;
  }
  // Kept in the member before the context is written, so that clean_up returns the slot even if
  // that write fails.
  cp_idx = *slot;
  L->debug(instance_name, ": successfully got the CP index");

  const auto written = device->prepare_and_write_model_context(context, cp_idx, model, bin_tensors, nullptr);
  if (written != ZT_SUCCESS) {
    L->error(instance_name, ": failed to write model context");
    fail(written, {ZT_MODEL_LOAD_FAILURE, 6, 2, 2});
    return status;
  }
  // From here on clean_up must have the firmware unload the model before any of its memory or its
  // slot is freed.
  firmware_accepted = true;
  L->debug(instance_name, ": successfully wrote the model context");

  model_id = model->get_crc32();
  if (device_manager) {
    // If the device manager already has a record under this CRC, the binding made next refers to
    // that record instead of this flow's own.
    if (auto held = device_manager->get_model_by_id(model_id); held && *held) model = *held;
  }
  L->debug(instance_name, ": successfully inserted the model in the model map");
  auto binding =
      std::make_shared<model::ModelDeviceBinding>(model, tensor_manager, device, bin_tensors, context, cp_idx);
  if (!device->insert_in_model_device_bind_map(model_id, binding)) {
    L->error(instance_name, ": failed to add the model device binding");
    fail(ZT_ENDPOINT_MODEL_BINDING_FAILURE, {ZT_MODEL_LOAD_FAILURE, 7, 2, 1});
    return status;
  }
  // Stays false when the insertion fails, so clean_up doesn't remove a map entry that this flow
  // didn't make.
  bound_here = true;
  return status;
}

// Decides what an existing binding for this CRC means for the load. It returns false if the model
// has to be placed, either because there was no binding or because a leftover one was just
// cleared, and true if begin should stop.
bool ModelLoadSubFlow::placed_already(uint32_t crc) {
  const auto found = device->get_model_device_bind_by_id(crc);
  if (!found || !*found) return false;
  const auto binding = *found;
  // Only a binding whose unload the firmware refused is held by nobody: one
  // that another load placed and has not recorded yet is that load's.
  if (!binding->kept_for_nobody()) {
    L->warn(instance_name, ": model with crc: ", crc, " already loaded on this device, id: ", device->get_id());
    return true;
  }
  // Its buffer sets belong to the record it was made with: never shared by
  // a record that has none.
  const auto kept_model = binding->get_model();
  const auto slot = binding->get_cp_idx();
  // The unload is tried first, since the tensors, buffers and slot may be reused only once the
  // firmware has let go of them.
  if (send_model_unload_request(kept_model, slot) == ZT_SUCCESS) {
    binding->set_kept_for_nobody(false);
    device->remove_from_model_device_bind_map(crc);
    if (tensor_manager) {
      if (const auto tensors = binding->get_bin_tensors())
        for (const auto& tensor : *tensors) tensor_manager->deallocate_tensor(tensor);
      if (kept_model) tensor_manager->deallocate_ios_buffers(kept_model);
    }
    device->free_cp_idx(slot);
    L->info(instance_name, ": the firmware let go of the model a failed load left in slot ", slot,
            "; placing it anew on ", device->get_instance_name());
    return false;
  }
  // Compares the objects, not the CRCs: another parse of the same file has an equal CRC but is a
  // different record, and that case falls through to the failure below.
  if (kept_model && kept_model == model) {
    binding->set_kept_for_nobody(false);
    // Tells clean_up to mark the binding as held by nobody again, rather than free memory that the
    // firmware still uses.
    adopted = true;
    L->info(instance_name, ": the firmware keeps the model a failed load left in slot ", slot,
            "; this load takes it over on ", device->get_instance_name());
    return true;
  }
  L->error(instance_name, ": the firmware keeps the model of a failed load in slot ", slot, " on ",
           device->get_instance_name(), "; the model cannot be placed there");
  fail(ZT_MODEL_LOAD_FAILURE, {ZT_MODEL_LOAD_FAILURE, 7, 2, 1});
  return true;
}

// Tensor n belongs to bin n, an order that write_bins relies on. Each tensor is stored as soon as
// it is obtained: if the fourth of five allocations fails, the three already in the list are freed
// later by clean_up.
bool ModelLoadSubFlow::allocate_bin_tensors() {
  const size_t count = bin_count(model);
  for (size_t n = 0; n < count; ++n) {
    const auto [bin, meta] = bin_at(model, n);
    const uint64_t size = bin_tensor_size(meta ? meta->size : 0);
    auto tensor = tensor_manager->allocate_tensor(size);
    L->trace("bin: ", n, " fetched bin size: ", size);
    // Both the returned wrapper and the tensor pointer inside it can be empty.
    if (!tensor || !*tensor) {
      L->error(instance_name, ": number of tensors: ", bin_tensors->size(), " number of bins required: ", count);
      return false;
    }
    bin_tensors->push_back(*tensor);
  }
  L->debug("Successfully allocated the bin tensors ", count);
  return true;
}

// A bin that is absent or has no meta is refused in either mode; write_empty lets through just
// those whose meta gives a size of 0.
bool ModelLoadSubFlow::write_bins(bool write_empty) {
  const size_t count = bin_count(model);
  for (size_t n = 0; n < count; ++n) {
    const auto [bin, meta] = bin_at(model, n);
    const auto tensor = n < bin_tensors->size() ? (*bin_tensors)[n] : nullptr;
    const bool empty_bin = !bin || !meta || meta->size == 0;
    if (!tensor) {
      L->error(instance_name, ": tensor is empty");
      if (empty_bin) L->error(instance_name, ": model bin is empty");
      return false;
    }
    if (!bin || !meta || (empty_bin && !write_empty)) {
      L->error(instance_name, ": model bin is empty");
      return false;
    }
    L->debug(instance_name, ": writing bin: ", n);
    const auto written = device->write_model_bin_to_tensor(tensor, bin, nullptr);
    // Holds the device's own code for now; on a failure begin replaces it with
    // ZT_TENSOR_WRITE_FAILURE.
    status = written;
    if (written != ZT_SUCCESS) {
      L->error(instance_name, ": write failed at bin:", n);
      return false;
    }
  }
  return true;
}

void ModelLoadSubFlow::free_bin_tensors() {
  if (!bin_tensors) return;
  for (const auto& tensor : *bin_tensors)
    if (tensor_manager) tensor_manager->deallocate_tensor(tensor);
  // Emptied so that a second call cannot free the same tensors twice.
  bin_tensors->clear();
}

// Undoes the placement in a fixed order: firmware, binding, tensors, IOS buffers, slot. The caller
// guarantees a device: finish checks for one, and give_back gets here only after a success, which
// requires an active device.
void ModelLoadSubFlow::clean_up() {
  if (adopted) {
    // Taken over, never placed here: it goes back to nobody as it was.
    adopted = false;
    if (const auto found = model ? device->get_model_device_bind_by_id(model->get_crc32()) : std::nullopt;
        found && *found)
      (*found)->set_kept_for_nobody(true);
    return;
  }
  // The firmware may run a model it holds: it lets go of it before the
  // memory its context points at can be handed out again.
  if (firmware_accepted && cp_idx != kNoCpIdx) {
    if (const auto unloaded = send_model_unload_request(model, cp_idx); unloaded != ZT_SUCCESS) {
      // The chip keeps the model under its slot and reads the memory its
      // context names: none of it may be handed out again. The binding
      // stays too, so that a later load or unload of the model finds them.
      L->error(instance_name, ": firmware did not drop the model of a failed load, status:", unloaded,
               "; its context slot and memory stay reserved");
      // Held by no client: the next load of the model here retries the
      // unload or takes the placement over whole, never half of it.
      if (const auto found = bound_here ? device->get_model_device_bind_by_id(model->get_crc32()) : std::nullopt;
          found && *found)
        (*found)->set_kept_for_nobody(true);
      return;
    }
    firmware_accepted = false;
  }
  // The binding goes before the tensors, so a lookup in the map doesn't find one whose memory has
  // been freed.
  if (bound_here && model && !device->remove_from_model_device_bind_map(model->get_crc32())) {
    L->error(instance_name, ": failed to remove the model bindings for ", model->get_instance_name(), " on ",
             device->get_instance_name());
  }
  bound_here = false;
  free_bin_tensors();
  if (ios_allocated && tensor_manager && !tensor_manager->deallocate_ios_buffers(model))
    L->error(instance_name, ": failed to free the ios buffers of a model ", model->get_instance_name());
  ios_allocated = false;
  // Also covers a slot that was obtained but whose context was never accepted.
  if (cp_idx != kNoCpIdx) {
    device->free_cp_idx(cp_idx);
    cp_idx = kNoCpIdx;
  }
}

// Chooses the outcome once under the lock, then cleans up and wakes the waiters outside it. The
// promise comes last, so whoever waited on it finds a failed placement's clean-up already done.
zt_status_code ModelLoadSubFlow::finish() {
  L->debug(instance_name, ": finish");
  bool succeeded = false;
  {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    // From now on a time-out or give_back can no longer change the verdict and waits for the
    // promise instead.
    verdict_taken = true;
    if (timed_out) {
      // begin may have overwritten the time-out's status since.
      status = ZT_REQUEST_TIMEDOUT;
      result = {ZT_REQUEST_TIMEDOUT, 15, 1, 2};
    } else if (given_up) {
      set_flow_state(FLOW_ABORTED);
      status = ZT_FLOW_ABORTED;
      result = kAbortedResult;
    }
    // A state already changed by a failure or an abort is left alone; success needs an active
    // state, a usable device and a clean status together.
    if (get_flow_state() == FLOW_ACTIVE) {
      const auto state = device ? device->get_device_state() : ENDPOINT_STATE_INACTIVE;
      if (state != ENDPOINT_STATE_ACTIVE && state != ENDPOINT_STATE_ACTIVE_SLOW) {
        L->error("Device is in inactive state");
        fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 2, 2, 2});
      } else if (status == ZT_SUCCESS) {
        set_flow_state(FLOW_SUCCESS);
        L->info(instance_name, ": added model crc:", model ? model->get_crc32() : 0, " on device ",
                device->get_instance_name());
      }
    }
    succeeded = get_flow_state() == FLOW_SUCCESS && status == ZT_SUCCESS;
    // An abort that came while begin ran leaves a status of 0 behind.
    if (!succeeded && status == ZT_SUCCESS) status = ZT_FLOW_ABORTED;
    // Lets give_back know that there is a placement to take back, should the load as a whole fail
    // later.
    kept = succeeded;
  }
  if (!succeeded && device) clean_up();

  if (model) {
    const auto bins = model->get_model_bins();
    if (bins && !bins->empty() && bins->front()) {
      const auto meta = bins->front()->get_bin_meta();
      // Done after success and failure alike, since the sections are no longer read from the file
      // by this placement; only the first bin is looked at.
      if (meta && meta->kind == model::kBinKindMapped && meta->mmap_handle) meta->mmap_handle->free_map_cache();
    }
  }
  const FlowState final_state = get_flow_state();
  // Set before the promise, so a waiter that wakes up already sees has_finished return true.
  finished = true;
  try {
    promise.set_value(final_state);
  } catch (const std::future_error&) {
    L->warn(instance_name, ": finish called again");
  }
  L->debug(instance_name, ": flow completed successfully");
  return status;
}

bool ModelLoadSubFlow::has_finished() { return finished.load(); }

// Called when the load as a whole is lost. Before the verdict it just leaves a mark, and finish
// does the clean-up; after a successful verdict it takes the finished placement back itself.
void ModelLoadSubFlow::give_back() {
  {
    std::lock_guard<std::mutex> lock(verdict_mutex);
    if (!verdict_taken) {
      // finish checks this mark, so the placement is undone even if begin runs to its end and
      // overwrites the status set here.
      given_up = true;
      set_flow_state(FLOW_ABORTED);
      status = ZT_FLOW_ABORTED;
      result = kAbortedResult;
      L->debug(instance_name, ": its load gave up; it gives back what it takes when it finishes");
      return;
    }
  }
  // finish has chosen; once the promise is set its own clean-up is done.
  future.wait();
  if (!kept) return;
  // Cleared first, so a repeated call doesn't undo the placement twice.
  kept = false;
  L->debug(instance_name, ": its load failed; taking the placement back");
  clean_up();
}

status_code_fields ModelLoadSubFlow::wait_for_result() {
  // In microseconds: the default of 150000000 waits 150 seconds. With 0 or less the future is
  // merely polled, and an unfinished sub-flow counts as timed out at once.
  const int64_t timeout_us = settings.model_ld_timeout_us;
  std::future_status outcome = std::future_status::timeout;
  if (timeout_us > 0) {
    outcome = future.wait_for(std::chrono::microseconds(timeout_us));
  } else if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    outcome = std::future_status::ready;
  }
  if (outcome != std::future_status::ready) {
    // finish may settle the outcome just as the wait expires. Checking verdict_taken under the
    // lock leaves one winner: either its verdict is used, or finish will see timed_out and undo
    // the placement.
    std::unique_lock<std::mutex> lock(verdict_mutex);
    if (verdict_taken) {
      // finish has chosen already; its end is near.
      lock.unlock();
      future.wait();
      outcome = std::future_status::ready;
    } else {
      timed_out = true;
    }
  }
  if (outcome == std::future_status::ready) {
    wait_result = 0;
  } else {
    // 0 stands for ready and 1 for a time-out; 2 would be a deferred future, which one made from a
    // promise never reports.
    wait_result = outcome == std::future_status::deferred ? 2 : 1;
    fail(ZT_REQUEST_TIMEDOUT, {ZT_REQUEST_TIMEDOUT, 15, 1, 2});
  }
  // finish writes the result under this mutex, so it is copied under it too.
  std::lock_guard<std::mutex> lock(verdict_mutex);
  return result;
}

zt_status_code ModelLoadSubFlow::wait() {
  wait_for_result();
  return status;
}

// Keeps the code and fields of an earlier failure, so the first cause is what gets reported. It
// frees nothing: finish finds the state no longer active and cleans up.
zt_status_code ModelLoadSubFlow::abort() {
  set_flow_state(FLOW_ABORTED);
  if (status != ZT_SUCCESS) return status;
  L->debug(instance_name, ": abort is called explicitly");
  status = ZT_FLOW_ABORTED;
  result = kAbortedResult;
  return status;
}

}  // namespace tvx::wox::proxy::flows
