#include "client/Client.hpp"

#include <arpa/inet.h>
#include <sys/un.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "session/Session.hpp"
#include "transporter/UVTransporter.hpp"

namespace tvx::wox::client_lib {

Client Client::client_instance;

Client* Client::get_instance() { return &client_instance; }

Client::Client() : logger_(logger::LoggerFactory::make("Client")) {}

// The transporter is not stopped here: its loop task, ending during static
// destruction, would reach the watchdog after that is gone. The loop thread
// only waits on its descriptors until the process ends.
// A handle still open at exit (its owner gone before closing it, or ending
// with the process) is freed with the registry that is its last reference;
// its session goes with the registry as before.
Client::~Client() {
  decltype(handles_) left;
  {
    std::unique_lock<std::shared_mutex> guard(handles_mutex_);
    left.swap(handles_);
  }
  for (auto& [handle, session] : left) {
    std::free(handle->address);
    delete handle;
  }
}

int32_t Client::init() {
  if (!started_.exchange(true)) {
    auto transporter = std::make_shared<transporter::UVTransporter>("uv_client_transporter");
    transporter->init();
    transporter->run();
    transporter_ = std::move(transporter);
  }
  return ZT_SUCCESS;
}

std::shared_ptr<transporter::UVTransporter> Client::get_transporter() {
  std::lock_guard<std::mutex> guard(mutex_);
  init();
  return transporter_;
}

namespace {

// Addresses that no retry could ever connect to fail at once.
zt_status_code check_address(const zt_conn& conn) {
  if (conn.socket_type == ZT_SESSION_SOCKET_TYPE_UNIX)
    return conn.address.size() >= sizeof(sockaddr_un::sun_path) ? ZT_SESSION_UNIX_SOCKET_FILE_TOO_LONG : ZT_SUCCESS;
  const auto colon = conn.address.rfind(':');
  if (colon == std::string::npos) return ZT_SESSION_INVALID_TCP_IPV4_ADDR;
  in_addr address{};
  if (::inet_pton(AF_INET, conn.address.substr(0, colon).c_str(), &address) != 1)
    return ZT_SESSION_INVALID_TCP_IPV4_ADDR;
  const char* first = conn.address.data() + colon + 1;
  const char* last = conn.address.data() + conn.address.size();
  int port = -1;
  auto [end, ec] = std::from_chars(first, last, port);
  if (ec != std::errc() || end != last || port < 0 || port > 65535) return ZT_SESSION_INVALID_TCP_IPV4_PORT;
  return ZT_SUCCESS;
}

}  // namespace

std::shared_ptr<Session> Client::create_session(std::shared_ptr<zt_conn> conn, zt_session** out) {
  zt_session* handle = nullptr;
  if (open_session(std::move(conn), &handle) != ZT_SUCCESS) return {};
  *out = handle;
  return get_any_session(handle);
}

zt_status_code Client::open_session(std::shared_ptr<zt_conn> conn, zt_session** out) {
  logger_->debug("zt_create_session called");
  if (!conn || out == nullptr) return ZT_INVALID_HOST_PTR;
  if (const zt_status_code bad = check_address(*conn); bad != ZT_SUCCESS) {
    logger_->warn("address can never be connected to:", conn->address, "status", static_cast<uint32_t>(bad));
    return bad;
  }
  // Without the client mutex: a slow connect holds up no other session.
  auto transporter = get_transporter();
  auto protocol = std::make_shared<transporter::Protocol>();
  protocol->conn_str = conn->address;
  protocol->type = static_cast<int32_t>(conn->socket_type);
  auto transceiver = transporter->connect(protocol);
  if (!transceiver || !*transceiver) {
    logger_->warn("connection failed");
    return ZT_SESSION_INVALID_HANDLE;
  }

  const uint64_t number = session_counter_.fetch_add(1, std::memory_order_relaxed);
  auto session = std::make_shared<Session>("client_session_" + std::to_string(number), *transceiver);
  session->set_session_id(number);

  auto* handle = new zt_session;
  handle->session_ref = session.get();
  handle->address = ::strdup(conn->address.c_str());
  handle->socket_type = conn->socket_type;

  session->init();
  session->run();
  (*transceiver)->set_session(session);
  {
    std::unique_lock<std::shared_mutex> guard(handles_mutex_);
    handles_.emplace(handle, session);
  }
  *out = handle;
  return ZT_SUCCESS;
}

std::shared_ptr<Session> Client::get_any_session(zt_session* handle) {
  if (handle == nullptr) return {};
  std::shared_lock<std::shared_mutex> guard(handles_mutex_);
  auto found = handles_.find(handle);
  return found != handles_.end() ? found->second : nullptr;
}

std::shared_ptr<Session> Client::get_session_obj(zt_session* handle) {
  auto session = get_any_session(handle);
  if (!session || session->is_disconnected()) return {};
  return session;
}

zt_status_code Client::destroy_session(zt_session* handle) {
  if (handle == nullptr) return ZT_SESSION_INVALID_HANDLE;
  std::shared_ptr<Session> session;
  {
    std::unique_lock<std::shared_mutex> guard(handles_mutex_);
    auto found = handles_.find(handle);
    if (found == handles_.end()) return ZT_SESSION_INVALID_HANDLE;
    session = std::move(found->second);
    handles_.erase(found);
  }
  // The session, and everything it owns, goes with its last reference.
  session.reset();
  std::free(handle->address);
  delete handle;
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::client_lib
