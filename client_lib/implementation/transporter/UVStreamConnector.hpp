#pragma once
// What the Unix-socket and TCP connectors share: one connect attempt over one
// stream handle, started under the loop lock and completed by the loop
// thread; the connecting thread waits for it at most kAttemptTimeout.
#include <uv.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "transporter/ITransporter.hpp"
#include "transporter/Interface.hpp"

namespace tvx::wox::client_lib::transporter {

class UVStreamConnector : public Interface, public std::enable_shared_from_this<UVStreamConnector> {
 public:
  static constexpr std::chrono::seconds kAttemptTimeout{5};

  UVStreamConnector(std::string name, uv_loop_t* loop, std::weak_ptr<ITransporter> owner, std::string conn_str);

  std::shared_ptr<ITransceiver> connect(std::shared_ptr<Protocol> protocol) override;
  std::string get_instance_name() override { return name_; }
  std::string get_conn_str() override { return conn_str_; }
  int32_t init() override;
  int32_t run() override;
  // Stops reading and closes the stream handle.
  int32_t exit() override;
  // The libuv error of the last failed attempt (UV_ETIMEDOUT when none came).
  int last_error() const { return last_error_.load(); }

 protected:
  // Each runs with the loop lock held.
  virtual int init_stream() = 0;
  // Negative: the attempt failed at once and no callback will come.
  virtual int start_connect(uv_connect_t* req, uv_connect_cb cb) = 0;
  virtual void on_connected() {}
  virtual uv_stream_t* stream_handle() const = 0;
  virtual bool stream_initialised() const = 0;
  virtual bool close_stream() = 0;
  virtual void log_init_failure(int code) = 0;
  virtual void log_stream_closed() = 0;
  virtual void log_connected() {}

  std::string name_;
  std::string conn_str_;
  uv_loop_t* loop_;
  std::weak_ptr<ITransporter> owner_;
  LibLogger logger_;
  // Ends the current attempt: a completion that comes later is ignored.
  std::atomic<bool> stopped_{false};

 private:
  static void on_connect_done(uv_connect_t* req, int status);

  std::mutex attempt_mutex_;
  std::shared_ptr<ConnectRequest> current_;
  std::atomic<int> last_error_{0};
};

}  // namespace tvx::wox::client_lib::transporter
