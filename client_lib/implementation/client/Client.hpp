#pragma once
// The process-wide client: owns the one transporter, creates sessions over
// it, keeps the registry from session numbers to the handles given to
// applications, and hands out request ids.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "client/zt_conn.hpp"
#include "common/zt_status_code.h"
#include "concurrent/Map.hpp"
#include "logger/Logger.hpp"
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

  // Connects (retrying for up to 5 s), makes, starts and registers a session,
  // and stores its new handle in *out. Empty on failure, *out untouched.
  std::shared_ptr<Session> create_session(std::shared_ptr<zt_conn> conn, zt_session** out);
  // The session of a registered handle, or empty.
  std::shared_ptr<Session> get_session_obj(zt_session* handle);
  // Removes the registry entry and detaches the handle from its session.
  int32_t remove_session(unsigned long session_number);
  // Frees the handle.
  zt_status_code destroy_session(zt_session* handle);

  std::shared_ptr<transporter::UVTransporter> get_transporter();

  static Client client_instance;

 private:
  void detach_handle(zt_session* handle);

  std::atomic<uint64_t> session_counter_{UINT64_MAX};
  std::atomic<uint64_t> request_id_counter_{0};
  concurrent::Map<unsigned long, zt_session*> registry_;
  std::atomic<bool> started_{false};
  std::mutex mutex_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  std::shared_ptr<transporter::UVTransporter> transporter_;
};

}  // namespace tvx::wox::client_lib
