#pragma once
// The libuv server transport: one listening interface per configured record,
// the loop on the thread that calls run, and for every accepted connection a
// client from the client manager paired with a transreceiver.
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

namespace tvx::wox::proxy::transporter {

class UVTransReceiver;

class UVServerTransporter : public IServerTransporter, public std::enable_shared_from_this<UVServerTransporter> {
 public:
  // `loop` defaults to the process's default loop; `max_payload_size` bounds
  // the payload of every request frame.
  UVServerTransporter(std::string name, std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration,
                      uv_loop_t* loop = nullptr,
                      uint64_t max_payload_size = FrameAssembler::kDefaultMaxPayloadSize);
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

 private:
  static void on_exit_requested(uv_async_t* handle);
  void close_everything();

  uv_loop_t* loop_;
  std::shared_ptr<conf_mgmnt::proxy::Transporter> configuration_;
  std::vector<std::shared_ptr<Interface>> interfaces_;
  std::string name_;
  const uint64_t max_payload_size_;
  std::shared_ptr<logger::LoggerFacade> logger_;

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
