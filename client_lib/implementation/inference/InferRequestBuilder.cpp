/*
 * Turns one inference call into a proxy request, sends it and registers its record with the
 * session. Arguments are checked and the request code is chosen before anything is built, then the
 * blobs become one of three layouts: a list of raw buffers, a shared-memory table or a descriptor
 * message. The layouts share the statistics tail, the header and the send. `*out` gets the record
 * once both send and registration have succeeded; it is set to null if either fails, and the
 * earlier refusals leave it untouched.
 */
#include "inference/InferRequestBuilder.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "api/ClientApi.hpp"
#include "client/Client.hpp"
#include "inference/InferCtx.hpp"
#include "inference/SessionInference.hpp"
#include "transporter/ProxyFraming.hpp"

namespace tvx::wox::client_lib::inference {

namespace {

// Also returned for sizes and offsets that do not fit the 32 bits they travel in.
constexpr zt_status_info kMissingArgument{ZT_INVALID_HOST_PTR, 13, 0, 1};
// Requests the proxy has no code for are refused rather than sent.
constexpr zt_status_info kUnsupported{ZT_OPERATION_NOT_SUPPORTED, 0, 1, 0};
// Goes into the header's llm_infer_type for token generation; both kinds of prompt processing send
// 0 there.
constexpr uint32_t kLlmTokenGeneration = 2;

bool is_llm_infer(ZT_INFER_TYPE type) {
  return type == ZT_INFER_TYPE_LLM_PROMPT_PROCESSING || type == ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING ||
         type == ZT_INFER_TYPE_LLM_TOKEN_GENERATION;
}

// Model sizes without options, the blobs' own sizes with them.
bool check_sizes(const char* what, const zt_blob* blobs, const uint32_t* sizes, int32_t count) {
  auto logger = clientapi_logger();
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t expected = sizes[i];
    const uint64_t sent = blobs[i].size;
    // With an expected size of 1000, a blob of 900 fails, while one of 1200 passes and 1000 bytes
    // of it are used.
    if (sent < expected) {
      logger->warn("mismatch in expected value of", what, "size; expected= ", expected, " sent= ", sent);
      return false;
    }
    if (sent > expected)
      logger->debug(what, "blob size larger than expected by model; expected= ", expected, " sent= ", sent,
                    " using model size");
  }
  return true;
}

}  // namespace

zt_status_info submit_inference(zt_session* session, zt_endpoint* endpoint, zt_model* model, zt_blob* inputs,
                                zt_blob* outputs, zt_infer_request** out, const zt_infer_options* options,
                                int flags) {
  if (session == nullptr || endpoint == nullptr || model == nullptr || inputs == nullptr || outputs == nullptr ||
      out == nullptr || model->handle == nullptr)
    return kMissingArgument;
  auto logger = clientapi_logger();
  auto sess = api::find_session(session);
  if (!sess) {
    logger->error("no valid session found");
    return {ZT_SESSION_INVALID_HANDLE, 30, 1, 0};
  }
  auto state = session_inference(sess);
  auto entry = state->find_model(model->handle->model_id);
  // The first input sets the kind for the whole request, so `inputs` must have at least one
  // element, whatever the model's input count.
  const ZT_BLOB_TYPE kind = inputs[0].blob_type;
  if (kind != ZT_BLOB_TYPE_RAW_POINTER && kind != ZT_BLOB_TYPE_SHM_DESCRIPTOR && kind != ZT_BLOB_TYPE_FD) {
    logger->error("unsupported tensor blob type", static_cast<uint32_t>(kind));
    return kUnsupported;
  }
  // The caller's model supplies the counts when the session does not know the handle. Mixed blob
  // types are therefore reported ahead of an invalid handle, which is tested after both loops.
  const int32_t n_in = entry ? entry->node->num_inputs : model->num_inputs;
  const int32_t n_out = entry ? entry->node->num_outputs : model->num_outputs;
  for (int32_t i = 0; i < n_in; ++i)
    if (inputs[i].blob_type != kind) {
      logger->error("different tensor blob types across input/output is not supported");
      return {ZT_OPERATION_NOT_SUPPORTED, 27, 1, 0};
    }
  for (int32_t i = 0; i < n_out; ++i)
    if (outputs[i].blob_type != kind) {
      logger->error("different tensor blob types across input/output is not supported");
      return {ZT_OPERATION_NOT_SUPPORTED, 26, 1, 0};
    }
  if (!entry) {
    logger->error("invalid model handle");
    return {ZT_SESSION_INVALID_HANDLE, 22, 1, 0};
  }
  const model::modelNode& node = *entry->node;
  // Negative counts just skipped the loops above; from here on the counts can be cast to unsigned
  // types.
  if (n_in < 0 || n_out < 0) return {ZT_MODEL_INVALID_PARAMS, 31, 1, 0};
  for (int32_t i = 0; i < n_in; ++i)
    if (inputs[i].data == nullptr) return kMissingArgument;
  for (int32_t i = 0; i < n_out; ++i)
    if (outputs[i].data == nullptr) return kMissingArgument;
  // Descriptor requests take the model's sizes even when options are given. Otherwise options mean
  // that the blobs' own sizes count, and these are not compared with the model's.
  const bool model_sizes = options == nullptr || kind == ZT_BLOB_TYPE_FD;
  // A missing size array matters only if there is a tensor to look up in it.
  if (model_sizes && ((n_in > 0 && node.input_sizes == nullptr) || (n_out > 0 && node.output_sizes == nullptr))) {
    logger->error("model has no tensor sizes");
    return {ZT_MODEL_INVALID_PARAMS, 31, 1, 0};
  }
  if (options == nullptr && (!check_sizes("input", inputs, node.input_sizes, n_in) ||
                             !check_sizes("output", outputs, node.output_sizes, n_out)))
    return {ZT_MODEL_INVALID_PARAMS, 31, 1, 0};

  // Sizes the caller gives, and shared-memory offsets, travel in 32 bits:
  // larger ones are refused rather than cut short.
  auto too_wide = [&](const zt_blob& blob) {
    // Cut to 32 bits, an offset of 4294967296 would turn into 0. Offsets of raw pointers are added
    // to the address locally and descriptor offsets are kept in 64 bits, so neither is limited
    // here; model sizes are 32-bit already.
    return (kind == ZT_BLOB_TYPE_SHM_DESCRIPTOR && blob.offset > UINT32_MAX) ||
           (kind != ZT_BLOB_TYPE_FD && !model_sizes && blob.size > UINT32_MAX);
  };
  for (int32_t i = 0; i < n_in; ++i)
    if (too_wide(inputs[i])) return kMissingArgument;
  for (int32_t i = 0; i < n_out; ++i)
    if (too_wide(outputs[i])) return kMissingArgument;

  // The request code, decided before anything is allocated.
  uint16_t code = 0;
  const bool shm = kind == ZT_BLOB_TYPE_SHM_DESCRIPTOR;
  // Descriptors come first because they have a single request code: the options neither change it
  // nor reach the header.
  if (kind == ZT_BLOB_TYPE_FD) {
    if (!api::passes_descriptors(*sess)) {
      logger->error("descriptor inference needs a Unix-domain socket session");
      return {ZT_INVALID_OPERATION, 0, 1, 0};
    }
    // Inputs and outputs share one request, so their sum has to stay within the limit.
    if (static_cast<size_t>(n_in) + static_cast<size_t>(n_out) > transporter::kMaxPassedDescriptors) {
      logger->error("too many descriptors for one request:", n_in + n_out);
      return kUnsupported;
    }
    code = PROXY_REQ_INFER_SFD;
  } else if (options == nullptr) {
    logger->debug("making PROXY_REQ_INFER request");
    code = shm ? PROXY_REQ_INFER_SHM : PROXY_REQ_INFER;
  } else if (is_llm_infer(options->infer_type) && node.model_type == ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2) {
    switch (options->infer_type) {
      case ZT_INFER_TYPE_LLM_PROMPT_PROCESSING:
        logger->debug("making PROXY_REQ_LLM_V2_PROMPT_PROCESSING request");
        code = shm ? PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM : PROXY_REQ_LLM_V2_PROMPT_PROCESSING;
        break;
      case ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING:
        logger->debug("making PROXY_REQ_LLM_V2_PROMPT_PROCESSING request");
        logger->debug("making PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING request");
        // The follow-up tokens count as part of the valid ones: 120 of 100 is refused, 100 of 100
        // passes. The status returned depends on the blob kind.
        if (options->followup_tokens > options->valid_tokens) {
          logger->error("Invalid token count");
          return {shm ? static_cast<uint32_t>(ZT_INFER_FAILURE) : static_cast<uint32_t>(ZT_MODEL_INVALID_PARAMS), 32,
                  1, 0};
        }
        code = shm ? PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING_SHM : PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING;
        break;
      // Token generation is the one type left here, since is_llm_infer has let through no others.
      default:
        logger->debug("making PROXY_REQ_LLM_V2_TOKEN_GEN request");
        code = shm ? PROXY_REQ_LLM_V2_TOKEN_GEN_SHM : PROXY_REQ_LLM_V2_TOKEN_GEN;
        break;
    }
  } else {
    logger->error("no request for infer type", static_cast<uint32_t>(options->infer_type), "on model type",
                  node.model_type);
    return kUnsupported;
  }

  // request_record holds the record until it is passed to register_infer; `record` and the value
  // put in `*out` are plain pointers to the same object.
  auto request_record = make_infer_request();
  zt_infer_request* record = request_record.get();
  zt_infer_ctx* ctx = record->ctx;
  record->session = session;
  record->endpoint = endpoint;
  record->done_endpoint = endpoint;
  record->model = model;
  record->ip_blobs = inputs;
  record->op_blobs = outputs;
  ctx->model_entry = entry;
  ctx->model_type = node.model_type;
  auto buffers = std::make_shared<InferBuffers>();
  ctx->buffers = buffers;

  // The cast loses nothing, because too_wide has refused blob sizes above 32 bits whenever they
  // are used here.
  auto size_of = [&](const zt_blob& blob, const uint32_t* sizes, int32_t i) -> unsigned int {
    return model_sizes ? sizes[i] : static_cast<unsigned int>(blob.size);
  };
  uint64_t payload_size = 0;
  uint8_t fd_count = 0;
  std::shared_ptr<transporter::IZelPayload> send_payload;
  // The pieces point straight into the caller's memory at each blob's offset, without a copy.
  // payload_size sums the inputs alone, as the outputs travel the other way.
  if (kind == ZT_BLOB_TYPE_RAW_POINTER) {
    for (int32_t i = 0; i < n_in; ++i) {
      const unsigned int size = size_of(inputs[i], node.input_sizes, i);
      if (options != nullptr) logger->debug("LLM input idx:", i, "ip_data_size:", size);
      buffers->in_ptrs.push_back(static_cast<char*>(inputs[i].data) + inputs[i].offset);
      buffers->in_sizes.push_back(size);
      payload_size += size;
    }
    for (int32_t i = 0; i < n_out; ++i) {
      const unsigned int size = size_of(outputs[i], node.output_sizes, i);
      if (options != nullptr) logger->debug("LLM output idx:", i, "op_data_size:", size);
      buffers->out_ptrs.push_back(static_cast<char*>(outputs[i].data) + outputs[i].offset);
      buffers->out_sizes.push_back(size);
    }
    logger->debug("updating the request payload");
  } else if (shm) {
    // Appends three 32-bit words in host byte order, 12 bytes in all: buffer 7 at offset 4096 with
    // 1024 bytes gives 7, 4096, 1024. The proxy gets inputs first, then outputs, so two inputs and
    // one output make a table of 36 bytes.
    auto put_entry = [&](const zt_blob& blob, unsigned int size) {
      const uint32_t words[3] = {static_cast<uint32_t>(static_cast<const zt_shm_descriptor*>(blob.data)->buf_id),
                                 static_cast<uint32_t>(blob.offset), size};
      const auto* bytes = reinterpret_cast<const uint8_t*>(words);
      buffers->shm_table.insert(buffers->shm_table.end(), bytes, bytes + sizeof words);
    };
    for (int32_t i = 0; i < n_in; ++i) put_entry(inputs[i], size_of(inputs[i], node.input_sizes, i));
    for (int32_t i = 0; i < n_out; ++i) put_entry(outputs[i], size_of(outputs[i], node.output_sizes, i));
    // The table's address is taken after the last entry, because an insert may move the vector's
    // storage.
    buffers->in_ptrs.push_back(reinterpret_cast<char*>(buffers->shm_table.data()));
    buffers->in_sizes.push_back(static_cast<unsigned int>(buffers->shm_table.size()));
    payload_size = buffers->shm_table.size();
  } else {
    // Three parallel vectors, inputs before outputs, with num_fd_inputs marking the split. `data`
    // is stored as the pointer's own value, converted to an integer.
    auto texts = std::make_shared<std::vector<int64_t>>();
    auto offsets = std::make_shared<std::vector<uint64_t>>();
    auto sizes = std::make_shared<std::vector<uint64_t>>();
    for (int32_t i = 0; i < n_in; ++i) {
      texts->push_back(reinterpret_cast<int64_t>(inputs[i].data));
      offsets->push_back(inputs[i].offset);
      sizes->push_back(node.input_sizes[i]);
    }
    for (int32_t i = 0; i < n_out; ++i) {
      texts->push_back(reinterpret_cast<int64_t>(outputs[i].data));
      offsets->push_back(outputs[i].offset);
      sizes->push_back(node.output_sizes[i]);
    }
    ctx->fd_texts = texts;
    ctx->num_fd_inputs = static_cast<uint32_t>(n_in);
    send_payload = sess->create_sfd_payload(texts, offsets, sizes);
    // The size of one message, however many descriptors go with it; their number travels in
    // fd_count.
    payload_size = sizeof(transporter::fd_message);
    fd_count = static_cast<uint8_t>(n_in + n_out);
  }
  // Must come after the outputs, since the tail is the last piece of the response. A raw request
  // with 3 outputs lists 4 pieces; the shared-memory and descriptor layouts list the tail alone.
  buffers->out_ptrs.push_back(reinterpret_cast<char*>(buffers->stats_tail.data()));
  buffers->out_sizes.push_back(kStatsTailSize);

  // These pointers go into the vectors' storage, so the vectors must not grow after this point. A
  // descriptor request has no input pieces and gets null arrays with a count of 0.
  ctx->in_ptrs = buffers->in_ptrs.empty() ? nullptr : buffers->in_ptrs.data();
  ctx->in_sizes = buffers->in_sizes.empty() ? nullptr : buffers->in_sizes.data();
  ctx->in_count = static_cast<int32_t>(buffers->in_ptrs.size());
  ctx->out_ptrs = buffers->out_ptrs.data();
  ctx->out_sizes = buffers->out_sizes.data();
  ctx->out_count = static_cast<int32_t>(buffers->out_ptrs.size());
  // The descriptor branch has made its own payload, and ctx->send_payload stays null for it.
  if (!send_payload) {
    ctx->send_payload = std::make_shared<InferPayload>(buffers, InferPayload::Side::Send);
    send_payload = ctx->send_payload;
  }
  ctx->receive_payload = std::make_shared<InferPayload>(buffers, InferPayload::Side::Receive);

  const uint64_t id = Client::get_instance()->get_next_request_id();
  ctx->req_id = id;
  auto header = transporter::make_request_header(id, code, payload_size, fd_count);
  // A plain request skips these fields; an LLM request fills them for raw and shared-memory blobs
  // alike.
  if (options != nullptr && code != PROXY_REQ_INFER_SFD) {
    const bool generation = options->infer_type == ZT_INFER_TYPE_LLM_TOKEN_GENERATION;
    header->args.model.llm_infer_type = generation ? kLlmTokenGeneration : 0;
    header->args.model.active_tokens = options->active_tokens;
    header->args.model.valid_tokens = options->valid_tokens;
    header->args.model.followup_tokens =
        options->infer_type == ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING ? options->followup_tokens : 0;
    logger->debug(generation ? "LLM infer-type: TokenGeneration, active_tokens:"
                             : "LLM infer-type: PromptProcessing, active_tokens:",
                  options->active_tokens, "valid_tokens:", options->valid_tokens);
  }
  // Just the low 16 bits travel: 0x12345 is sent as 0x2345.
  header->flag = static_cast<uint16_t>(flags & 0xffff);
  header->ep_id = endpoint->mask;
  header->args.model.model_id = node.model_id;
  if (code != PROXY_REQ_INFER_SFD)
    logger->debug("req_id= ", id, shm ? " for ep= " : " ep= ", endpoint->mask, " model= ", node.model_id,
                  " request prepared");

  auto request = Request::make(id, std::move(header), std::move(send_payload));
  // Has to be in place before the send, as the reply may arrive while this thread is still in the
  // function.
  request->set_resp_payload(ctx->receive_payload);
  const int32_t sent = sess->send_request_async(request);
  if (sent != ZT_SUCCESS) {
    *out = nullptr;
    logger->error("failed to send infer req");
    return {static_cast<uint32_t>(sent), 0, 1, 0};
  }
  // Set before registration, so that whoever finds the record through the session sees it queued.
  record->status = ZT_INFERENCE_STATUS_QUEUED;
  const int32_t registered = state->register_infer(request_record);
  if (registered != ZT_SUCCESS) {
    // The request has already been sent, so dropping the record is not enough: the session must
    // forget the request as well.
    sess->forget_request(request);
    *out = nullptr;
    logger->error("failed to register infer req");
    return {static_cast<uint32_t>(registered), 0, 1, 0};
  }
  *out = record;
  logger->debug("infer success");
  return {ZT_SUCCESS, 0, 1, 0};
}

}  // namespace tvx::wox::client_lib::inference
