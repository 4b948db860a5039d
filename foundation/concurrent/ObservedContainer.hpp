#pragma once
// The watchdog's view of a queue or a map: no thread of its own, never
// "done", and progress counted by the container's own changes.
#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "concurrent/Observable.hpp"

namespace tvx::wox::concurrent {

class ObservedContainer : public Observable {
 public:
  int32_t get_pid() const override { return -1; }
  std::string get_name() const override { return name_; }
  bool is_done() override { return true; }
  bool debug_justify() const override { return false; }
  uint64_t get_progress(bool& flag) const override {
    flag = false;
    return count_.load(std::memory_order_relaxed);
  }
  void notify_submission_continue() override {}
  void notify_submission_halt() override {}
  void notify_submission_no_work() override {}
  void notify_submission_backpressured() override {}

 protected:
  explicit ObservedContainer(std::string name) : name_(std::move(name)) {}

  // Written under the container's mutex, read by the watchdog without it.
  void advance() { count_.store(count_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }

  const std::string name_;

 private:
  std::atomic<uint64_t> count_{0};
};

}  // namespace tvx::wox::concurrent
