/*
 * Carries an LLM inference from model lookup to the answer sent to the client. A derived flow
 * first finds the model and then a device among those the client has it loaded on, and run hands
 * the flow to that device. With a binding fetched, the checked transfers and the request push can
 * follow, and the wait uses the handle that push stored. A positive answer fills the statistics
 * from which the latency sample is taken, while a time-out goes through a diagnosis that can
 * replace the recorded outcome. Status code, result fields and the share of the device's load are
 * state that abort may touch as well.
 */
#include "flows/LlmInferenceFlowBase.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "client_manager/IConnectedClient.hpp"
#include "common/printers.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/IDeviceManager.hpp"
#include "flows/InferenceFlow.hpp"
#include "fw_log/FwLogDump.hpp"
#include "io/IZelIO.hpp"
#include "lb/ILoadBalancer.hpp"
#include "model/IModel.hpp"
#include "model/ModelDeviceBinding.hpp"
#include "model_map/ClientModelMap.hpp"

namespace tvx::wox::proxy::flows {

namespace {

namespace rsp_field = zeldevice::hif_rsp_field;

// A fill goes out in pieces of this size, whatever the region's length.
constexpr uint64_t kFillChunk = 1 << 20;

std::string hex(uint64_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

// Stands in when there is no binding or no context, so that context_field reads zeros instead of
// following a null pointer. It is static because binding_context returns a reference, which must
// outlive the call.
const model::model_context& empty_context() {
  static const model::model_context zeros{};
  return zeros;
}

}  // namespace

// The parameters share the members' names, so code added to the body would see the moved-from
// parameters rather than the members.
LlmInferenceFlowBase::LlmInferenceFlowBase(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                           std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                                           int32_t work_type,
                                           std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                           std::shared_ptr<lb::ILoadBalancer> load_balancer, bool keeps_fields,
                                           std::shared_ptr<logger::LoggerFacade> logger)
    : BaseFlow(std::move(instance_name), std::move(req), std::move(payload), std::move(client), nullptr, id,
               work_type),
      device_manager(std::move(device_manager)),
      load_balancer(std::move(load_balancer)),
      keeps_fields(keeps_fields),
      logger(std::move(logger)) {}

// The fields go in before the code, so a thread that sees the new code in status does not find
// older fields behind it. A flow without keeps_fields leaves result untouched.
void LlmInferenceFlowBase::record(zt_status_code code, status_code_fields fields) {
  if (keeps_fields) {
    std::lock_guard<std::mutex> lock(mutex);
    result = fields;
  }
  status.store(code);
}

void LlmInferenceFlowBase::fail(zt_status_code code, status_code_fields fields) {
  set_flow_state(FLOW_FAILURE);
  record(code, fields);
}

status_code_fields LlmInferenceFlowBase::get_result() {
  std::lock_guard<std::mutex> lock(mutex);
  return result;
}

// Settings given through use_configuration win over the process-wide ones. An exception from the
// lookup ends in default settings, so a time-out diagnosis carries on without a configuration.
conf_mgmnt::proxy::Proxy LlmInferenceFlowBase::read_configuration() {
  if (configuration) return *configuration;
  try {
    return conf_mgmnt::proxy::get_proxy_configuration();
  } catch (const std::exception& error) {
    logger->warn(instance_name, ": no proxy configuration, using the defaults:", error.what());
    return {};
  }
}

bool LlmInferenceFlowBase::find_model() {
  const uint32_t model_id = req ? req->args.model.model_id : 0;
  // The lookup answers an optional pointer, so both an empty optional and a null pointer count as
  // not found. Without a request or a device manager nothing is looked up.
  auto found = req && device_manager ? device_manager->get_model_by_id(model_id) : std::nullopt;
  if (!found || !*found) {
    logger->error(instance_name, ": no model object found corresponding to requested model_id :", model_id);
    fail(ZT_INFER_MODEL_NOT_FOUND, {ZT_INFER_MODEL_NOT_FOUND, 22, 1, 0});
    return false;
  }
  model = *found;
  return true;
}

// Has to follow find_model: a device can be chosen only with model set, and find_model sets it
// only when req and device_manager exist, which the latency lookup below dereferences unchecked. A
// missing client, map, load balancer or usable endpoint all end in the same ZT_ENDPOINT_NOT_FOUND.
bool LlmInferenceFlowBase::choose_device() {
  std::shared_ptr<device_manager::IDevice> chosen;
  const auto client_map = client ? client->get_client_map() : nullptr;
  const auto loaded_on = client_map && model ? client_map->get_devices(model) : nullptr;
  if (loaded_on && load_balancer) {
    auto candidates = std::make_shared<lb::WorkerSet>();
    for (const auto& candidate : loaded_on->snapshot())
      if (candidate) candidates->insert(candidate);
    const auto best = load_balancer->get_best_endpoint(shared_from_this(), candidates);
    // The balancer works on general endpoints; one that is not an IDevice casts to null and counts
    // as no device.
    if (best && *best) chosen = std::dynamic_pointer_cast<device_manager::IDevice>(*best);
  }
  if (!chosen) {
    logger->error(instance_name, ": failed to get an inferring device");
    fail(ZT_ENDPOINT_NOT_FOUND, {ZT_ENDPOINT_NOT_FOUND, 16, 1, 1});
    return false;
  }
  logger->debug("inference will get submitted to:", chosen->get_instance_name());
  const auto latency = device_manager->get_model_latency(ENDPOINT_STATE_ACTIVE, req->args.model.model_id);
  // Without a latency sample the estimate is stored as 0.0 but not engaged, which keeps "unknown"
  // apart from a measured zero.
  set_estimated_latency(latency.value_or(0.0), latency.has_value());
  device = chosen;
  logger->debug(instance_name, ": inferring device:", device->get_instance_name());
  return true;
}

// A slowed device still counts here, whereas run submits only to one in ENDPOINT_STATE_ACTIVE.
bool LlmInferenceFlowBase::device_can_infer() const {
  if (!device) return false;
  const auto state = device->get_device_state();
  return state == ENDPOINT_STATE_ACTIVE || state == ENDPOINT_STATE_ACTIVE_SLOW;
}

// On false, binding and cp_idx keep their former values, so callers must go by the return value
// and not by whether binding is set.
bool LlmInferenceFlowBase::fetch_binding() {
  auto bound = device && model ? device->get_model_device_bind_by_id(model->get_crc32()) : std::nullopt;
  // A binding an unload has marked is gone for new inferences.
  if (!bound || !*bound || !(*bound)->get_model_context() || (*bound)->is_going()) return false;
  binding = *bound;
  cp_idx = static_cast<uint32_t>(binding->get_cp_idx());
  return true;
}

const model::model_context& LlmInferenceFlowBase::binding_context() const {
  const auto context = binding ? binding->get_model_context() : nullptr;
  return context ? *context : empty_context();
}

zt_status_code LlmInferenceFlowBase::run() {
  logger->trace(instance_name, ": run");
  // A flow that was aborted or has failed before its turn is not submitted; the caller gets the
  // code already recorded.
  if (get_flow_state() != FLOW_ACTIVE) return status.load();
  if (!device || device->get_device_state() != ENDPOINT_STATE_ACTIVE) {
    logger->error(instance_name, ": device is not in active state", device ? device->get_instance_name() : "");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 21, 2, 0});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  // Marked before submit, since the device's tasks may already be working on the flow when submit
  // returns. A refused submit takes the mark back.
  load_share.set_taken(true);
  // Recorded before the device has the flow: its tasks may begin it, and
  // record their own outcome, before submit returns.
  record(ZT_SUCCESS, {0, 0, 1, 0});
  if (device->submit(shared_from_this()) != ZT_SUCCESS) {
    load_share.set_taken(false);
    logger->error(instance_name, "Failed to submmit inference to the device", device->get_instance_name());
    fail(ZT_INFER_SUBMIT_FAILURE, {ZT_INFER_SUBMIT_FAILURE, 23, 1, 1});
    return ZT_INFER_SUBMIT_FAILURE;
  }
  logger->debug(instance_name, "submmitted inference to the device");
  return ZT_SUCCESS;
}

// The load share is given up and the state moved in every case, but the code only changes while it
// is still ZT_SUCCESS, so an earlier failure keeps its own code and fields.
zt_status_code LlmInferenceFlowBase::abort() {
  flush_estimated_latency();
  set_flow_state(FLOW_ABORTED);
  if (status.load() != ZT_SUCCESS) return status.load();
  logger->debug(instance_name, ": abort called explicitly");
  record(ZT_FLOW_ABORTED, {ZT_FLOW_ABORTED, 20, 1, 0});
  return ZT_FLOW_ABORTED;
}

status_code_fields LlmInferenceFlowBase::wait_for_result() {
  logger->error(instance_name, ": method not implemented");
  return {ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0};
}

uint32_t LlmInferenceFlowBase::get_cycles() { return model ? model->get_cycles() : 0; }

std::optional<double> LlmInferenceFlowBase::get_estimated_latency() { return load_share.estimate(); }

zt_status_code LlmInferenceFlowBase::set_estimated_latency(double value, bool engaged) {
  load_share.set_estimate(value, engaged);
  return ZT_SUCCESS;
}

// Takes off the device's active load the very amount that release hands back. Without a device or
// a share nothing is subtracted.
zt_status_code LlmInferenceFlowBase::flush_estimated_latency() {
  const auto share = load_share.release();
  if (device && share) {
    logger->debug(instance_name, ": removing item from active load, load=", *share);
    device->remove_from_active_load(*share);
  }
  return ZT_SUCCESS;
}

// Subtracts instead of adding, so an address and length near the top of the 64-bit range cannot
// wrap into a match. With base 0x1000 and size 0x100, address 0x10F0 leaves 0x10 bytes: length
// 0x10 fits and 0x11 does not. An empty stretch right at the end, 0x1100, still counts as inside.
bool region_inside(uint64_t address, uint64_t length, uint64_t base, uint64_t size) {
  return address >= base && address - base <= size && length <= size - (address - base);
}

// Only the first tensor of the binding counts. With no binding or no tensor the answer is false,
// so every non-empty transfer is refused until a binding has been fetched.
bool LlmInferenceFlowBase::inside_model_tensor(uint64_t addr, uint64_t length, const char* what) {
  // The header's addresses were checked at load; this keeps an answer's
  // position words from steering a transfer out of the model's memory too.
  const auto sections = binding ? binding->get_bin_tensors() : nullptr;
  const auto tensor = sections && !sections->empty() ? sections->front() : nullptr;
  if (tensor && region_inside(addr, length, tensor->get_address(), tensor->get_size())) return true;
  logger->error(instance_name, ":", what, "at", hex(addr), "of", length, "bytes lies outside the model's tensor");
  return false;
}

bool LlmInferenceFlowBase::write_device(uint64_t addr, const uint8_t* from, uint64_t length, const char* what) {
  // An empty transfer succeeds before the range check, so an optional part of length 0 may come
  // with an address that means nothing.
  if (length == 0) return true;
  if (!inside_model_tensor(addr, length, what)) return false;
  if (const zt_status_code written = device->buf_write(addr, from, length); written != ZT_SUCCESS) {
    logger->error(instance_name, ":", what, "could not be written to the device at", hex(addr), "status:", written);
    return false;
  }
  return true;
}

// One buffer of at most 1 MiB is reused for all pieces: a fill of 2.5 MiB goes out as 1 MiB, 1 MiB
// and 512 KiB. Each piece is range-checked by itself, so a fill that runs past the tensor stops
// part way with the earlier pieces already written. Length 0 skips the loop and succeeds.
bool LlmInferenceFlowBase::fill_device(uint64_t addr, uint64_t length, uint8_t value) {
  const std::vector<uint8_t> chunk(std::min(length, kFillChunk), value);
  for (uint64_t done = 0; done < length;) {
    const uint64_t piece = std::min<uint64_t>(chunk.size(), length - done);
    if (!write_device(addr + done, chunk.data(), piece, "the ks area")) return false;
    done += piece;
  }
  return true;
}

// Mirrors write_device, including the early success for length 0. The caller provides at least
// `length` bytes at `into`.
bool LlmInferenceFlowBase::read_device(uint64_t addr, uint8_t* into, uint64_t length, const char* what) {
  if (length == 0) return true;
  if (!inside_model_tensor(addr, length, what)) return false;
  if (const zt_status_code read = device->buf_read(addr, into, length); read != ZT_SUCCESS) {
    logger->error(instance_name, ":", what, "could not be read from the device at", hex(addr), "status:", read);
    return false;
  }
  return true;
}

// The handle is kept in the member because wait_for_answer waits on that same object; a push must
// therefore come before the wait, and a second push replaces the handle of the first.
zt_status_code LlmInferenceFlowBase::push_request(std::shared_ptr<zeldevice::hif_req_t> request) {
  hif_handle = std::make_shared<hif_handle::HifHandle>(zeldevice::MCP0_INF_QID, std::move(request));
  return device->push_hif_req_async(hif_handle);
}

// Any status but ZT_SUCCESS leaves `response` as the caller passed it, so it must not be taken for
// a fresh answer.
zt_status_code LlmInferenceFlowBase::wait_for_answer(uint32_t timeout_us,
                                                     std::optional<zeldevice::hif_rsp_t>& response) {
  const zt_status_code waited = device->wait_for_hif_resp(hif_handle, timeout_us);
  if (waited == ZT_SUCCESS) {
    const auto answer = hif_handle->get_hif_rsp();
    // Completed without an answer record: a failure, though not a time-out.
    if (!answer) return ZT_HIF_ERROR;
    response = *answer;
  }
  return waited;
}

zt_status_code LlmInferenceFlowBase::wait_failed(zt_status_code waited, status_code_fields fields) {
  logger->warn(instance_name, ": waiting for the answer failed, status:", to_cstring(waited));
  record(waited, fields);
  return waited;
}

// Has to run before record_latency, which divides the cycle count stored here by a clock from the
// same record.
void LlmInferenceFlowBase::fill_stats(const zeldevice::hif_rsp_t& response) {
  fill_endpoint_clocks(stats, device->get_zel_io());
  stats.work_id = id;
  stats.device_id = device->get_id();
  stats.cp_index = cp_idx;
  // The answer's cycle count is 32 bits wide.
  stats.hw_total_cycles = zeldevice::hif_get<rsp_field::HW_TOTAL_CYCLES, uint32_t>(response);
  stats.reserved0 = 0;
  std::fill(std::begin(stats.reserved2), std::end(stats.reserved2), -1);
}

// Works on the device without a null check, so it is only for flows that have one. The outcome is
// recorded first and only a thermal fail-safe replaces it; the later steps just log what they
// find.
void LlmInferenceFlowBase::diagnose_timeout(zt_status_code outcome, status_code_fields fields, bool tse_debug_info) {
  record(outcome, fields);
  logger->warn("infer timedout");
  const auto settings = read_configuration();
  const std::string model_name = model ? model->get_name() : std::string();
  if (tse_debug_info && settings.write_tse_debug_info && !model_name.empty()) device->debug_info(model_name);
  const ENDPOINT_STATE thermal = device->get_device_thermal_state();
  logger->info("thermal status: ", static_cast<uint32_t>(thermal));
  if (thermal == ENDPOINT_STATE_FAIL_SAFE) {
    logger->error("entered thermal inactive");
    // Marking the device as well makes run refuse it for later flows, since it no longer reads as
    // active.
    device->set_device_state(ENDPOINT_STATE_FAIL_SAFE);
    record(ZT_INFER_TIME_OUT_THERMAL_RUNAWAY, {ZT_INFER_TIME_OUT_THERMAL_RUNAWAY, 18, 2, 3});
  }
  if (settings.firmware_logging_en) {
    logger->info("Firmware logging enabled on llm inference timeout ");
    FwLogDump::FwLogDump dump(device->get_zel_io(), static_cast<uint32_t>(device->get_id()), id);
    if (!dump.dump()) logger->error("Firmware logging failed");
  }
  // The binding is fetched afresh: if the model is being unloaded by now, the read-back is
  // skipped.
  if (fetch_binding()) {
    // A diagnosis: the outcome of the time-out stays what it is.
    const zt_status_code recorded = status.load();
    const auto sections = binding->get_bin_tensors();
    if (!check_model_bin_integrity(binding->get_model(), sections ? *sections : model::ModelDeviceBinding::TensorList{},
                                   device, false))
      logger->error(instance_name, ": model bin integrity check failed");
    status.store(recorded);
  }
  const auto info = device->get_device_info();
  if (info) {
    logger->info("device_info->ep_core_clk", info->ep_core_clk, "device_info->ep_sbp_clk", info->ep_sbp_clk,
                 "device_info->ep_nnp_clk", info->ep_nnp_clk, "device_info->ep_ddr_clk", info->ep_ddr_clk);
  }
  logger->info("inf_device->get_id()", device->get_id(), "get_work_id()", id, "cp_index", cp_idx);
  if (!model_name.empty()) logger->info(" model_name: ", model_name);
}

// The sample is cycles divided by clock, so 1,500,000 cycles at an ep_sbp_clk of 1000 give 1500.0.
// It is filed under ENDPOINT_STATE_ACTIVE, the state choose_device asks for when it estimates the
// next inference.
void LlmInferenceFlowBase::record_latency() {
  const uint64_t cycles = stats.hw_total_cycles;
  const uint32_t sbp_clk = stats.ep_sbp_clk;
  // A clock of 0 would make the sample infinite.
  if (sbp_clk == 0 || !device_manager || !model) return;
  const double latency = static_cast<double>(cycles) / static_cast<double>(sbp_clk);
  logger->debug("updating model latency with: ", latency);
  device_manager->update_model_latency(model->get_crc32(), ENDPOINT_STATE_ACTIVE, latency);
}

// Without a client or a request there is nobody to answer, so the call only logs.
void LlmInferenceFlowBase::answer(Payload payload, uint32_t accepted_tokens) {
  if (!client || !req) {
    logger->error("llm infer request finish failed, invalid client");
    return;
  }
  const zt_status_code code = status.load();
  auto response = make_response(*req, static_cast<uint32_t>(code));
  // The first family's answers carry no fields, but for its refusals.
  const bool with_fields = keeps_fields || refused;
  const status_code_fields fields = with_fields ? get_result() : status_code_fields{0, 0, 0, 0};
  // Overwrites whatever make_response left in the status word; a flow that carries no fields sends
  // zeros there.
  std::memcpy(&response->status_word, &fields, sizeof fields);
  // The code and the fields are read separately, so for a flow with fields both must say success
  // before the payload goes out. The size in the header and the pointer passed to send_response
  // follow this one flag, so the header never announces bytes that are not sent.
  const bool with_payload = code == ZT_SUCCESS && (!with_fields || fields.status == 0) && payload;
  response->payload_size = with_payload ? payload->size() : 0;
  response->args.infer.accepted_tokens = accepted_tokens;
  client->send_response(response, with_payload ? payload : nullptr);
}

}  // namespace tvx::wox::proxy::flows
