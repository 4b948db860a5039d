// Register, memory and block access to one endpoint through the proxy.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "api/ClientApi.hpp"
#include "payload/ZelVectorPayload.hpp"

using namespace tvx::wox::client_lib;
using namespace tvx::wox::client_lib::api;

namespace {

// A debug-access request for the endpoint at the given 32-bit address.
std::shared_ptr<Request> debug_request(uint16_t type, const zt_endpoint& endpoint, uint32_t address,
                                       uint64_t payload_size = 0,
                                       std::shared_ptr<transporter::IZelPayload> payload = nullptr) {
  // The payload is moved into the request, while payload_size is passed separately, so a caller
  // that attaches bytes must give their length too.
  auto request = make_request(type, payload_size, std::move(payload));
  // The mask selects the target, and these two fields are set before the request is queued. The
  // size, value and perf_mode fields are left for the caller that needs them.
  request->get_header()->ep_id = endpoint.mask;
  request->get_header()->args.debug.addr = address;
  return request;
}

// Logs the failed lookup here, so callers only have to turn an empty pointer into
// ZT_SESSION_INVALID_HANDLE.
std::shared_ptr<Session> session_for_debug(zt_session* session) {
  auto sess = find_session(session);
  if (!sess) clientapi_logger()->error("no valid client found");
  return sess;
}

// Serves both register and memory reads: the request type alone decides which is asked for, and
// the word comes back in the response header rather than in a payload. *value is written only on
// success, so a failed read leaves the caller's variable as it was.
zt_status_code read_word(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t* value, uint16_t type) {
  if (session == nullptr || endpoint == nullptr || value == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = session_for_debug(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  const bool reg = type == PROXY_REQ_QUARLO_REGREAD;
  auto request = debug_request(type, *endpoint, address);
  clientapi_logger()->debug("req_id=", request->get_id(),
                            reg ? " for quarlo reg read request prepared" : " for quarlo mem read request prepared");
  // The same steps as send_and_wait, written out so that a register read can log between them. The
  // claim comes before the send and lasts until the function returns, so it covers the whole wait.
  Session::ReadClaim claim(sess);
  sess->send_request_async(request);
  if (reg) clientapi_logger()->debug("quarlo reg read request sent");
  const zt_status_code status = sess->wait_for_response(request, kResponseWaitMs);
  // This must come before the response header is touched: after a time-out or a refused send there
  // may be no response to read from.
  if (status != ZT_SUCCESS) return status;
  if (reg) {
    clientapi_logger()->debug("quarlo reg read request wait_for_response done");
    clientapi_logger()->debug("quarlo reg read request processing response");
  }
  *value = request->get_resp_header()->args.read.value;
  return ZT_SUCCESS;
}

// The write counterpart of read_word. The value travels in the request header, so no payload is
// attached, and the status of the response is the whole result.
zt_status_code write_word(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t value, uint16_t type) {
  if (session == nullptr || endpoint == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = session_for_debug(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  auto request = debug_request(type, *endpoint, address);
  // Set before send_and_wait queues the request; a later change could miss the transmission.
  request->get_header()->args.debug.value = value;
  clientapi_logger()->debug("req_id=", request->get_id(),
                            type == PROXY_REQ_QUARLO_REGWRITE ? " for quarlo reg write request prepared"
                                                              : " for quarlo mem write request prepared");
  return send_and_wait(*sess, request);
}

}  // namespace

extern "C" {

zt_status_code zt_reg_read(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t* value) try {
  return read_word(session, endpoint, address, value, PROXY_REQ_QUARLO_REGREAD);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_mem_read(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t* value) try {
  return read_word(session, endpoint, address, value, PROXY_REQ_QUARLO_MEMREAD);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_reg_write(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t value) try {
  return write_word(session, endpoint, address, value, PROXY_REQ_QUARLO_REGWRITE);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_mem_write(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t value) try {
  return write_word(session, endpoint, address, value, PROXY_REQ_QUARLO_MEMWRITE);
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_bulk_read(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t size,
                            void* destination, uint32_t flag, float* duration) try {
  // The duration pointer is left out of this check because it is optional; it is tested again
  // before it is written.
  if (session == nullptr || endpoint == nullptr || destination == nullptr) return ZT_INVALID_HOST_PTR;
  auto sess = session_for_debug(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  auto request = debug_request(PROXY_REQ_QUARLO_BLKREAD, *endpoint, address);
  // The size goes into the debug arguments, not into payload_size, which stays 0 because a read
  // request carries no bytes of its own.
  request->get_header()->args.debug.size = size;
  request->get_header()->args.debug.perf_mode = static_cast<uint8_t>(flag);
  // Room for every byte asked for, also beyond the default receive limit.
  request->set_resp_capacity(std::max<uint64_t>(request->get_resp_capacity(), size));
  clientapi_logger()->debug("req_id=", request->get_id(), " for quarlo bulk read request prepared");
  const zt_status_code status = send_and_wait(*sess, request);
  if (status != ZT_SUCCESS) return status;
  // Never more than asked for; fewer bytes than asked for is no result.
  auto bytes = response_bytes(*request);
  // For a request of 4096 bytes, an answer of 4000 is refused and the destination stays untouched,
  // while an answer of 5000 passes and the copy below takes the first 4096.
  if (bytes.size() < size) {
    clientapi_logger()->error("bulk read answered", bytes.size(), "bytes of", size);
    return ZT_CLIENT_RECEIVED_UNKNOWN_RESPONSE;
  }
  // The copy must happen while request is alive, since bytes only points into its response
  // payload.
  std::memcpy(destination, bytes.data(), size);
  if (duration != nullptr) *duration = request->get_resp_header()->args.xfer.time_in_ms;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

zt_status_code zt_bulk_write(zt_session* session, zt_endpoint* endpoint, uint32_t address, uint32_t size, void** source,
                             uint32_t flag, float* duration) try {
  // source points to the caller's data pointer, so both levels are checked. A null data pointer is
  // accepted when size is 0, which then gives an empty vector.
  if (session == nullptr || endpoint == nullptr || source == nullptr || (*source == nullptr && size != 0))
    return ZT_INVALID_HOST_PTR;
  auto sess = session_for_debug(session);
  if (!sess) return ZT_SESSION_INVALID_HANDLE;
  clientapi_logger()->debug("updating the request payload");
  std::shared_ptr<std::vector<uint8_t>> bytes;
  // The caller's bytes are copied into a vector that the payload shares, so the request does not
  // depend on the caller's buffer, even if the wait times out while the request is still queued.
  // Running out of memory here returns the same status as the outer handler, without its error
  // line.
  try {
    const auto* first = static_cast<const uint8_t*>(*source);
    bytes = std::make_shared<std::vector<uint8_t>>(first, first + size);
  } catch (const std::bad_alloc&) {
    return ZT_HOST_OUT_OF_MEMORY;
  }
  // The size is given twice: here as the header's payload_size, which announces the bytes that
  // follow, and below as the debug argument of the block access.
  auto request = debug_request(PROXY_REQ_QUARLO_BLKWRITE, *endpoint, address, size,
                               std::make_shared<transporter::ZelVectorPayload>(std::move(bytes)));
  request->get_header()->args.debug.size = size;
  request->get_header()->args.debug.perf_mode = static_cast<uint8_t>(flag);
  clientapi_logger()->debug("req_id=", request->get_id(), " for quarlo bulk write request prepared");
  // Claim, send and wait are again written out for the log lines between them; the order is that
  // of send_and_wait.
  Session::ReadClaim claim(sess);
  sess->send_request_async(request);
  clientapi_logger()->debug("send_request_async sent");
  const zt_status_code status = sess->wait_for_response(request, kResponseWaitMs);
  clientapi_logger()->debug("wait_for_response done");
  if (status != ZT_SUCCESS) return status;
  // The time is taken from the response header, so it is read after the status check and only if
  // the caller asked for it.
  if (duration != nullptr) *duration = request->get_resp_header()->args.xfer.time_in_ms;
  return ZT_SUCCESS;
} catch (...) {
  return api::exception_result<zt_status_code>();
}

}  // extern "C"
