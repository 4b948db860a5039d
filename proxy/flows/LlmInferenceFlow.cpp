/*
 * Runs one LLM inference on one device: it writes tokens, and embeddings where the chip does not
 * produce them itself, into device memory, pushes a request, waits for the answer and reads output
 * tokens or logits back. begin fixes the kind and the sizes of the request in `plan`, and the
 * later steps take their lengths from it. Data travels either inside the payload or through
 * shared-memory buffers that the client names by reference. Failures are recorded as a status with
 * its status_code_fields, and finish releases the buffers and answers the client whichever way the
 * flow ended. wait depends on the handle made in begin, and finish on the response stored by wait.
 */
#include "flows/LlmInferenceFlow.hpp"

#include <chrono>
#include <cstring>
#include <sstream>

#include "client_manager/ClientSHMBuffer.hpp"
#include "client_manager/IConnectedClient.hpp"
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

const std::shared_ptr<logger::LoggerFacade> Log = logger::LoggerFactory::make("LLMv2InferenceFlow");

// The first of the four values is the status code itself, as in the sets built in place further
// down.
constexpr status_code_fields kTooShort{ZT_INFER_FAILURE, 27, 1, 1};
constexpr status_code_fields kBadReference{ZT_INFER_INVALID_SHM_BUFFERS, 0, 1, 0};
constexpr status_code_fields kWriteFailed{ZT_TENSOR_WRITE_FAILURE, 3, 2, 1};
constexpr status_code_fields kReadFailed{ZT_TENSOR_READ_FAILURE, 3, 2, 1};
constexpr status_code_fields kNoHostMemory{ZT_HOST_OUT_OF_MEMORY, 3, 2, 1};

// Serves the outcomes of write_inputs and read_outputs. The default stands for the one outcome of
// theirs not listed, ZT_INFER_INVALID_SHM_BUFFERS, so a new outcome there needs its own case or it
// is answered as a bad reference.
status_code_fields fields_of(zt_status_code outcome) {
  switch (outcome) {
    case ZT_TENSOR_READ_FAILURE:
      return kReadFailed;
    case ZT_TENSOR_WRITE_FAILURE:
      return kWriteFailed;
    case ZT_HOST_OUT_OF_MEMORY:
      return kNoHostMemory;
    default:
      return kBadReference;
  }
}
// Request words of the second family.
constexpr size_t kReqZero = 20;
// These are byte offsets, not word indexes: `put` adds them to the start of the request, so 24 is
// 32-bit word 6 counted from zero.
constexpr size_t kReqOne = 24;
constexpr size_t kReqFollowup = 60;
constexpr size_t kReqValidTokens = 64;
constexpr size_t kReqOutScalesMode = 68;
constexpr uint32_t kOutScalesMode = 3;
// The token-overflow outcome has no name among the status codes.
constexpr auto kTokenOverflowStatus = static_cast<zt_status_code>(569);

// Decides which road the data takes: for these codes the references are checked and used, for the
// others the payload.
bool is_shared_memory(uint16_t code) {
  return code == PROXY_REQ_LLM_V2_TOKEN_GEN_SHM || code == PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM ||
         code == PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM;
}
// make_plan treats each code not listed here as a prompt, follow-ups included.
bool is_token(uint16_t code) { return code == PROXY_REQ_LLM_V2_TOKEN_GEN || code == PROXY_REQ_LLM_V2_TOKEN_GEN_SHM; }
bool is_followup(uint16_t code) {
  return code == PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING || code == PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM;
}

// memcpy makes the write independent of the alignment of `at`. The width written follows T, which
// is why callers spell out uint32_t, and they must keep `at` plus that width inside the request.
template <typename T>
void put(zeldevice::hif_req_t& request, size_t at, T value) {
  std::memcpy(reinterpret_cast<uint8_t*>(&request) + at, &value, sizeof value);
}

// A null list counts as empty and null entries are skipped, yet `i` stays the position in the
// list: for {a, null, b} the callback sees 0 and 2.
template <typename F>
void for_each_ref(const transporter::FdAttributeList& list, F&& f) {
  if (!list) return;
  for (size_t i = 0; i < list->size(); ++i)
    if ((*list)[i]) f(i, *(*list)[i]);
}

// Counts the entries that are present, so {a, null, b} gives 2 although size() is 3, and a list of
// nulls gives 0 and can be refused like an empty one.
size_t ref_count(const transporter::FdAttributeList& list) {
  size_t n = 0;
  for_each_ref(list, [&n](size_t, const transporter::fd_attributes&) { ++n; });
  return n;
}

// The time is cut to whole microseconds and then returned as milliseconds with a fraction: 1234
// microseconds give 1.234.
float whole_ms_since(std::chrono::steady_clock::time_point start) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  return static_cast<float>(us.count()) / 1000.0f;
}

}  // namespace

LLMv2InferenceFlow::LLMv2InferenceFlow(std::string instance_name, std::shared_ptr<proxy_req> req, Payload payload,
                                       transporter::FdAttributeList ip_refs, transporter::FdAttributeList op_refs,
                                       std::shared_ptr<client_manager::IConnectedClient> client, uint64_t id,
                                       std::shared_ptr<device_manager::IDeviceManager> device_manager,
                                       std::shared_ptr<lb::ILoadBalancer> load_balancer)
    : LlmInferenceFlowBase(std::move(instance_name), std::move(req), std::move(payload), std::move(client), id,
                           LLMV2_INFERENCE_FLOW, std::move(device_manager), std::move(load_balancer), true, Log),
      ip_refs(std::move(ip_refs)),
      op_refs(std::move(op_refs)) {
  // The parameter of the same name has been moved into the base by now, so the member has to be
  // read through `this`.
  const std::string client_name = this->client ? this->client->get_instance_name() : std::string();
  // Every id named in either list: the client connection pinned each one
  // when it took the request, and finish lets go of each, however it ends.
  for (const auto* list : {&this->ip_refs, &this->op_refs}) {
    const char* label = list == &this->ip_refs ? "ip_fd[" : "op_fd[";
    for_each_ref(*list, [&](size_t i, const transporter::fd_attributes& entry) {
      logger->debug(label + std::to_string(i) + "]: fd: ", entry.fd, " size: ", entry.size, " offset: ", entry.offset,
                    " client: ", client_name);
      // Negative ids are collected too; release_buffers skips them.
      fd_set.insert(entry.fd);
    });
  }
  if (!fd_set.empty()) logger->debug("fd_set size: ", fd_set.size(), " for client: ", client_name);
  logger->debug(this->instance_name, ": constructor called");
}

zt_status_code LLMv2InferenceFlow::init() {
  logger->trace(instance_name, ": init");
  // The lambda lets the barrier see an abort that arrives during the wait. If the barrier does not
  // let the flow through, init ends as an abort before a model or device is looked up.
  if (!InferenceFlow::wait_at_inference_barrier(*logger, instance_name,
                                                [this] { return get_flow_state() == FLOW_ABORTED; }))
    return abort();
  if (!find_model()) return status.load();
  // Checked before choose_device, so a request for the wrong kind of model does not get as far as
  // a device.
  if (model->get_model_type() != model::kModelTypeLlmV2) {
    logger->error("Mismatch in model loaded and infered model");
    fail(ZT_INFER_FAILURE, {ZT_INFER_FAILURE, 25, 1, 0});
    return ZT_INFER_FAILURE;
  }
  if (is_shared_memory(req->req_type)) {
    logger->debug("req type = PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM or PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM or "
                  "PROXY_REQ_LLM_V2_TOKEN_GEN_SHM. payload contains fd, offset and sizes");
  } else {
    logger->debug("req type = PROXY_REQ_LLM_V2_PROMPT_PROCESSING", "payload_size=", get_payload_size());
  }
  if (!choose_device()) return status.load();
  return status.load();
}

// Lists the device ranges that write_inputs and read_outputs use for this model, each with a
// label. Prompt and token sizes are both covered, as are both places the output can come from, so
// the list holds for any setting of the switches. The sizes follow the rules of make_plan; a
// change there has to be made here as well.
std::vector<DeviceRegion> LLMv2InferenceFlow::header_regions(const model::model_context& context,
                                                             model::IModel& model) {
  const auto u32 = [&](size_t at) { return model::read_context<uint32_t>(context, at); };
  const auto u64 = [&](size_t at) { return model::read_context<uint64_t>(context, at); };
  std::vector<DeviceRegion> regions;
  const uint64_t ks = u64(kKsAddr);
  const uint64_t ks_end = u64(kKsEndAddr);
  // The end must lie above the start, or the unsigned subtraction would wrap to a huge length.
  // write_inputs leaves the area alone under the same conditions.
  if (context.bytes[kKernelIdPresent] != 1 && ks_end > ks) regions.push_back({ks, ks_end - ks, "the ks area"});
  // The same 32-bit arithmetic as the plan of one inference.
  for (const auto f : {static_cast<uint32_t>(model.get_prompt_ip_size()), static_cast<uint32_t>(model.get_token_ip_size())}) {
    const uint32_t embedding = (u32(kEmbeddingBits) / 8) * u32(kEmbeddingDim) * (f / 4);
    regions.push_back({u64(kInputAreaAddr), f, "input tokens"});
    regions.push_back({u64(kEmbeddingAddr), embedding, "embeddings"});
    regions.push_back({u64(kEmbeddingScaleAddr), embedding / 64, "embedding scales"});
  }
  const auto op = static_cast<uint32_t>(model.get_op_size());
  regions.push_back({u64(kOutputAreaAddr), op, "outputs"});
  regions.push_back({u64(kLogitsAddr), u32(kLogitsRowCount) * (op / 4) * 4, "logits"});
  regions.push_back({u64(kScratchAddr), 2 * kScaleBlock, "output scales"});
  return regions;
}

// begin calls this only after fetch_binding has succeeded, because the switches are read from the
// binding.
LLMv2InferenceFlow::Plan LLMv2InferenceFlow::make_plan() {
  Plan p;
  const uint16_t code = req->req_type;
  p.prompt = !is_token(code);
  // A follow-up is a prompt but not a first one, so write_inputs does not fill the ks area again
  // for it.
  p.first_prompt = code == PROXY_REQ_LLM_V2_PROMPT_PROCESSING || code == PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM;
  p.shared_memory = is_shared_memory(code);
  p.tokens = static_cast<uint32_t>(p.prompt ? model->get_prompt_ip_size() : model->get_token_ip_size());
  // Each switch is read once: another thread may store new settings.
  p.with_embedding = !(p.prompt ? binding->get_llm_cfg_prompt_pre_on_mcp() : binding->get_llm_cfg_token_pre_on_mcp());
  // Bytes per element, times the dimension, times the number of 4-byte tokens. With 8 bits,
  // dimension 4096 and 512 bytes of tokens this is 1 * 4096 * 128 = 524288 bytes, and the scales
  // take a 64th of that, 8192.
  p.embedding = (context_field<uint32_t>(kEmbeddingBits) / 8) * context_field<uint32_t>(kEmbeddingDim) * (p.tokens / 4);
  p.post_on_chip = p.prompt ? binding->get_llm_cfg_prompt_post_on_mcp() : binding->get_llm_cfg_token_post_on_mcp();
  const auto op = static_cast<uint32_t>(model->get_op_size());
  // Without post-processing on the chip, each 4-byte output entry becomes a full set of 4-byte
  // logits. With `op` at 8 and a row count of 32000 that is 32000 * 2 * 4 = 256000 bytes instead
  // of 8.
  p.output = p.post_on_chip ? op : context_field<uint32_t>(kLogitsRowCount) * (op / 4) * 4;
  // Scales are read back only for a token request whose post-processing is left to the host, and
  // only if the model header announces them; otherwise their length is 0.
  p.scales = !p.prompt && !p.post_on_chip && context_field<uint32_t>(kOutScalesPresent) != 0 ? 2 * kScaleBlock : 0;
  return p;
}

bool LLMv2InferenceFlow::reference_fits(const transporter::fd_attributes& entry, uint64_t length) {
  // The sign is tested before the cast, since -1 would turn into the buffer id 4294967295.
  const auto shm = entry.fd >= 0 && client ? client->get_shm_buf(static_cast<uint32_t>(entry.fd)) : nullptr;
  if (!shm) return false;
  const uint64_t region = shm->get_mapped_size();
  // The space left is computed by subtraction because offset plus length could wrap for a large
  // offset, and the test before it keeps the subtraction from wrapping. With a region of 4096, an
  // offset of 4000 and a length of 200, only 96 bytes are left and the reference is refused.
  return entry.size >= length && entry.offset <= region && length <= region - entry.offset;
}

// begin calls this before the first write, so a refused request leaves device memory untouched.
// The two failure codes differ so that begin can choose between kTooShort and kBadReference.
zt_status_code LLMv2InferenceFlow::check_request(const Plan& p) {
  if (!p.shared_memory) {
    const uint64_t have = get_payload_size();
    // A payload longer than needed is accepted, and the bytes past the expected total are not
    // used.
    if (have >= p.input_total()) return ZT_SUCCESS;
    logger->error(" Input sizes are not as expected");
    if (p.with_embedding)
      logger->debug("ip_emb_size: ", p.embedding, " input_size: ", p.tokens, " (ip_emb_size / 64): ", p.embedding / 64);
    logger->error("actual size: ", have, " expected size: ", p.input_total());
    return ZT_INFER_FAILURE;
  }
  // Starts as false when there is no input reference at all. After that every reference must hold
  // the whole input or the whole output by itself, because the data is not split across them.
  // Outputs are checked now so that no inference runs whose result could not be stored.
  bool fits = ref_count(ip_refs) != 0;
  for_each_ref(ip_refs, [&](size_t, const transporter::fd_attributes& e) { fits = fits && reference_fits(e, p.input_total()); });
  for_each_ref(op_refs, [&](size_t, const transporter::fd_attributes& e) { fits = fits && reference_fits(e, p.output_total()); });
  if (fits) return ZT_SUCCESS;
  logger->error(instance_name, ": buffer references do not cover the inference: input", p.input_total(), "output",
                p.output_total(), "bytes");
  return ZT_INFER_INVALID_SHM_BUFFERS;
}

// The host layout is tokens, embeddings, scales, one directly after the other. With 512 token
// bytes and 524288 embedding bytes, the embeddings start at 512 and the scales at 524800. The
// caller must have made sure that `input` holds all of it.
bool LLMv2InferenceFlow::write_input(const uint8_t* input) {
  if (plan.with_embedding) {
    if (!write_device(context_field<uint64_t>(kEmbeddingAddr), input + plan.tokens, plan.embedding, "embeddings") ||
        !write_device(context_field<uint64_t>(kEmbeddingScaleAddr), input + plan.tokens + plan.embedding,
                      plan.embedding / 64, "embedding scales"))
      return false;
  }
  return write_device(context_field<uint64_t>(kInputAreaAddr), input, plan.tokens, "input tokens");
}

zt_status_code LLMv2InferenceFlow::write_inputs() {
  if (plan.first_prompt) {
    if (context_field<uint8_t>(kKernelIdPresent) == 1) {
      logger->debug("is_mcp_kernel_id_present is true, not setting scales");
    } else {
      logger->debug("is_mcp_kernel_id_present false, setting scales");
      const uint64_t ks = context_field<uint64_t>(kKsAddr);
      const uint64_t ks_end = context_field<uint64_t>(kKsEndAddr);
      // An empty or reversed range is skipped and does not count as a failure.
      if (ks_end > ks && !fill_device(ks, ks_end - ks, 20)) return ZT_TENSOR_WRITE_FAILURE;
    }
  }
  if (!plan.shared_memory) {
    logger->trace("llm-tcp: input_size: ", plan.tokens, " actual: ", get_payload_size(), " expected: ",
                  plan.input_total());
    return write_input(payload ? payload->data() : nullptr) ? ZT_SUCCESS : ZT_TENSOR_WRITE_FAILURE;
  }
  // Shared memory stays writable for the client, so the input is first copied to the host and the
  // device gets its data from that copy.
  const auto staged = host_buffer(plan.input_total(), "inputs");
  if (!staged) return ZT_HOST_OUT_OF_MEMORY;
  auto& staging = *staged;
  zt_status_code outcome = ZT_SUCCESS;
  for_each_ref(ip_refs, [&](size_t i, const transporter::fd_attributes& entry) {
    // for_each_ref cannot be stopped, so after the first failure the remaining references are
    // passed over here and the first outcome is kept.
    if (outcome != ZT_SUCCESS) return;
    logger->trace("llm-shm: id: ", i, " input size: ", plan.tokens, " offset: ", entry.offset, "actual: ", entry.size,
                  " expected: ", plan.input_total());
    // The buffer is looked up afresh, so one that has gone since check_request ends as a bad
    // reference.
    const auto shm = client->get_shm_buf(static_cast<uint32_t>(entry.fd));
    if (!shm || shm->read(entry.offset, staging.data(), staging.size()) != ZT_SUCCESS) {
      outcome = ZT_INFER_INVALID_SHM_BUFFERS;
    } else if (!write_input(staging.data())) {
      outcome = ZT_TENSOR_WRITE_FAILURE;
    }
  });
  return outcome;
}

zt_status_code LLMv2InferenceFlow::begin() {
  logger->trace(instance_name, ": begin");
  if (get_flow_state() != FLOW_ACTIVE) return static_cast<zt_status_code>(get_result().status);
  if (!device_can_infer()) {
    logger->error(instance_name, ": device is not in active state", device ? device->get_instance_name() : "");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 21, 2, 0});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  if (!fetch_binding()) {
    logger->error(instance_name, ": model is not loaded on the selected endpoint");
    fail(ZT_INFER_MODEL_NOT_FOUND, {ZT_INFER_MODEL_NOT_FOUND, 24, 1, 1});
    return ZT_INFER_MODEL_NOT_FOUND;
  }
  plan = make_plan();
  // check_request would let an empty output list pass, because its loop over no entries leaves the
  // verdict alone; a shared-memory request without a place for the result is therefore stopped
  // here.
  if (plan.shared_memory && ref_count(op_refs) == 0) {
    fail(ZT_INFER_FAILURE, {ZT_INFER_FAILURE, 26, 1, 1});
    return ZT_INFER_FAILURE;
  }
  if (const zt_status_code refusal = check_request(plan); refusal != ZT_SUCCESS) {
    // finish records ZT_FLOW_ABORTED for a flow it finds inactive unless this flag is set, so the
    // flag keeps the refusal's own code in the answer.
    refused = true;
    fail(refusal, refusal == ZT_INFER_FAILURE ? kTooShort : kBadReference);
    return refusal;
  }
  if (const zt_status_code written = write_inputs(); written != ZT_SUCCESS) {
    // Answered with its own outcome: the flow stays active until finish.
    record(written, fields_of(written));
    return written;
  }

  auto request = std::make_shared<zeldevice::hif_req_t>();
  const uint16_t code = req->req_type;
  request->type = plan.prompt ? zeldevice::LLM_INFER : zeldevice::LLM_INFER_TOKEN;
  put<uint32_t>(*request, req_field::MODEL_IDX, cp_idx);
  put<uint32_t>(*request, kReqZero, 0);
  put<uint32_t>(*request, kReqOne, 1);
  // The source of this word depends on the kind of request: valid_tokens for a prompt,
  // active_tokens for a token request. The valid_tokens of a token request go to kReqValidTokens
  // instead, where a prompt puts 0.
  put<uint32_t>(*request, req_field::TOKEN_IDX,
                plan.prompt ? req->args.model.valid_tokens : static_cast<uint32_t>(req->args.model.active_tokens));
  put<uint32_t>(*request, kReqFollowup, is_followup(code) ? req->args.model.followup_tokens : 0);
  put<uint32_t>(*request, kReqValidTokens, plan.prompt ? 0 : req->args.model.valid_tokens);
  // The mode follows the model header alone, so it is set for prompts as well, although their plan
  // reads no scales back.
  put<uint32_t>(*request, kReqOutScalesMode, context_field<uint32_t>(kOutScalesPresent) != 0 ? kOutScalesMode : 0);
  const zt_status_code pushed = push_request(std::move(request));
  // The push is recorded on success too, because finish goes on to read outputs only if the status
  // is ZT_SUCCESS.
  record(pushed, pushed != ZT_SUCCESS ? status_code_fields{static_cast<uint32_t>(pushed), 17, 2, 1}
                                      : status_code_fields{0, 0, 1, 0});
  return pushed;
}

zt_status_code LLMv2InferenceFlow::wait() {
  logger->debug(instance_name, ": wait()");
  if (get_flow_state() != FLOW_ACTIVE) return static_cast<zt_status_code>(get_result().status);
  // Without a handle there is no request to wait for, and that takes the same exit as a device
  // that cannot infer.
  if (!device_can_infer() || !hif_handle) {
    logger->error(instance_name, ": device is not in active state", device ? device->get_instance_name() : "");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 21, 2, 0});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  logger->debug("LLMv2InferenceFlow: before wait_for_hif_resp");
  const zt_status_code waited = wait_for_answer(read_configuration().inference.llm_inf_timeout_us, response);
  status.store(waited);
  if (waited == ZT_HIF_DEVICE_IN_CONFIG) {
    record(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 17, 2, 3});
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  // Only a time-out takes the time-out road.
  if (waited == ZT_HIF_TIMEOUT) {
    diagnose_timeout(ZT_INFER_TIME_OUT, {ZT_INFER_TIME_OUT, 19, 2, 3}, false);
    return status.load();
  }
  // Past this line the wait has succeeded, so `response` can be read here and later in finish.
  if (waited != ZT_SUCCESS) return wait_failed(waited, {static_cast<uint32_t>(waited), 17, 2, 3});
  logger->trace("[HIF_RSP] id=", response->cmd_id);
  const uint32_t word = zeldevice::hif_get<rsp_field::INFER_STATUS, uint32_t>(*response);
  // Tested before the general check, which treats every word but the positive one as a plain
  // inference failure and would hide this outcome.
  if (word == kTokenOverflow) {
    logger->info("[HIF_RSP] Received token overflow for inference: input token length may be greater than token width");
    record(kTokenOverflowStatus, {569, 28, 1, 0});
    return kTokenOverflowStatus;
  }
  if (word != zeldevice::HIF_RSP_POSITIVE) {
    std::ostringstream text;
    text << std::hex << word;
    logger->error("[HIF_RSP] Received negative response for inference: 0x" + text.str());
    record(ZT_INFER_FAILURE, {ZT_INFER_FAILURE, 28, 2, 1});
    return ZT_INFER_FAILURE;
  }
  logger->trace("[HIF_RSP] Received positive response for inference");
  if (response->cmd_id != hif_handle->get_hif_req()->cmd_id) logger->error("request and response cmd_id not matching");
  // Kept until read_outputs copies the statistics into the answer.
  fill_stats(*response);
  const uint32_t cumulative = zeldevice::hif_get<rsp_field::LLM_REPLAY_TOTAL, uint32_t>(*response);
  const uint32_t current = zeldevice::hif_get<rsp_field::LLM_REPLAY_CURRENT, uint32_t>(*response);
  if (current != 0) logger->info("INFER_RSP Cumulative replay count ", cumulative, "INFER_RSP Current replay count ", current);
  record(ZT_SUCCESS, {0, 0, 1, 0});
  return ZT_SUCCESS;
}

zt_status_code LLMv2InferenceFlow::read_outputs(Payload& out, uint32_t& accepted_tokens) {
  const uint32_t position = zeldevice::hif_get<rsp_field::TOKEN_CNT, uint32_t>(*response);
  const uint32_t position_2 = zeldevice::hif_get<rsp_field::LLM_POSITION_2, uint32_t>(*response);
  // A prompt counts as one accepted token; for a token request the device reports the number.
  accepted_tokens = plan.prompt ? 1 : position;
  uint64_t source = context_field<uint64_t>(kLogitsAddr);
  if (plan.post_on_chip) {
    source = context_field<uint64_t>(kOutputAreaAddr);
    // The upper 16 bits of the difference count 4-byte entries to skip. With `position` 2 and
    // `position_2` 0x00030002 the difference is 0x00030000, which shifts down to 3, so reading
    // starts 12 bytes into the output area.
    if (!plan.prompt) source += uint64_t{static_cast<uint32_t>(position_2 - position) >> 16} * 4;
  }
  const uint64_t scratch = context_field<uint64_t>(kScratchAddr);
  const auto start = std::chrono::steady_clock::now();
  if (!plan.shared_memory) {
    // Outputs, scales and statistics share one buffer, hence the extra kInferStatsSize at its end.
    out = host_buffer(plan.output_total() + kInferStatsSize, "outputs");
    if (!out) return ZT_HOST_OUT_OF_MEMORY;
    if (!read_device(source, out->data(), plan.output, "outputs") ||
        !read_device(scratch, out->data() + plan.output, plan.scales, "output scales"))
      return ZT_TENSOR_READ_FAILURE;
    // Taken after both reads and before the copy below, so the statistics sent to the client
    // include this time.
    stats.host_read_us = whole_ms_since(start);
    std::memcpy(out->data() + plan.output_total(), &stats, kInferStatsSize);
    return ZT_SUCCESS;
  }
  // The device is read once into this buffer, which then serves all output references.
  const auto staged = host_buffer(plan.output_total(), "outputs");
  if (!staged) return ZT_HOST_OUT_OF_MEMORY;
  auto& staging = *staged;
  if (!read_device(source, staging.data(), plan.output, "outputs") ||
      !read_device(scratch, staging.data() + plan.output, plan.scales, "output scales"))
    return ZT_TENSOR_READ_FAILURE;
  zt_status_code outcome = ZT_SUCCESS;
  for_each_ref(op_refs, [&](size_t i, const transporter::fd_attributes& entry) {
    logger->debug("llm-shm: id: ", i, " size: ", entry.size, " offset: ", entry.offset, " output size: ", plan.output,
                  " pos_out_addr: ", source);
    const auto shm = client->get_shm_buf(static_cast<uint32_t>(entry.fd));
    // A failed write does not keep the other references from being filled, but the whole read is
    // still reported as failed.
    if (!shm || shm->write(entry.offset, staging.data(), staging.size()) != ZT_SUCCESS)
      outcome = ZT_INFER_INVALID_SHM_BUFFERS;
  });
  if (outcome != ZT_SUCCESS) return outcome;
  // The outputs already lie in the client's buffers, so the answer itself carries only the
  // statistics.
  out = std::make_shared<std::vector<uint8_t>>(kInferStatsSize, 0);
  std::memcpy(out->data(), &stats, kInferStatsSize);
  return ZT_SUCCESS;
}

// The bytes are charged before they are allocated, so a request over budget is refused without
// touching the heap. Null means either no budget or no memory, and write_inputs and read_outputs
// both answer it with ZT_HOST_OUT_OF_MEMORY.
LLMv2InferenceFlow::Payload LLMv2InferenceFlow::host_buffer(uint64_t bytes, const char* what) {
  auto charge = client ? client->charge_host_bytes(bytes) : transporter::PayloadCharge::take({}, bytes);
  if (!charge) {
    logger->error(instance_name, ":", what, "of", bytes, "bytes do not fit the payload budgets of the client");
    return nullptr;
  }
  try {
    return transporter::charged(std::make_shared<std::vector<uint8_t>>(bytes, 0), std::move(charge));
  } catch (const std::bad_alloc&) {
    // Caught here so that it becomes an ordinary outcome; from read_outputs it would otherwise
    // surface in finish as ZT_INTERNAL_ERROR.
    logger->error(instance_name, ": no host memory for", what, "of", bytes, "bytes");
    return nullptr;
  }
}

// Takes one count off each id in `fd_set` without emptying the set, so it must run only once per
// flow; a second call would take off counts that belong to other requests.
void LLMv2InferenceFlow::release_buffers() {
  if (!client) return;
  const std::string client_name = client->get_instance_name();
  for (const int32_t value : fd_set) {
    if (value < 0) {
      logger->error("fd value is negative, this should not happen, client: ", client_name);
      continue;
    }
    const auto buf_id = static_cast<uint32_t>(value);
    client->decrement_shm_bufid_counter(buf_id);
    logger->debug("fd value : ", buf_id, " counter_value: ", client->get_shm_bufid_counter(buf_id),
                  " client: ", client_name);
  }
}

// Outputs are read only if the flow is still active, its status is success and the device can
// still infer. Each other branch just settles the code to answer with, and all of them meet at the
// release and the answer at the end.
zt_status_code LLMv2InferenceFlow::finish() {
  logger->debug(instance_name, ": finish request=", req ? req->req_id : 0);
  Payload out;
  uint32_t accepted_tokens = 0;
  if (get_flow_state() != FLOW_ACTIVE) {
    if (!refused) {
      logger->error(" Flow is already aborted.");
      record(ZT_FLOW_ABORTED, {ZT_FLOW_ABORTED, 20, 1, 0});
    }
  } else if (status.load() != ZT_SUCCESS) {
    // Answered as recorded: a time-out that found the chip in thermal
    // shutdown has moved the device out of the inferring states itself.
    set_flow_state(FLOW_FAILURE);
    logger->error(instance_name, ": infer error, status:", status.load());
  } else if (!device_can_infer()) {
    logger->error("Device is in inactive state");
    fail(ZT_ENDPOINT_NOT_AVAILABLE, {ZT_ENDPOINT_NOT_AVAILABLE, 21, 2, 0});
  } else {
    // A throwing step still ends in the releases and the answer below.
    try {
      // Only inferences that the device completed with success get here, so failed ones do not
      // enter the latency record.
      record_latency();
      const zt_status_code read = read_outputs(out, accepted_tokens);
      if (read == ZT_SUCCESS) {
        set_flow_state(FLOW_SUCCESS);
      } else {
        fail(read, fields_of(read));
        // Drops whatever was read so far, so the client gets an error without partial outputs.
        out.reset();
      }
    } catch (const std::exception& e) {
      logger->error(instance_name, ": finish failed:", e.what());
      fail(ZT_INTERNAL_ERROR, {ZT_INTERNAL_ERROR, 0, 2, 1});
      out.reset();
    }
  }
  flush_estimated_latency();
  // The pins go before the answer: a client may unregister its buffer as
  // soon as it has the answer, and must not find the buffer still in use.
  release_buffers();
  answer(out, accepted_tokens);
  return static_cast<zt_status_code>(get_result().status);
}

// The device manager and the load balancer are fetched each time a flow is made, not when the row
// is created.
FlowMaker llm_v2_inference_flow_row() {
  return [](const std::string& name, uint64_t id, const FlowArguments& a) -> std::shared_ptr<IFlow> {
    return std::make_shared<LLMv2InferenceFlow>(name, a.req, a.payload, a.ip_fds, a.op_fds, a.client, id,
                                                device_manager::DeviceManager::get_device_manager(),
                                                lb::LoadBalancer::get_instance());
  };
}

}  // namespace tvx::wox::proxy::flows
