#include "endpoints/SessionEndpoints.hpp"

#include <map>
#include <mutex>

#include "logger/Logger.hpp"
#include "requests/Request.hpp"
#include "session/Session.hpp"
#include "transporter/ProxyFraming.hpp"

namespace tvx::wox::client_lib {

namespace {

constexpr uint32_t kEndpointListWaitMs = 180000;

std::shared_ptr<logger::LoggerFacade> endpoints_logger() {
  static const auto logger = logger::LoggerFactory::make("SessionEndpoints");
  return logger;
}

struct TableEntry {
  std::weak_ptr<Session> session;
  std::shared_ptr<ZtEndpoint> table;
};

// Keyed by the session's address; the weak reference tells a live session
// from a later one that reuses the address.
std::mutex tables_mutex;
std::map<const Session*, TableEntry>& tables() {
  static auto* entries = new std::map<const Session*, TableEntry>();
  return *entries;
}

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
  if (!session) return nullptr;
  std::lock_guard<std::mutex> guard(tables_mutex);
  auto& entries = tables();
  for (auto it = entries.begin(); it != entries.end();) {
    if (it->first != session.get() && it->second.session.expired())
      it = entries.erase(it);
    else
      ++it;
  }
  TableEntry& entry = entries[session.get()];
  if (!entry.table || entry.session.lock() != session) {
    entry.session = session;
    entry.table = std::make_shared<ZtEndpoint>();
  }
  return entry.table;
}

void release_endpoint_table(const Session* session) {
  std::shared_ptr<ZtEndpoint> table;
  {
    std::lock_guard<std::mutex> guard(tables_mutex);
    auto found = tables().find(session);
    if (found == tables().end()) return;
    table = std::move(found->second.table);
    tables().erase(found);
  }
  table->destroy();
}

zt_status_code init_ep_list(ZtEndpoint& table, zt_session* handle,
                            const std::shared_ptr<transporter::IZelPayload>& payload, int count) {
  const zt_status_code result = fill_from(table, handle, payload, count);
  if (result != ZT_SUCCESS) endpoints_logger()->error("ep list initialization failed status=", result);
  return result;
}

zt_status_code cacheEndpointFromServer(Session& session, ZtEndpoint& table, zt_session* handle, uint64_t request_id) {
  auto header = transporter::make_request_header(request_id, PROXY_REQ_EP_LIST, 0);
  auto request = std::make_shared<Request>(request_id, header, nullptr);
  session.send_request_async(request);
  const zt_status_code status = session.wait_for_response(request, kEndpointListWaitMs);
  if (status != ZT_SUCCESS) return status;

  auto response = request->get_resp_header();
  const int count = response ? response->args.ep.ep_count : 0;
  const zt_status_code result = fill_from(table, handle, request->get_resp_payload(), count);
  if (result != ZT_SUCCESS)
    endpoints_logger()->error("failed to allocate host memory for endpoint object");
  else
    endpoints_logger()->debug("endpoint int is success");
  return result;
}

}  // namespace tvx::wox::client_lib
