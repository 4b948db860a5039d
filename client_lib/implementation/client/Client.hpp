#pragma once
// The process-wide client: owns the one transporter, creates sessions over
// it, keeps the table of handles given to applications, and hands out
// request ids. Everything else a session has is the session's own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "client/zt_conn.hpp"
#include "common/zt_status_code.h"
#include "concurrent/Map.hpp"
#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "zelclient.h"

namespace tvx::wox::client_lib {

class Session;

namespace transporter {
class UVTransporter;
}

class Client {
 public:
  static Client* get_instance();

  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Creates and starts the transporter once.
  int32_t init();
  int32_t run() { return ZT_SUCCESS; }
  int32_t exit() { return ZT_SUCCESS; }

  // 0, 1, 2, ... across every session of the process.
  uint64_t get_next_request_id() { return request_id_counter_.fetch_add(1, std::memory_order_relaxed); }

  // Connects (retrying for up to 5 s while the proxy may yet come up), makes,
  // starts and registers a session, and stores its new handle in *out. On
  // failure *out is untouched and the status says why. The client mutex is
  // held only around the registry update, never through the connect.
  zt_status_code open_session(std::shared_ptr<zt_conn> conn, zt_session** out);
  // open_session, giving the new session (empty on failure).
  std::shared_ptr<Session> create_session(std::shared_ptr<zt_conn> conn, zt_session** out);
  // The session of an open handle whose connection is still up, or empty.
  std::shared_ptr<Session> get_session_obj(zt_session* handle);
  // The session of an open handle, connected or not: what releases need.
  std::shared_ptr<Session> get_any_session(zt_session* handle);
  // Forgets and frees an open handle; 223 for a handle that is not open.
  zt_status_code destroy_session(zt_session* handle);

  std::shared_ptr<transporter::UVTransporter> get_transporter();

  static Client client_instance;

 private:
  std::atomic<uint64_t> session_counter_{UINT64_MAX};
  std::atomic<uint64_t> request_id_counter_{0};
  // Open handles and their sessions. Looked up under a shared lock on every
  // call; written only when a handle is made or closed.
  std::shared_mutex handles_mutex_;
  std::unordered_map<zt_session*, std::shared_ptr<Session>> handles_;
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  LibLogger logger_;
  std::shared_ptr<transporter::UVTransporter> transporter_;
};

}  // namespace tvx::wox::client_lib
