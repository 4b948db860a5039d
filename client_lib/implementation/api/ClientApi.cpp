/*
 * Turns a session handle into a session through the Client singleton, builds requests, sends them
 * and blocks for the answer, and exposes the payload bytes that came back. An exported function
 * looks the session up first, makes the request, fills in its header fields, calls send_and_wait,
 * and reads the response header or response_bytes once the status is success. exception_status
 * serves the catch handlers around those functions.
 */
#include "api/ClientApi.hpp"
#include "logging/LibLogger.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include "client/Client.hpp"
#include "transporter/ProxyFraming.hpp"

namespace tvx::wox::client_lib {

const LibLogger& clientapi_logger() {
  static const LibLogger logger = logger::LoggerFactory::make("ClientApi");
  return logger;
}

namespace api {

std::shared_ptr<Session> find_session(zt_session* handle) { return Client::get_instance()->get_session_obj(handle); }

std::shared_ptr<Session> find_any_session(zt_session* handle) {
  return Client::get_instance()->get_any_session(handle);
}

std::shared_ptr<Request> make_request(uint16_t type, uint64_t payload_size,
                                      std::shared_ptr<transporter::IZelPayload> payload, uint8_t fd_count) {
  // The id is drawn once and given to both the header and the Request, so the two agree.
  const uint64_t id = Client::get_instance()->get_next_request_id();
  auto header = transporter::make_request_header(id, type, payload_size, fd_count);
  return Request::make(id, std::move(header), std::move(payload));
}

zt_status_code send_and_wait(Session& session, const std::shared_ptr<Request>& request, uint32_t timeout_ms) {
  // A request the session refuses fails at once; the wait then returns why.
  Session::ReadClaim claim(session.shared_from_this());
  session.send_request_async(request);
  return session.wait_for_response(request, timeout_ms);
}

zt_status_code exception_status() noexcept {
  zt_status_code status = ZT_FAILURE_UNKOWN;
  const char* what = "unknown exception";
  try {
    // Rethrowing needs an exception in flight: called outside a catch handler, this would end the
    // process. bad_alloc is caught first because it derives from std::exception.
    throw;
  } catch (const std::bad_alloc& e) {
    status = ZT_HOST_OUT_OF_MEMORY;
    what = e.what();
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  clientapi_logger()->error("call ended by an exception:", what, "status", static_cast<uint32_t>(status));
  return status;
}

bool passes_descriptors(Session& session) {
  auto transceiver = session.get_transceiver();
  auto protocol = transceiver ? transceiver->get_protocol_type() : nullptr;
  // A missing transceiver or protocol counts as no.
  return protocol && protocol->type == transporter::Protocol::kUnix;
}

std::span<const uint8_t> response_bytes(const Request& request) {
  auto header = request.get_resp_header();
  auto payload = request.get_resp_payload();
  if (!header || !payload) return {};
  auto pieces = payload->get_buffer_from_payload();
  if (!pieces || pieces->empty() || !pieces->front() || pieces->front()->address == 0) return {};
  // The announced size and the piece that received it must agree; the smaller one holds.
  const uint64_t size = std::min<uint64_t>(header->payload_size, pieces->front()->size);
  // The span owns nothing, so the request must outlive its use. With 100 bytes announced and a
  // first piece of 64, it covers 64.
  return {reinterpret_cast<const uint8_t*>(pieces->front()->address), static_cast<size_t>(size)};
}

}  // namespace api
}  // namespace tvx::wox::client_lib
