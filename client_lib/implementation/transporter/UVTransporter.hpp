#pragma once
// The process's one transporter: owns the libuv loop thread and turns a
// connection request into a connected transceiver.
//
// The loop thread runs one no-wait iteration at a time with
// g_transporter_mutex held, then, without the lock, waits on the loop's
// backend descriptor, the wake-up eventfd and the read watch until the loop
// has work (at most kMaxLoopWait, the next libuv timer, or until requests a
// caller kept back are due: see UVTransceiver). It never spins:
// an idle client costs nothing while it waits. Responses are read by it only
// on connections where no caller reads them itself (see UVTransceiver).
#include <uv.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "concurrent/Task.hpp"
#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "transporter/ITransporter.hpp"
#include "transporter/UvHandle.hpp"

namespace tvx::wox::client_lib::transporter {

class UVTransporter : public ITransporter, public std::enable_shared_from_this<UVTransporter> {
 public:
  using LoopTask = concurrent::Task<std::shared_ptr<UVTransporter>>;

  // Longest wait between iterations, so that the watchdog sees progress.
  static constexpr std::chrono::milliseconds kMaxLoopWait{100};
  // Attempts are started until this long after the first began.
  static constexpr std::chrono::nanoseconds kConnectWindow{4999999999};
  static constexpr std::chrono::milliseconds kRetryPause{100};

  explicit UVTransporter(std::string name);
  ~UVTransporter() override;

  UVTransporter(const UVTransporter&) = delete;
  UVTransporter& operator=(const UVTransporter&) = delete;

  std::optional<std::shared_ptr<ITransceiver>> connect(std::shared_ptr<Protocol> protocol) override;
  std::shared_ptr<ITransceiver> on_connect(std::shared_ptr<ConnectionInfo> info,
                                           std::shared_ptr<Protocol> protocol) override;
  // Connections end through their transceivers; this does nothing.
  int32_t disconnect() override;
  int32_t init() override;
  int32_t run() override;
  // Stops the loop thread and waits for it.
  int32_t exit() override;

  const std::string& get_name() const { return name_; }
  uv_loop_t* get_loop() const { return loop_; }
  // Loop iterations run so far.
  uint64_t get_iterations() const { return loop_task_ ? loop_task_->progress.load() : 0; }

 private:
  static void loop_body(LoopTask::Ptr task, std::shared_ptr<UVTransporter> self);
  static void on_stop(uv_async_t* handle);

  std::string name_;
  uv_loop_t* loop_;
  LoopTask::Ptr loop_task_;
  UvHandle<uv_async_t> stop_trigger_;
  LibLogger logger_;
  std::atomic<bool> running_{false};
};

}  // namespace tvx::wox::client_lib::transporter
