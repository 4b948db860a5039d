// Waiting for inferences, their outputs by layer name, and their release.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "api/ClientApi.hpp"
#include "common/printers.hpp"
#include "inference/InferCtx.hpp"
#include "inference/SessionInference.hpp"

using namespace tvx::wox::client_lib;

namespace {

// A negative timeout of the int form turns into this: 150000 ms, or 150 seconds. Zero is kept as
// zero.
constexpr int kDefaultWaitMs = 150000;
// A model whose first output carries this text as its layer name brings a warning in the lookup by
// name, not a refusal.
constexpr const char* kUnavailable = "unavailable";

// How long a release waits for a response that is being read into the
// inference's buffers at that moment.
constexpr auto kReadDrainWait = std::chrono::milliseconds(api::kResponseWaitMs);

}  // namespace

extern "C" {

// Checks only the session itself and leaves the request array, the count and the wait to the
// session's inference state. The four-part status comes back unchanged, so callers that need
// category and severity should use this form.
zt_status_info zt_infer_wait_for_completion_s(zt_session* session, zt_infer_request** requests, int count,
                                              unsigned int timeout_ms, zt_infer_request** completed) try {
  if (session == nullptr) return {ZT_INVALID_HOST_PTR, 13, 0, 1};
  auto logger = clientapi_logger();
  logger->debug("zt_infer_wait_for_completion ++++");
  auto sess = api::find_any_session(session);
  if (!sess) {
    logger->error("no valid session found");
    return {ZT_SESSION_INVALID_HANDLE, 0, 1, 0};
  }
  // The caller may pass no place for the finished request. The wait then writes to this local
  // slot, and only the status reaches the caller.
  zt_infer_request* own = nullptr;
  const zt_status_info result = inference::session_inference(sess)->wait_for_infer_completion_s(
      *sess, requests, count, timeout_ms, completed != nullptr ? completed : &own);
  logger->debug("status info: ", result.status, result.extended_code, result.category, result.severity);
  logger->debug("zt_infer_wait_for_completion ---");
  return result;
} catch (...) {
  // Nothing thrown may cross the C interface, so whatever escapes the body is turned into a status
  // of the function's return type.
  return api::exception_result<zt_status_info>();
}

zt_status_code zt_infer_wait_for_completion(zt_session* session, zt_infer_request** requests, int count,
                                            int timeout_ms, zt_infer_request** completed) try {
  // The negative case has to go before the cast: -1 as an unsigned int would be 4294967295 ms, a
  // wait of about 49 days.
  const unsigned int timeout = static_cast<unsigned int>(timeout_ms < 0 ? kDefaultWaitMs : timeout_ms);
  return static_cast<zt_status_code>(
      zt_infer_wait_for_completion_s(session, requests, count, timeout, completed).status);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_infer_wait_for_all_completion(zt_session* session, zt_infer_request** requests, int count,
                                                int timeout_ms, zt_infer_request** completed,
                                                int* completed_count) try {
  if (session == nullptr || requests == nullptr || completed == nullptr || completed_count == nullptr)
    return ZT_INVALID_HOST_PTR;
  auto sess = api::find_any_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid session found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  return inference::session_inference(sess)->wait_for_all_infer_completion(
      *sess, requests, count, static_cast<unsigned int>(timeout_ms), completed, completed_count);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_infer_get_inflight_count(zt_session* session, uint32_t* count) try {
  if (session == nullptr || count == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = api::find_any_session(session);
  if (!sess) {
    clientapi_logger()->error("no valid session found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  *count = inference::session_inference(sess)->get_inflight_infer_count();
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Gives the blobs of the outputs whose layer name equals the one asked for; several outputs may
// share a name. With outputs named a, b, a and the name a, count becomes 2 and the array holds
// outputs 0 and 2. The array belongs to the request: zt_infer_free releases it, so the caller must
// neither free it nor use it after that.
zt_status_code zt_fetch_outputs_by_layer_name(zt_infer_request* request, const char* layer_name, zt_blob** blobs,
                                              int* count) try {
  if (layer_name == nullptr || count == nullptr || request == nullptr || blobs == nullptr) return ZT_INVALID_HOST_PTR;
  auto logger = clientapi_logger();
  // Output blobs are handed out only once the request is marked completed; in any other state the
  // call fails and leaves blobs and count untouched.
  if (request->status != ZT_INFERENCE_STATUS_COMPLETED) {
    logger->warn("inference is not completed yet. Current infer status: ", ::to_cstring(request->status));
    return ZT_INFER_REQUEST_INVALID_HANDLE;
  }
  // The names come from the model and the blobs from the request, matched by the same index, so
  // both arrays must be there before the loop.
  const zt_model* model = request->model;
  if (model == nullptr || model->op_params == nullptr || model->num_outputs <= 0 || request->op_blobs == nullptr) {
    logger->warn("no output found with src_graph_layer_name=", layer_name);
    return ZT_INFER_INVALID_INPUT;
  }
  const char* first = model->op_params[0].src_graph_layer_name;
  if (first != nullptr && std::strcmp(first, kUnavailable) == 0)
    logger->warn("provided model doesnot have src_graph_layer_name field. Supported from r1.2 release onwards");
  // Matches are gathered first so that the array can be allocated at its exact size. What is
  // copied is the blob descriptors, not the tensor data they point to.
  std::vector<zt_blob> found;
  for (int32_t i = 0; i < model->num_outputs; ++i) {
    const char* name = model->op_params[i].src_graph_layer_name;
    if (name != nullptr && std::strcmp(name, layer_name) == 0) found.push_back(request->op_blobs[i]);
  }
  if (found.empty()) {
    logger->warn("no output found with src_graph_layer_name=", layer_name);
    return ZT_INFER_INVALID_INPUT;
  }
  *count = static_cast<int>(found.size());
  // Without a context there is no list to own the array, so that case takes the same way out as a
  // failed allocation. The array comes from malloc because zt_infer_free gives it back with
  // std::free.
  auto* array = request->ctx != nullptr ? static_cast<zt_blob*>(std::malloc(found.size() * sizeof(zt_blob))) : nullptr;
  auto* node = array != nullptr ? new (std::nothrow) inference::FetchedNode{} : nullptr;
  if (node == nullptr) {
    std::free(array);
    *blobs = nullptr;
    logger->error("could not allocate memory for op blobs list");
    return ZT_HOST_OUT_OF_MEMORY;
  }
  std::memcpy(array, found.data(), found.size() * sizeof(zt_blob));
  node->blobs = array;
  // Holding the address of the link, not of the node, lets an empty list and a filled one be
  // extended by the same code. Each call adds a node, so arrays from earlier calls stay valid.
  inference::FetchedNode** tail = &request->ctx->fetched;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
  *blobs = array;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_infer_get_req_id(zt_infer_request* request, uint64_t* id) try {
  if (request == nullptr || request->ctx == nullptr || id == nullptr) return ZT_INVALID_HOST_PTR;
  *id = request->ctx->req_id;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Releases what hangs on the request in a fixed order: fetched arrays, input descriptors, detached
// payloads, buffers, statistics, and last the registration. A failed check at the top returns
// before anything is released.
zt_status_code zt_infer_free(zt_infer_request* request) try {
  if (request == nullptr) return ZT_INVALID_HOST_PTR;
  auto logger = clientapi_logger();
  auto sess = api::find_any_session(request->session);
  if (!sess) {
    logger->error("no valid session found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  zt_infer_ctx* ctx = request->ctx;
  if (ctx == nullptr) {
    logger->error("infer handle is null");
    return ZT_INFER_REQUEST_INVALID_HANDLE;
  }
  auto state = inference::session_inference(sess);
  for (inference::FetchedNode* node = ctx->fetched; node != nullptr;) {
    // Read before the delete, since the node is gone afterwards.
    inference::FetchedNode* next = node->next;
    std::free(node->blobs);
    delete node;
    node = next;
  }
  ctx->fetched = nullptr;

  // The input descriptors belong to the request once it was submitted.
  if (ctx->fd_texts && ctx->num_fd_inputs != 0 && ctx->fd_texts->size() > ctx->num_fd_inputs) {
    // Just the first num_fd_inputs texts are taken as descriptor numbers; entries after them are
    // not looked at.
    for (uint32_t i = 0; i < ctx->num_fd_inputs; ++i) {
      const char* text = reinterpret_cast<const char*>((*ctx->fd_texts)[i]);
      char* end = nullptr;
      // strtol reports overflow through errno and does not clear it on success, so an old value
      // would look like a failure.
      errno = 0;
      const long fd = text != nullptr ? std::strtol(text, &end, 10) : -1;
      // Only a whole, non-negative decimal number is closed. "12" closes 12, while "12x" stops
      // before its end, an empty text has no digits and "-1" is below zero. A doubtful text is
      // skipped, because closing a wrong number could hit an unrelated descriptor.
      if (text == nullptr || end == text || *end != '\0' || errno != 0 || fd < 0 || fd > INT32_MAX) {
        logger->error("not a descriptor number, left open");
        continue;
      }
      logger->debug("closing the fd in zt_infer_free: ", ::close(static_cast<int>(fd)));
    }
  }

  // From now on the transport reads and writes scratch space instead of the
  // caller's buffers; a response already being read is waited for.
  if (ctx->send_payload && ctx->send_payload->detach() &&
      !ctx->send_payload->wait_unlisted(tvx::wox::client_lib::Request::Clock::now() + kReadDrainWait))
    logger->error("request still being sent at release");
  const bool reading = ctx->receive_payload && ctx->receive_payload->detach();
  if (auto pending = sess->find_request(ctx->req_id)) {
    if (reading && !pending->is_complete() &&
        !pending->wait_until(tvx::wox::client_lib::Request::Clock::now() + kReadDrainWait))
      logger->error("response still being read at release");
  }
  // Dropped only after the detach and the waits above, because until then a transfer may still be
  // working with the caller's memory.
  ctx->in_ptrs = nullptr;
  ctx->in_sizes = nullptr;
  ctx->out_ptrs = nullptr;
  ctx->out_sizes = nullptr;
  ctx->buffers.reset();

  delete request->stats;
  request->stats = nullptr;
  delete request->llm_info;
  request->llm_info = nullptr;
  // Comes last: the steps above still read the request and its context, and neither is touched
  // after this call.
  state->deregister_infer(*sess, request);
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

}  // extern "C"
