/*
 * Runs one inference request against an already loaded language model: the payload is written to
 * device memory, a command is pushed, and the outputs are read back and sent with timing
 * statistics appended. Model type and request type together choose the sizes, while the addresses
 * come from the model's parameter record. The stages go init, begin, wait, finish, and hand over
 * through the shared status: a stage that fails stores its code there, and finish reads outputs
 * only while it is still ZT_SUCCESS. The region list for a model repeats the same size rules, so a
 * change to one belongs in the other.
 */
#include "flows/LlmV1InferenceFlow.hpp"

#include <chrono>
#include <cstring>
#include <sstream>

#include "device_manager/DeviceManager.hpp"
#include "device_manager/IDevice.hpp"
#include "flows/InferenceFlow.hpp"
#include "lb/LoadBalancer.hpp"
#include "model/IModel.hpp"
#include "model/LlmModels.hpp"
#include "model/ModelDeviceBinding.hpp"

namespace tvx::wox::proxy::flows {

namespace {

namespace req_field = zeldevice::hif_req_field;
namespace rsp_field = zeldevice::hif_rsp_field;

const std::shared_ptr<logger::LoggerFacade> Log = logger::LoggerFactory::make("LLMInferenceFlow");

constexpr size_t kReqOne = 24;

}  // namespace

LLMInferenceFlow::LLMInferenceFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                   std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                                   std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                   std::shared_ptr<lb::ILoadBalancer> load_balancer)
    : LlmInferenceFlowBase(std::move(instance_name), std::move(req), std::move(payload), std::move(client), id,
                           LLM_INFERENCE_FLOW, std::move(device_manager), std::move(load_balancer), false, Log) {}

// A flow without a model counts as static. write_inputs and finish both size their transfers by
// this, so the two ends of a request agree.
bool LLMInferenceFlow::dynamic() const { return model && model->get_model_type() == model::kModelTypeLlmDynamic; }

// Takes the record and model as arguments and touches no flow state, so it can be used without a
// request. The sizes must match what write_inputs writes and finish reads, or the list no longer
// describes the real accesses.
std::vector<DeviceRegion> LLMInferenceFlow::header_regions(const model::model_context& context,
                                                           model::IModel& model) {
  const auto u32 = [&](size_t at) { return model::read_context<uint32_t>(context, at); };
  const auto u64 = [&](size_t at) { return model::read_context<uint64_t>(context, at); };
  const bool is_dynamic = model.get_model_type() == model::kModelTypeLlmDynamic;
  std::vector<DeviceRegion> regions;
  // The prompt's input and the token step's, as write_inputs sizes them.
  const uint32_t prompt = is_dynamic ? u32(kPromptBlockCount) * 4096 : kStaticPromptInput;
  const uint32_t token = is_dynamic ? kDynamicTokenInput : kStaticTokenInput;
  // Both sizes are listed because one loaded model serves prompts and token steps alike. A static
  // model has no scales, so its scale regions have length 0.
  for (const uint32_t input : {prompt, token}) {
    regions.push_back({u64(kEmbeddingAddr), input, "input"});
    regions.push_back({u64(kEmbeddingScaleAddr), is_dynamic ? input / 64 : 0, "input scales"});
  }
  const uint64_t ks = u64(kKsAddr);
  const uint64_t scratch = u64(kScratchAddr);
  // Same condition as the fill in write_inputs: with ks at 0x91000000 and scratch at 0x91400000
  // the region is 0x400000 bytes. Without the comparison a scratch address below ks would wrap to
  // a huge length.
  if (is_dynamic && scratch > ks) regions.push_back({ks, scratch - ks, "the ks area"});
  regions.push_back({u64(kLogitsAddr), is_dynamic ? kDynamicOutput : kStaticOutput, "outputs"});
  return regions;
}

// The barrier comes first, so a request held there has neither looked up its model nor chosen a
// device. The predicate lets an abort be noticed during that wait. A device is chosen only once
// the model is found.
zt_status_code LLMInferenceFlow::init() {
  logger->trace(instance_name, ": init");
  if (!InferenceFlow::wait_at_inference_barrier(*logger, instance_name,
                                                [this] { return get_flow_state() == FLOW_ABORTED; }))
    return abort();
  if (!find_model()) return status.load();
  logger->debug(req->req_type == PROXY_REQ_LLM_PROMPT_PROCESSING ? "req type = PROXY_REQ_LLM_PROMPT_PROCESSING"
                                                                 : "req type = PROXY_REQ_LLM_TOKEN_GEN",
                "payload_size=", get_payload_size());
  choose_device();
  return status.load();
}

// Returns ZT_INFER_FAILURE only for a payload that is too short and ZT_TENSOR_WRITE_FAILURE for a
// failed device access; begin relies on this difference to decide how to answer.
zt_status_code LLMInferenceFlow::write_inputs(bool prompt) {
  const uint64_t embedding = context_field<uint64_t>(kEmbeddingAddr);
  const uint64_t scales = context_field<uint64_t>(kEmbeddingScaleAddr);
  uint32_t input = 0;
  uint32_t scale_bytes = 0;
  if (prompt && dynamic()) {
    // One scale byte goes with every 64 input bytes: 512 blocks give 2097152 input bytes and 32768
    // scale bytes.
    input = context_field<uint32_t>(kPromptBlockCount) * 4096;
    scale_bytes = input / 64;
  } else if (prompt) {
    logger->info("non-dynamic llm model detected");
    input = kStaticPromptInput;
  } else if (dynamic()) {
    input = kDynamicTokenInput;
    scale_bytes = kDynamicTokenInput / 64;
  } else {
    input = kStaticTokenInput;
  }
  // Checked before the first device access, so a refused request leaves device memory unchanged. A
  // dynamic token step needs 4096 + 64 = 4160 bytes; a longer payload is accepted and its tail
  // ignored. The sum is taken in 64 bits so that it cannot wrap.
  if (get_payload_size() < uint64_t{input} + scale_bytes) {
    logger->error(instance_name, ": payload of", get_payload_size(), "bytes is shorter than the input of",
                  uint64_t{input} + scale_bytes, "bytes");
    return ZT_INFER_FAILURE;
  }
  // Only a dynamic prompt refills the stretch from ks up to the scratch area. A token step leaves
  // it as it is.
  if (prompt && dynamic()) {
    const uint64_t ks = context_field<uint64_t>(kKsAddr);
    const uint64_t scratch = context_field<uint64_t>(kScratchAddr);
    if (scratch > ks && !fill_device(ks, scratch - ks, 20)) return ZT_TENSOR_WRITE_FAILURE;
  }
  // The scales follow the input directly in the payload, hence the offset by input. No offset is
  // added to a null pointer.
  const uint8_t* bytes = payload ? payload->data() : nullptr;
  if (!write_device(embedding, bytes, input, "input") ||
      !write_device(scales, bytes == nullptr ? nullptr : bytes + input, scale_bytes, "input scales"))
    return ZT_TENSOR_WRITE_FAILURE;
  return ZT_SUCCESS;
}

zt_status_code LLMInferenceFlow::begin() {
  logger->trace(instance_name, ": begin");
  if (get_flow_state() != FLOW_ACTIVE) return status.load();
  if (!device_can_infer()) {
    logger->error(instance_name, ": device is not in active state", device ? device->get_instance_name() : "");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  if (!fetch_binding()) {
    logger->error(instance_name, ": model is not loaded on the selected endpoint");
    fail(ZT_INFER_MODEL_NOT_FOUND, {});
    return ZT_INFER_MODEL_NOT_FOUND;
  }
  stats.cp_index = cp_idx;
  const bool prompt = req->req_type == PROXY_REQ_LLM_PROMPT_PROCESSING;
  if (const zt_status_code written = write_inputs(prompt); written != ZT_SUCCESS) {
    // Only the short payload gets its own result fields; a failed write leaves them as they were.
    // The flow state is not changed here, finish turns the stored status into FLOW_FAILURE.
    if (written == ZT_INFER_FAILURE) {
      // Refused before any device access, answered as the second family does.
      refused = true;
      std::lock_guard<std::mutex> lock(mutex);
      result = {ZT_INFER_FAILURE, 27, 1, 1};
    }
    status.store(written);
    return written;
  }
  auto request = std::make_shared<zeldevice::hif_req_t>();
  // Any request type other than the prompt's is run as a token step.
  request->type = prompt ? zeldevice::LLM_INFER : zeldevice::LLM_INFER_TOKEN;
  zeldevice::hif_put<req_field::MODEL_IDX, uint32_t>(*request, 0);
  zeldevice::hif_put<kReqOne, uint32_t>(*request, 1);
  zeldevice::hif_put<req_field::TOKEN_IDX, uint32_t>(*request, static_cast<uint32_t>(req->args.model.active_tokens));
  const zt_status_code pushed = push_request(std::move(request));
  status.store(pushed);
  return pushed;
}

zt_status_code LLMInferenceFlow::wait() {
  logger->debug(instance_name, ": wait()");
  if (get_flow_state() != FLOW_ACTIVE) return status.load();
  // The handle is checked here because the cmd_id comparison further down dereferences it.
  if (!device_can_infer() || !hif_handle) {
    logger->error(instance_name, ": device is not in active state", device ? device->get_instance_name() : "");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  logger->debug("LLMInferenceFlow: before wait_for_hif_resp");
  std::optional<zeldevice::hif_rsp_t> response;
  const zt_status_code waited = wait_for_answer(read_configuration().inference.llm_inf_timeout_us, response);
  status.store(waited);
  // The device's own code is replaced, so the client sees an unavailable endpoint.
  if (waited == ZT_HIF_DEVICE_IN_CONFIG) {
    status.store(ZT_ENDPOINT_NOT_AVAILABLE);
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  // Only a time-out takes the time-out road.
  if (waited == ZT_HIF_TIMEOUT) {
    diagnose_timeout(ZT_INFER_TIME_OUT, {}, true);
    return status.load();
  }
  if (waited != ZT_SUCCESS) return wait_failed(waited, {});
  logger->trace("[HIF_RSP] id=", response->cmd_id);
  const uint32_t word = zeldevice::hif_get<rsp_field::INFER_STATUS, uint32_t>(*response);
  // Any word but the positive one fails the request. Statistics are not filled then, and finish
  // sends no outputs.
  if (word != zeldevice::HIF_RSP_POSITIVE) {
    std::ostringstream text;
    text << std::hex << word;
    logger->error("[HIF_RSP] Received negative response for inference: 0x" + text.str());
    status.store(ZT_INFER_FAILURE);
    return ZT_INFER_FAILURE;
  }
  logger->trace("[HIF_RSP] Received positive response for inference");
  if (response->cmd_id != hif_handle->get_hif_req()->cmd_id) logger->error("request and response cmd_id not matching");
  fill_stats(*response);
  std::ostringstream counts;
  counts << std::hex << zeldevice::hif_get<rsp_field::LLM_REPLAY_TOTAL, uint32_t>(*response) << " "
         << zeldevice::hif_get<rsp_field::LLM_REPLAY_CURRENT, uint32_t>(*response);
  logger->info("INFER_RSP Cumulative replay count / Current replay count ", counts.str());
  return ZT_SUCCESS;
}

// Every path ends in the latency flush and one answer. On failure the payload stays null or is
// reset, so partly read outputs are never sent.
zt_status_code LLMInferenceFlow::finish() {
  logger->debug(instance_name, ": finish request=", req ? req->req_id : 0);
  Payload out;
  if (status.load() != ZT_SUCCESS) {
    set_flow_state(FLOW_FAILURE);
    logger->error(instance_name, ": infer error, status:", status.load());
  } else {
    // A throwing step still ends in the release and the answer below.
    try {
      record_latency();
      const uint64_t source = context_field<uint64_t>(kLogitsAddr);
      logger->debug("op_address_ptr", source);
      const uint32_t length = dynamic() ? kDynamicOutput : kStaticOutput;
      // One buffer holds the outputs and, right behind them, the statistics: for a dynamic model
      // these start at byte 607744.
      out = std::make_shared<std::vector<uint8_t>>(length + kInferStatsSize, 0);
      const auto start = std::chrono::steady_clock::now();
      if (!read_device(source, out->data(), length, "outputs")) {
        out.reset();
        fail(ZT_TENSOR_READ_FAILURE, {});
      } else {
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
        // Stored in milliseconds, so 2500 microseconds become 2.5. It has to be set before the
        // copy below, or the client would get statistics without the read time.
        stats.host_read_us = static_cast<float>(us) / 1000.0f;
        std::memcpy(out->data() + length, &stats, kInferStatsSize);
        set_flow_state(FLOW_SUCCESS);
      }
    } catch (const std::exception& e) {
      logger->error(instance_name, ": finish failed:", e.what());
      out.reset();
      fail(ZT_INTERNAL_ERROR, {});
    }
  }
  flush_estimated_latency();
  answer(out, 0);
  return status.load();
}

FlowMaker llm_inference_flow_row() {
  // The device manager and load balancer are looked up each time a flow is made, not when the row
  // is built.
  return [](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<LLMInferenceFlow>(name, a.req, a.payload, a.client, id,
                                              device_manager::DeviceManager::get_device_manager(),
                                              lb::LoadBalancer::get_instance());
  };
}

}  // namespace tvx::wox::proxy::flows
