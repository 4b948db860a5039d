// The inference flow on the client's request thread: construction, the
// barrier, the choice of model and device, submission, abort and the
// estimate the flow adds to its device's active load.
#include "flows/InferenceFlow.hpp"
#include "flows/InferenceFaultInjection.hpp"

#include <chrono>
#include <thread>

#include "client_manager/IConnectedClient.hpp"
#include "device_manager/DeviceManager.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "lb/ILoadBalancer.hpp"
#include "lb/LoadBalancer.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model_map/ClientModelMap.hpp"

namespace tvx::wox::proxy::flows {

namespace {

// One logger for every inference: making one per request costs a lock and an
// allocation on the inference road.
const std::shared_ptr<logger::LoggerFacade> Log = logger::LoggerFactory::make("InferenceFlow");

// The entries of a descriptor list, skipping empty slots.
template <typename F>
void for_each_entry(const transporter::FdAttributeList& list, F&& f) {
  if (!list) return;
  for (size_t i = 0; i < list->size(); ++i)
    if ((*list)[i]) f(i, *(*list)[i]);
}

size_t entry_count(const transporter::FdAttributeList& list) { return list ? list->size() : 0; }

// Added up in 64 bits, so that the total of many sizes does not wrap before it is compared with a
// payload length.
uint64_t sum_of_sizes(const model::OffsetSizePairs& pairs) {
  uint64_t total = 0;
  for (const auto& pair : pairs) total += pair.second;
  return total;
}

// Every entry names one model tensor in order and covers the model's size of it.
bool entries_cover(const transporter::FdAttributeList& list, const model::OffsetSizePairs& pairs) {
  // The counts must be equal, so a surplus entry is refused like a missing one, and so is an empty
  // slot. For sizes 100 and 50, entries of 100 and 64 bytes pass and entries of 100 and 49 do not.
  // The transfers index the lists without testing them again and rely on this.
  if (entry_count(list) != pairs.size()) return false;
  for (size_t i = 0; i < pairs.size(); ++i)
    if (!(*list)[i] || (*list)[i]->size < pairs[i].second) return false;
  return true;
}

}  // namespace

InferenceFlow::InferenceFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                             transporter::FdAttributeList ip_fds, transporter::FdAttributeList op_fds,
                             std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                             std::shared_ptr<device_manager::IDeviceManager> device_manager,
                             std::shared_ptr<lb::ILoadBalancer> load_balancer)
    : BaseFlow(std::move(instance_name), std::move(req), std::move(payload), std::move(client), nullptr, id,
               INFERENCE_FLOW),
      device_manager(std::move(device_manager)),
      load_balancer(std::move(load_balancer)),
      ip_fds(std::move(ip_fds)),
      op_fds(std::move(op_fds)),
      logger(Log) {
  logger->debug(this->instance_name, ": constructor called");
  const std::string client_name = this->client ? this->client->get_instance_name() : std::string();
  // Just the SFD request carries real descriptors. For shared memory the same field holds a buffer
  // id, which must not be closed as if it were a descriptor.
  const bool descriptors = this->req && this->req->req_type == PROXY_REQ_INFER_SFD;
  // Buffer ids are collected from whichever lists came, so that every pin the
  // client connection took is let go even for a request refused later.
  for (const auto* list : {&this->ip_fds, &this->op_fds}) {
    const char* label = list == &this->ip_fds ? "ip_fd[" : "op_fd[";
    for_each_entry(*list, [&](size_t i, const transporter::fd_attributes& entry) {
      logger->debug(label + std::to_string(i) + "]: fd:", entry.fd, "size:", entry.size, "offset:", entry.offset,
                    "client:", client_name);
      fd_set.insert(entry.fd);
      // The number is looked up before a UniqueFd is made for it: a second owner of the same
      // number would close it a second time. Entries 5, 5 and 7 leave one owner for 5 and one for
      // 7.
      if (descriptors && entry.fd >= 0 && open_descriptors.count(entry.fd) == 0)
        open_descriptors.emplace(entry.fd, utils::UniqueFd(entry.fd));
    });
  }
  if (!fd_set.empty()) logger->debug("fd_set size:", fd_set.size(), "for client:", client_name);
}

InferenceFlow::~InferenceFlow() = default;

// Two separate stores, the fields first: a thread that sees the new code in status then gets these
// fields, or later ones, from get_result.
void InferenceFlow::record(zt_status_code code, status_code_fields fields) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    result = fields;
  }
  status.store(code);
}

// Once the state has left FLOW_ACTIVE, begin and wait return the recorded status without touching
// the device, and finish reads no outputs.
void InferenceFlow::fail(zt_status_code code, status_code_fields fields) {
  set_flow_state(FLOW_FAILURE);
  record(code, fields);
}

status_code_fields InferenceFlow::get_result() {
  std::lock_guard<std::mutex> lock(mutex);
  return result;
}

// Needs the model to be set. init calls it before a device is chosen, so a refused request takes
// no buffer set and no share of a device's load.
zt_status_code InferenceFlow::check_request_fits() {
  const auto ip_pairs = model->get_ip_offset_size_pair_vec();
  const auto op_pairs = model->get_op_offset_size_pair_vec();
  const model::OffsetSizePairs no_pairs;
  // A model that has no list for one side is treated as having no tensors there.
  const auto& inputs = ip_pairs ? *ip_pairs : no_pairs;
  const auto& outputs = op_pairs ? *op_pairs : no_pairs;
  switch (req->req_type) {
    case PROXY_REQ_INFER: {
      // Raw inputs lie back to back in the payload, so the sum of their sizes is the shortest
      // length that will do; surplus bytes are accepted. For inputs of 100 and 50 bytes, 150
      // passes and 149 is refused. write_inputs steps through the payload without a length check
      // and depends on this one.
      const uint64_t have = payload ? payload->size() : 0;
      if (have < sum_of_sizes(inputs)) {
        logger->error(instance_name, ": payload of", have, "bytes is shorter than the model's inputs of",
                      sum_of_sizes(inputs), "bytes");
        return ZT_MODEL_INVALID_PARAMS;
      }
      // The answer carries the outputs; a model without any has nothing to answer.
      if (outputs.empty()) {
        logger->error(instance_name, ": model has no outputs to answer with");
        return ZT_MODEL_INVALID_PARAMS;
      }
      return ZT_SUCCESS;
    }
    case PROXY_REQ_INFER_SHM:
    case PROXY_REQ_INFER_SFD:
      if (!entries_cover(ip_fds, inputs) || !entries_cover(op_fds, outputs)) {
        logger->error(instance_name, ": buffer references do not match the model: inputs", entry_count(ip_fds),
                      "of", inputs.size(), "outputs", entry_count(op_fds), "of", outputs.size());
        return ZT_INFER_INVALID_SHM_BUFFERS;
      }
      return ZT_SUCCESS;
    default:
      logger->error(instance_name, ": not an inference request type:", req->req_type);
      return ZT_INVALID_VALUE;
  }
}

// The order matters: the barrier comes first, so that a flow held there looks up its model and
// picks its device as they are after the wake-up, and the request is checked against the model
// before the load balancer is asked.
zt_status_code InferenceFlow::init() {
  logger->trace(instance_name, ": init");
  // Aborted by its client's departure while the host sleeps: nobody reads
  // the answer, and the thread goes now rather than at the wake-up.
  if (!wait_at_inference_barrier(*logger, instance_name, [this] { return get_flow_state() == FLOW_ABORTED; }))
    return abort();

  const uint32_t model_id = req ? req->args.model.model_id : 0;
  auto found = req && device_manager ? device_manager->get_model_by_id(model_id) : std::nullopt;
  if (!found || !*found) {
    logger->error(instance_name, ": no model object found corresponding to requested model_id :", model_id);
    fail(ZT_INFER_MODEL_NOT_FOUND, {ZT_INFER_MODEL_NOT_FOUND, 22, 1, 0});
    return ZT_INFER_MODEL_NOT_FOUND;
  }
  model = *found;

  // Nothing is moved for a request that does not fit its model.
  if (const zt_status_code refusal = check_request_fits(); refusal != ZT_SUCCESS) {
    // finish replaces the outcome of a flow that is no longer active with ZT_FLOW_ABORTED unless
    // this mark is set. The mark lets the client see the actual reason.
    refused = true;
    fail(refusal, {refusal, 0, 1, 0});
    return refusal;
  }

  auto chosen = get_best_device();
  if ((!chosen || !*chosen) && held_out) {
    // Told once, when the model was marked: no line per refused request.
    refused = true;
    fail(ZT_INFER_TIME_OUT, {ZT_INFER_TIME_OUT, 19, 2, 3});
    return ZT_INFER_TIME_OUT;
  }
  if (!chosen || !*chosen) {
    logger->error(instance_name, ": failed to get an inferring device");
    fail(ZT_ENDPOINT_NOT_FOUND, {ZT_ENDPOINT_NOT_FOUND, 16, 1, 1});
    return ZT_ENDPOINT_NOT_FOUND;
  }
  device = *chosen;
  // Kept for the later stages: the clock reading, the time-out diagnosis and the undoing of
  // injected faults go through this handle.
  zel_io = device->get_zel_io();
  logger->debug(instance_name, ": inferring device:", device->get_instance_name());
  // Usually the initial outcome, but an abort from another thread may have recorded its own in the
  // meantime.
  return static_cast<zt_status_code>(get_result().status);
}

// Candidates are the devices selected by the request's ep_id mask on which this client has the
// model loaded, less those that refuse the model. Besides choosing, it sets held_out and the
// flow's latency estimate, so init must call it before run submits.
std::optional<std::shared_ptr<device_manager::IDevice>> InferenceFlow::get_best_device() {
  if (!client || !model || !load_balancer) return std::nullopt;
  const auto client_map = client->get_client_map();
  if (!client_map) return std::nullopt;
  const auto selected = device_manager->devices_by_epid_bitmask(req->ep_id);
  const auto loaded_on = client_map->get_devices(model);
  auto candidates = std::make_shared<lb::WorkerSet>();
  if (selected && loaded_on) {
    const auto loaded = loaded_on->snapshot();
    // Asked once for the whole process: while no model is marked on any device, the binding lookup
    // for each candidate is spared.
    const bool any_held = model::ModelDeviceBinding::any_held_past_bound();
    for (const auto& candidate : *selected) {
      if (!candidate || loaded.count(candidate) == 0) continue;
      // A device where the model is proven to hold the chip past the time-out
      // serves it no more; another one that holds it may.
      if (any_held) {
        const auto bound = candidate->get_model_device_bind_by_id(model->get_crc32());
        if (bound && *bound && (*bound)->held_past_bound()) {
          held_out = true;
          continue;
        }
      }
      candidates->insert(candidate);
    }
  }
  // A set left empty with the mark involved ends here, and init answers with the time-out code. A
  // set that is empty for other reasons still goes to the load balancer, whose answer decides.
  if (candidates->empty() && held_out) return std::nullopt;
  const auto best = load_balancer->get_best_endpoint(shared_from_this(), candidates);
  if (!best || !*best) return std::nullopt;
  auto chosen = std::dynamic_pointer_cast<device_manager::IDevice>(*best);
  if (!chosen) return std::nullopt;
  logger->debug("inference will get submitted to:", chosen->get_instance_name());
  const auto latency = device_manager->get_model_latency(ENDPOINT_STATE_ACTIVE, req->args.model.model_id);
  // Without a measured latency the estimate is passed as 0.0 and not engaged, which keeps an
  // unknown latency apart from a measured zero.
  set_estimated_latency(latency.value_or(0.0), latency.has_value());
  return chosen;
}

zt_status_code InferenceFlow::run() {
  logger->trace(instance_name, ": run");
  // The configuration is read just for requests that carry a fault bit, so other inferences do not
  // pay for the lookup.
  if (req && (req->flag & kInferenceFaultBits) != 0 && device) {
    faults = InferenceFaultInjection::arm(read_configuration().err_inj_en, req->flag, req->req_id, logger);
    if (faults) faults->at_run(*device);
  }
  // A flow that was aborted after init, or that failed in it, returns what was recorded and is not
  // submitted.
  if (get_flow_state() != FLOW_ACTIVE) return static_cast<zt_status_code>(get_result().status);
  if (!device || device->get_device_state() != ENDPOINT_STATE_ACTIVE) {
    logger->error(instance_name, ": device is not in active state", device ? device->get_instance_name() : "");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 21, 2, 0});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  // Marked before submitting, since the device's tasks may get as far as finish, which releases
  // the share, before submit is back. A failed submission takes the mark back below.
  load_share.set_taken(true);
  // Recorded before submitting: the device's tasks may run begin and wait
  // before submit is back, and their outcome must not be overwritten.
  record(ZT_SUCCESS, {0, 0, 1, 0});
  const zt_status_code submitted = device->submit(shared_from_this());
  if (submitted != ZT_SUCCESS) {
    load_share.set_taken(false);
    logger->debug(instance_name, "Failed to submmit inference to the device", device->get_instance_name());
    fail(ZT_INFER_SUBMIT_FAILURE, {ZT_INFER_SUBMIT_FAILURE, 23, 1, 1});
    return ZT_INFER_SUBMIT_FAILURE;
  }
  logger->debug(instance_name, "submmitted inference to the device", device->get_instance_name());
  return ZT_SUCCESS;
}

zt_status_code InferenceFlow::abort() {
  flush_estimated_latency();
  set_flow_state(FLOW_ABORTED);
  const auto recorded = get_result();
  // A failure recorded before the abort is kept here; ZT_FLOW_ABORTED is recorded just when the
  // status is still ZT_SUCCESS.
  if (status.load() != ZT_SUCCESS) return static_cast<zt_status_code>(recorded.status);
  logger->debug(instance_name, ": abort called explicitly");
  record(ZT_FLOW_ABORTED, {ZT_FLOW_ABORTED, 20, 1, 0});
  return ZT_FLOW_ABORTED;
}

std::optional<double> InferenceFlow::get_estimated_latency() { return load_share.estimate(); }

zt_status_code InferenceFlow::set_estimated_latency(double value, bool engaged) {
  load_share.set_estimate(value, engaged);
  return ZT_SUCCESS;
}

// abort, finish and the clean-up after an exception call this, so it may run more than once for
// one flow. Load is taken off the device just when release hands a share back, and a flow without
// a device has none to take it from.
zt_status_code InferenceFlow::flush_estimated_latency() {
  const auto share = load_share.release();
  if (device && share) {
    logger->debug(instance_name, ": removing item from active load, load=", *share);
    device->remove_from_active_load(*share);
  }
  return ZT_SUCCESS;
}

// Erasing the entry destroys its owner, which closes the descriptor. A number that is not in the
// map, such as one closed earlier, is ignored.
void InferenceFlow::close_descriptor(int32_t fd) {
  std::lock_guard<std::mutex> lock(descriptor_mutex);
  open_descriptors.erase(fd);
}

// Takes what the transfers left open, for instance after an input failed halfway through the list.
void InferenceFlow::close_all_descriptors() {
  std::lock_guard<std::mutex> lock(descriptor_mutex);
  open_descriptors.clear();
}

FlowMaker inference_flow_row() {
  return [](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    // The flow has to be owned by a shared pointer from the start: run and get_best_device call
    // shared_from_this, which throws on an object without such an owner.
    return std::make_shared<InferenceFlow>(name, a.req, a.payload, a.ip_fds, a.op_fds, a.client, id,
                                           device_manager::DeviceManager::get_device_manager(),
                                           lb::LoadBalancer::get_instance());
  };
}

}  // namespace tvx::wox::proxy::flows
