// Inference submission: every asynchronous variant ends in one builder; the
// synchronous ones submit and then wait for that one inference.
#include <climits>

#include "api/ClientApi.hpp"
#include "inference/InferRequestBuilder.hpp"

using namespace tvx::wox::client_lib;

namespace {

// The status of an inference whose token count overflowed; it has no name.
constexpr uint32_t kTokenOverflow = 569;

// Splits the 16-bit flag word: the top bit picks the inference type, the low 15 bits are the
// active token count. 0x8005 means token generation with 5 active tokens; 0x0005 means prompt
// processing with 5. The count therefore ranges from 0 to 32767.
zt_infer_options options_from_flags(uint8_t reserved, uint16_t token_flags) {
  // The braces zero the fields that are not set below.
  zt_infer_options options{};
  options.reserved = reserved;
  options.infer_type =
      (token_flags & 0x8000) != 0 ? ZT_INFER_TYPE_LLM_TOKEN_GENERATION : ZT_INFER_TYPE_LLM_PROMPT_PROCESSING;
  options.active_tokens = token_flags & 0x7fff;
  return options;
}

// A negative time-out is the largest count of milliseconds.
unsigned int as_timeout(int timeout_ms) { return static_cast<unsigned int>(timeout_ms); }

// Waits for exactly one inference: request is passed as an array of length 1. The completed
// request reported in done is dropped, since it can only be the one submitted, and the status
// record is reduced to its code.
zt_status_code wait_submitted(zt_session* session, zt_infer_request** request, int timeout_ms) {
  zt_infer_request* done = nullptr;
  // A time-out of -1 becomes 4294967295 milliseconds where int has 32 bits, about 49.7 days.
  const zt_status_info waited = zt_infer_wait_for_completion_s(session, request, 1, as_timeout(timeout_ms), &done);
  return static_cast<zt_status_code>(waited.status);
}

// Adds the log lines shared by the two synchronous LLM variants and returns the status of
// wait_submitted unchanged. The overflow is compared as a plain number because the enumeration has
// no name for it.
zt_status_code wait_llm(zt_session* session, zt_infer_request** request, int timeout_ms) {
  const zt_status_code status = wait_submitted(session, request, timeout_ms);
  auto logger = clientapi_logger();
  if (static_cast<uint32_t>(status) == kTokenOverflow)
    logger->error("zt_infer_sync_with_flags failed, infer token overflowed");
  else if (status != ZT_SUCCESS)
    logger->error("zt_infer_sync_with_flags failed, wait on infer req failed");
  else
    logger->debug("wait on infer req success");
  return status;
}

}  // namespace

extern "C" {

// The fullest form: the other asynchronous variants are this call with options or flags left at a
// default, or with the status record cut down to its code.
zt_status_info zt_infer_async_with_options_and_flags_s(zt_session* session, zt_endpoint* endpoint, zt_model* model,
                                                       zt_blob* inputs, zt_blob* outputs, zt_infer_request** request,
                                                       zt_infer_options* options, int flags) try {
  return inference::submit_inference(session, endpoint, model, inputs, outputs, request, options, flags);
} catch (...) {
  // The status record is filled in by exception_result; when memory runs out it is {400, 0, 1, 0}.
  return api::exception_result<zt_status_info>();
}

// Keeps just the status field of the record, so a caller that needs the other fields has to use
// the variant ending in _s.
zt_status_code zt_infer_async_with_options_and_flags(zt_session* session, zt_endpoint* endpoint, zt_model* model,
                                                     zt_blob* inputs, zt_blob* outputs, zt_infer_request** request,
                                                     zt_infer_options* options, int flags) try {
  return static_cast<zt_status_code>(
      zt_infer_async_with_options_and_flags_s(session, endpoint, model, inputs, outputs, request, options, flags)
          .status);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_info zt_infer_async_with_options_s(zt_session* session, zt_endpoint* endpoint, zt_model* model,
                                             zt_blob* inputs, zt_blob* outputs, zt_infer_request** request,
                                             zt_infer_options* options) try {
  // Zero flags are the default for callers that have none to give.
  return inference::submit_inference(session, endpoint, model, inputs, outputs, request, options, 0);
} catch (...) {
  return api::exception_result<zt_status_info>();
}

zt_status_code zt_infer_async_with_options(zt_session* session, zt_endpoint* endpoint, zt_model* model,
                                           zt_blob* inputs, zt_blob* outputs, zt_infer_request** request,
                                           zt_infer_options* options) try {
  // Calls the builder directly instead of going through the _s variant; the arguments, and so the
  // result, are the same.
  return static_cast<zt_status_code>(
      inference::submit_inference(session, endpoint, model, inputs, outputs, request, options, 0).status);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_info zt_infer_async_s(zt_session* session, zt_endpoint* endpoint, zt_model* model, zt_blob* inputs,
                                zt_blob* outputs, uint8_t, zt_infer_request** request) try {
  // Without options a null pointer is passed on, and the builder is left to deal with it.
  return inference::submit_inference(session, endpoint, model, inputs, outputs, request, nullptr, 0);
} catch (...) {
  return api::exception_result<zt_status_info>();
}

// Reaches the builder through zt_infer_async_s, whose own handler turns an exception into a status
// first; the handler here covers what is left.
zt_status_code zt_infer_async(zt_session* session, zt_endpoint* endpoint, zt_model* model, zt_blob* inputs,
                              zt_blob* outputs, uint8_t reserved, zt_infer_request** request) try {
  return static_cast<zt_status_code>(
      zt_infer_async_s(session, endpoint, model, inputs, outputs, reserved, request).status);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_infer_async_with_flags(zt_session* session, zt_endpoint* endpoint, zt_model* model,
                                         zt_blob* inputs, zt_blob* outputs, uint8_t reserved,
                                         zt_infer_request** request, uint16_t token_flags) try {
  // The options live on this function's stack and are passed by address, so they exist for the
  // duration of the submission only. The reserved byte travels inside them, as the options variant
  // has no parameter for it.
  zt_infer_options options = options_from_flags(reserved, token_flags);
  return static_cast<zt_status_code>(
      zt_infer_async_with_options_s(session, endpoint, model, inputs, outputs, request, &options).status);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// Submits one inference and blocks until it completes or the time runs out. The request handle
// stays in *request after the return, also when the wait fails, so the caller can still refer to
// the inference.
zt_status_code zt_infer_sync(zt_session* session, zt_endpoint* endpoint, zt_model* model, zt_blob* inputs,
                             zt_blob* outputs, int timeout_ms, uint8_t reserved, zt_infer_request** request) try {
  // Checked before the session lookup and the submission, so bad arguments start nothing. The
  // model, the blobs and the request slot must all be given.
  if (session == nullptr || endpoint == nullptr || model == nullptr || inputs == nullptr || outputs == nullptr ||
      request == nullptr)
    return ZT_INVALID_HOST_PTR;
  auto logger = clientapi_logger();
  if (!api::find_session(session)) {
    logger->error("no valid session found");
    return ZT_SESSION_INVALID_HANDLE;
  }
  // This thread reads its own answer, unless another thread reads already.
  Session::ReadClaim claim(api::find_session(session));
  // Submitted under the claim taken just above, which stays in force until the function returns
  // and so spans both the submission and the wait.
  const zt_status_info submitted = zt_infer_async_s(session, endpoint, model, inputs, outputs, reserved, request);
  // After a failed submission there is no inference to wait for, so the submission's status is
  // returned and the wait is skipped.
  if (submitted.status != ZT_SUCCESS) {
    logger->warn("failed to submit infer req: ", submitted.status);
    return static_cast<zt_status_code>(submitted.status);
  }
  // The wait takes the handle that the submission stored in *request, which is why the two cannot
  // be swapped.
  const zt_status_code status = wait_submitted(session, request, timeout_ms);
  if (status != ZT_SUCCESS)
    logger->error("wait on infer req failed: ", status);
  else
    logger->debug("wait on infer req success");
  return status;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// The synchronous form for callers with their own options. It differs from zt_infer_sync in
// passing them through and in waiting with wait_llm, which reports a token overflow separately.
zt_status_code zt_infer_sync_with_options(zt_session* session, zt_endpoint* endpoint, zt_model* model,
                                          zt_blob* inputs, zt_blob* outputs, int timeout_ms,
                                          zt_infer_request** request, zt_infer_options* options) try {
  // Declared before the submission so that this thread already holds its claim when the answer can
  // first arrive.
  Session::ReadClaim claim(api::find_session(session));
  const zt_status_info submitted =
      zt_infer_async_with_options_s(session, endpoint, model, inputs, outputs, request, options);
  if (submitted.status != ZT_SUCCESS) {
    clientapi_logger()->error("zt_infer_sync_with_flags failed, failed to submit infer req");
    return static_cast<zt_status_code>(submitted.status);
  }
  return wait_llm(session, request, timeout_ms);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

// The synchronous form for the packed flag word. The decoding happens in
// zt_infer_async_with_flags, so both flag variants read the word in the same way.
zt_status_code zt_infer_sync_with_flags(zt_session* session, zt_endpoint* endpoint, zt_model* model,
                                        zt_blob* inputs, zt_blob* outputs, int timeout_ms, uint8_t reserved,
                                        zt_infer_request** request, uint16_t token_flags) try {
  Session::ReadClaim claim(api::find_session(session));
  const zt_status_code submitted =
      zt_infer_async_with_flags(session, endpoint, model, inputs, outputs, reserved, request, token_flags);
  // The submission's own code is returned as it is; wait_llm runs only once *request refers to a
  // submitted inference.
  if (submitted != ZT_SUCCESS) {
    clientapi_logger()->error("zt_infer_sync_with_flags failed, failed to submit infer req");
    return submitted;
  }
  return wait_llm(session, request, timeout_ms);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

}  // extern "C"
