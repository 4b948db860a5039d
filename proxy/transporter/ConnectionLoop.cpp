/*
 * Runs a libuv loop on its own thread and feeds it work from other threads. post() and
 * request_exit() change the state under the mutex and signal the async handle; the loop thread
 * then takes the whole queue in take_work() and either runs it or, on exit, drops it and
 * disconnects the adopted connections. Closing the async handle last lets uv_run return, after
 * which join() can close the loop.
 */
#include "transporter/ConnectionLoop.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "concurrent/ThreadName.hpp"
#include "transporter/UVTransReceiver.hpp"

namespace tvx::wox::proxy::transporter {

ConnectionLoop::ConnectionLoop(std::string name)
    : name_(std::move(name)), logger_(logger::LoggerFactory::make("UVTransporter")) {}

ConnectionLoop::~ConnectionLoop() {
  request_exit();
  join();
}

bool ConnectionLoop::start() {
  int rc = uv_loop_init(&loop_);
  if (rc < 0) {
    logger_->error(name_ + ":", "cannot set up a connection loop:", uv_strerror(rc));
    return false;
  }
  loop_initialised_ = true;
  rc = uv_async_init(&loop_, &wakeup_, &ConnectionLoop::on_wakeup);
  if (rc < 0) {
    logger_->error(name_ + ":", "cannot set up the wake-up of a connection loop:", uv_strerror(rc));
    // The loop stays marked as initialised, so join(), at the latest from the destructor, still
    // closes it.
    return false;
  }
  wakeup_.data = this;
  // libuv keeps a descriptor in reserve per loop from its first stream on:
  // taken now, so the daemon's count of descriptors does not grow with the
  // first connections.
  auto* first = new uv_pipe_t{};
  if (uv_pipe_init(&loop_, first, 0) == 0)
    uv_close(reinterpret_cast<uv_handle_t*>(first), [](uv_handle_t* h) { delete reinterpret_cast<uv_pipe_t*>(h); });
  else
    delete first;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the thread exists, so work posted at once is queued and found on the first
    // wake-up.
    accepting_ = true;
  }
  try {
    thread_ = std::thread([this] {
      concurrent::task_setup_current_name_pid(name_);
      uv_run(&loop_, UV_RUN_DEFAULT);
    });
  } catch (const std::system_error& e) {
    logger_->error(name_ + ":", "cannot start a connection loop thread:", e.what());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      accepting_ = false;
    }
    // No thread will run the loop, so one pass is made here to finish the closes; otherwise
    // uv_loop_close would find open handles.
    uv_close(reinterpret_cast<uv_handle_t*>(&wakeup_), nullptr);
    uv_run(&loop_, UV_RUN_NOWAIT);
    return false;
  }
  return true;
}

bool ConnectionLoop::post(Work work) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!accepting_) return false;
  queued_.push_back(std::move(work));
  // Under the lock: the loop closes the wake-up only after it has seen
  // the end under the same lock, so no send can follow the close.
  uv_async_send(&wakeup_);
  return true;
}

void ConnectionLoop::request_exit() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!accepting_) return;
  accepting_ = false;
  exit_requested_ = true;
  uv_async_send(&wakeup_);
}

void ConnectionLoop::join() {
  if (thread_.joinable()) thread_.join();
  // Makes a second join harmless, such as the destructor's after an explicit one.
  if (!loop_initialised_) return;
  loop_initialised_ = false;
  if (const int rc = uv_loop_close(&loop_); rc < 0)
    logger_->error(name_ + ":", "a connection loop ended with handles open:", uv_strerror(rc));
}

void ConnectionLoop::adopt(const std::shared_ptr<UVTransReceiver>& connection) {
  // Ended connections are weeded out whenever a new one arrives, so the list does not grow with
  // every connection ever served.
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [](const std::weak_ptr<UVTransReceiver>& c) {
                                      auto held = c.lock();
                                      return !held || held->is_shut_down();
                                    }),
                     connections_.end());
  connections_.push_back(connection);
}

void ConnectionLoop::on_wakeup(uv_async_t* handle) {
  auto* self = static_cast<ConnectionLoop*>(handle->data);
  if (self != nullptr) self->take_work();
}

void ConnectionLoop::take_work() {
  std::vector<Work> work;
  bool exiting = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Several sends may arrive as one wake-up, so the whole queue is taken. It runs outside the
    // lock, which lets work call post() without a deadlock.
    work.swap(queued_);
    exiting = exit_requested_;
  }
  if (!exiting) {
    for (auto& w : work) {
      // Inside a libuv callback: nothing may unwind through libuv.
      try {
        w.run(*this);
      } catch (const std::exception& e) {
        logger_->error(name_ + ":", "setting up a connection failed:", e.what());
      }
    }
    return;
  }
  for (auto& w : work)
    if (w.drop) w.drop();
  auto connections = std::move(connections_);
  connections_.clear();
  for (const auto& c : connections)
    if (auto connection = c.lock()) connection->on_disconnect();
  uv_close(reinterpret_cast<uv_handle_t*>(&wakeup_), nullptr);
}

}  // namespace tvx::wox::proxy::transporter
