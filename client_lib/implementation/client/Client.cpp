#include "client/Client.hpp"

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
Client::~Client() = default;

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

std::shared_ptr<Session> Client::create_session(std::shared_ptr<zt_conn> conn, zt_session** out) {
  std::lock_guard<std::mutex> guard(mutex_);
  logger_->debug("zt_create_session called");
  if (!conn || out == nullptr) return {};
  init();

  auto protocol = std::make_shared<transporter::Protocol>();
  protocol->conn_str = conn->address;
  protocol->type = static_cast<int32_t>(conn->socket_type);
  auto transceiver = transporter_->connect(protocol);
  if (!transceiver || !*transceiver) {
    logger_->warn("connection failed");
    return {};
  }

  const uint64_t number = session_counter_.fetch_add(1, std::memory_order_relaxed);
  auto session = std::make_shared<Session>("client_session_" + std::to_string(number), *transceiver);
  session->set_session_id(number);

  auto* handle = new zt_session;
  handle->session_ref = new std::shared_ptr<Session>(session);
  handle->address = ::strdup(conn->address.c_str());
  handle->socket_type = conn->socket_type;
  *out = handle;

  session->init();
  session->run();
  (*transceiver)->set_session(session);
  registry_.insert(number, handle);
  return session;
}

std::shared_ptr<Session> Client::get_session_obj(zt_session* handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (handle == nullptr) return {};
  logger_->debug("get session ", static_cast<void*>(handle));
  if (!registry_.find_if([handle](zt_session* value) { return value == handle; })) return {};
  auto* ref = static_cast<std::shared_ptr<Session>*>(handle->session_ref);
  if (ref == nullptr) return {};
  std::shared_ptr<Session> session = *ref;
  if (!session || !registry_.contains(session->get_session_id())) return {};
  logger_->debug("valid session");
  return session;
}

void Client::detach_handle(zt_session* handle) {
  auto* ref = static_cast<std::shared_ptr<Session>*>(handle->session_ref);
  handle->session_ref = nullptr;
  delete ref;
}

int32_t Client::remove_session(unsigned long session_number) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto entry = registry_.at(session_number);
  if (!entry || *entry == nullptr) return ZT_SUCCESS;
  logger_->debug("deleting session ", static_cast<void*>(*entry));
  detach_handle(*entry);
  registry_.erase(session_number);
  return ZT_SUCCESS;
}

zt_status_code Client::destroy_session(zt_session* handle) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (handle == nullptr) return ZT_SESSION_INVALID_HANDLE;
  // A handle freed while still registered would leave the registry (and a
  // later removal) pointing at freed memory.
  if (auto entry = registry_.find_if([handle](zt_session* value) { return value == handle; }))
    registry_.erase(entry->first);
  detach_handle(handle);
  if (transporter_) transporter_->disconnect();
  std::free(handle->address);
  delete handle;
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::client_lib
