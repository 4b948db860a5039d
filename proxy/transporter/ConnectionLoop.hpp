#pragma once
// A thread with a libuv loop of its own that serves some of the accepted
// connections. The accepting loop hands it each connection as a piece of
// work; from then on everything of that connection (its reads, the loop's
// writes, its end) happens on this thread, so one connection's requests keep
// their order and a busy connection holds only the clients of its own loop.
//
// Exit ends every connection the loop serves and drops the work not yet
// run; the loop then finishes its closes and the thread ends.
#include <uv.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/Logger.hpp"

namespace tvx::wox::proxy::transporter {

class UVTransReceiver;

class ConnectionLoop {
 public:
  struct Work {
    // On the loop thread.
    std::function<void(ConnectionLoop&)> run;
    // When the loop ends before it runs, on whichever thread ends it.
    std::function<void()> drop;
  };

  explicit ConnectionLoop(std::string name);
  // Joins the thread if it still runs (after asking it to end).
  ~ConnectionLoop();
  ConnectionLoop(const ConnectionLoop&) = delete;
  ConnectionLoop& operator=(const ConnectionLoop&) = delete;

  // Sets up the loop and starts its thread; false (logged) when either fails.
  bool start();
  // Queues `work` for the loop thread; false once the loop is ending or
  // never started, and the work is then neither run nor dropped.
  bool post(Work work);
  // From any thread: the loop ends its connections and finishes.
  void request_exit();
  // Waits for the thread, then closes the loop.
  void join();

  // Loop thread only: the loop and the connections it ends on exit.
  uv_loop_t* loop() { return &loop_; }
  void adopt(const std::shared_ptr<UVTransReceiver>& connection);

 private:
  static void on_wakeup(uv_async_t* handle);
  void take_work();

  const std::string name_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  uv_loop_t loop_{};
  bool loop_initialised_ = false;
  uv_async_t wakeup_{};
  std::thread thread_;

  std::mutex mutex_;
  std::vector<Work> queued_;
  bool accepting_ = false;
  bool exit_requested_ = false;

  // Loop thread only.
  std::vector<std::weak_ptr<UVTransReceiver>> connections_;
};

}  // namespace tvx::wox::proxy::transporter
