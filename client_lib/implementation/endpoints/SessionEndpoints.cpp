/*
 * Fills a session's endpoint table, either from a payload the caller already holds or by asking
 * the proxy for its list and blocking on the reply. Both ways meet in fill_from, which passes the
 * payload's first buffer and its byte size to the table's init, where the record count is checked
 * against that size. The table makes its own copies, so the payload need not outlive the call.
 */
#include "endpoints/SessionEndpoints.hpp"


#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "requests/Request.hpp"
#include "session/Session.hpp"
#include "transporter/ProxyFraming.hpp"

namespace tvx::wox::client_lib {

namespace {

constexpr uint32_t kEndpointListWaitMs = 180000;

const LibLogger& endpoints_logger() {
  static const LibLogger logger = logger::LoggerFactory::make("SessionEndpoints");
  return logger;
}

// Reads just the first piece, so the records must lie in one contiguous buffer. `pieces` stays in
// scope until init has copied from it.
zt_status_code fill_from(ZtEndpoint& table, zt_session* handle,
                         const std::shared_ptr<transporter::IZelPayload>& payload, int count) {
  if (!payload) return ZT_ENDPOINT_INVALID_PARAMS;
  auto pieces = payload->get_buffer_from_payload();
  if (!pieces || pieces->empty() || !pieces->front()) return ZT_ENDPOINT_INVALID_PARAMS;
  const auto& piece = *pieces->front();
  return table.init(handle, reinterpret_cast<const proxy_resp_ep_list_payload*>(piece.address), count,
                    static_cast<size_t>(piece.size));
}

}  // namespace

std::shared_ptr<ZtEndpoint> endpoint_table(const std::shared_ptr<Session>& session) {
  return session ? session->endpoint_table() : nullptr;
}

void release_endpoint_table(const Session* session) {
  if (session != nullptr) session->endpoint_table()->destroy();
}

zt_status_code init_ep_list(ZtEndpoint& table, zt_session* handle,
                            const std::shared_ptr<transporter::IZelPayload>& payload, int count) {
  const zt_status_code result = fill_from(table, handle, payload, count);
  if (result != ZT_SUCCESS) endpoints_logger()->error("ep list initialization failed status=", result);
  return result;
}

zt_status_code cacheEndpointFromServer(Session& session, ZtEndpoint& table, zt_session* handle, uint64_t request_id) {
  auto header = transporter::make_request_header(request_id, PROXY_REQ_EP_LIST, 0);
  auto request = Request::make(request_id, header, nullptr);
  // Held by scope until the function returns, so it spans the send, the wait and the fill.
  Session::ReadClaim claim(session.shared_from_this());
  session.send_request_async(request);
  const zt_status_code status = session.wait_for_response(request, kEndpointListWaitMs);
  if (status != ZT_SUCCESS) return status;

  auto response = request->get_resp_header();
  // Without a response header the count is 0, which init accepts without touching the table.
  const int count = response ? response->args.ep.ep_count : 0;
  const zt_status_code result = fill_from(table, handle, request->get_resp_payload(), count);
  if (result != ZT_SUCCESS)
    endpoints_logger()->error("failed to allocate host memory for endpoint object");
  else
    endpoints_logger()->debug("endpoint int is success");
  return result;
}

}  // namespace tvx::wox::client_lib
