#pragma once
// The libuv server transport: one listening interface per configured record,
// the loop on the thread that calls run, and for every accepted connection a
// client from the client manager paired with a transreceiver.
//
// Every connection that libuv announces is taken off its listener, even when
// it cannot be served (no handle, the connection limit reached, no client):
// it is then closed, and the listener keeps accepting.
#include <uv.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "conf_mgmnt/TransporterConfiguration.hpp"
#include "logger/Logger.hpp"
#include "transporter/FrameAssembler.hpp"
#include "transporter/IServerTransporter.hpp"
#include "transporter/Interface.hpp"
#include "transporter/LogRateLimit.hpp"
#include "transporter/PayloadBudget.hpp"
#include "transporter/StreamHandle.hpp"
#include "transporter/UVConnectionInfo.hpp"

namespace tvx::wox::proxy::transporter {

class UVTransReceiver;

class UVServerTransporter : public IServerTransporter, public std::enable_shared_from_this<UVServerTransporter> {
 public:
  // `loop` defaults to the process's default loop; the configuration's
  // limits bound every connection.
  UVServerTransporter(std::string name, std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration,
                      uv_loop_t* loop = nullptr);
  ~UVServerTransporter() override;
  UVServerTransporter(const UVServerTransporter&) = delete;
  UVServerTransporter& operator=(const UVServerTransporter&) = delete;

  int32_t on_connect(std::shared_ptr<UVConnectionInfo> info) override;
  int32_t disconnect_client(uint64_t client_id) override;
  std::string get_name() override { return name_; }
  int32_t init() override;
  int32_t run() override;
  void exit() override;

  const std::vector<std::shared_ptr<Interface>>& interfaces() const { return interfaces_; }
  // Connections being served now; loop thread only.
  size_t open_connections();
  const std::shared_ptr<PayloadBudget>& payload_budget() const { return budget_; }

 protected:
  // Initialises the handle of an incoming connection (a seam for tests).
  virtual int init_stream(uv_loop_t* loop, StreamHandle& handle);

 private:
  // Takes the pending connection off `server` and closes it.
  void discard_pending(const std::shared_ptr<UVConnectionInfo>& info, StreamHandle::Kind kind);
  std::shared_ptr<StreamHandle>& spare(StreamHandle::Kind kind);
  static void on_exit_requested(uv_async_t* handle);
  void close_everything();

  uv_loop_t* loop_;
  std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration_;
  std::vector<std::shared_ptr<Interface>> interfaces_;
  std::string name_;
  const conf_mgmnt::proxy::ClientLimits limits_;
  std::shared_ptr<PayloadBudget> budget_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  LogRateLimit refusal_log_limit_;
  // Initialised at start-up, for a connection whose own handle cannot be.
  std::shared_ptr<StreamHandle> spare_pipe_;
  std::shared_ptr<StreamHandle> spare_tcp_;

  bool init_done_ = false;
  bool init_failed_ = false;
  // Connections still open, for exit; loop thread only.
  std::vector<std::weak_ptr<UVTransReceiver>> connections_;

  // Carries exit into the loop from any thread.
  std::mutex exit_mutex_;
  uv_async_t exit_wakeup_{};
  bool exit_wakeup_open_ = false;
  bool exit_requested_ = false;
};

}  // namespace tvx::wox::proxy::transporter
