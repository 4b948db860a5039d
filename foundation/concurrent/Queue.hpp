#pragma once
// A first-in first-out hand-off between threads under one mutex, with a timed
// pop that bounds how long a consumer sleeps (so its loop sees its own stop
// flag and the watchdog sees it progress) and a stop flag that ends all waits.
// No capacity limit.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "concurrent/ObservedContainer.hpp"
#include "stats/MetricCollector.hpp"

namespace tvx::wox::concurrent {

template <typename T>
class Queue : public ObservedContainer, public std::enable_shared_from_this<Queue<T>> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kPopTimeout{1};

  // A shared queue named "queue_<name>", offered to the watchdog.
  static std::shared_ptr<Queue> make(const std::string& name) {
    auto queue = std::make_shared<Queue>(fmt::format("queue_{}", name));
    detail::watchdog_observe(queue);
    return queue;
  }

  explicit Queue(std::string name)
      : ObservedContainer(std::move(name)),
        collector_(std::make_shared<common::stats::MetricCollector>(
            name_, std::vector<std::string>{"type", "queue", "name", name_})) {}

  ~Queue() override {
    collector_.reset();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      items_.clear();
    }
    ready_.notify_all();
  }

  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void push(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    items_.push_back(std::move(item));
    ready_.notify_all();
  }

  // The oldest item, without waiting; works also after stop.
  std::optional<T> try_pop() {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    std::optional<T> item = take_front();
    ready_.notify_all();
    return item;
  }

  // The oldest item, waiting at most one second; empty on time-out and at once
  // once stopped. Every call that is not stopped counts as progress.
  std::optional<T> tpop() { return tpop(kPopTimeout); }

  template <typename Rep, typename Period>
  std::optional<T> tpop(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto deadline = Clock::now() + timeout;
    while (!is_stopped() && items_.empty())
      if (ready_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    return finish_pop();
  }

  // The oldest item, waiting without limit; empty once stopped.
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [&] { return is_stopped() || !items_.empty(); });
    return finish_pop();
  }

  // Waits at most the timeout until the queue holds an item, then answers a
  // copy of the oldest one, leaving it queued; empty on time-out or once stopped.
  template <typename Rep, typename Period>
  std::optional<T> tpeek(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_until(lock, Clock::now() + timeout, [&] { return is_stopped() || !items_.empty(); });
    if (is_stopped() || items_.empty()) return std::nullopt;
    return items_.front();
  }

  // Waits at most the timeout for the queue to become empty and answers
  // whether it is; a stopped queue answers at once. Consumers wake it: every
  // removal notifies.
  template <typename Rep, typename Period>
  bool wait_empty(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait_until(lock, Clock::now() + timeout, [&] { return is_stopped() || items_.empty(); });
    return items_.empty();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

  // Copies of the waiting items in queue order; the queue is unchanged.
  std::vector<T> copy_items() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<T>(items_.begin(), items_.end());
  }

  // Ends every wait; push and try_pop keep working.
  void stop() {
    aborted_.store(true, std::memory_order_seq_cst);
    // An empty critical section: a waiter is then either before its check of
    // the flag or already waiting, so this notification cannot be lost.
    { std::lock_guard<std::mutex> lock(mutex_); }
    ready_.notify_all();
  }

  bool is_stopped() const { return aborted_.load(std::memory_order_acquire); }

  const std::shared_ptr<common::stats::MetricCollector>& get_collector() const { return collector_; }

  // Leaves the watchdog; it does not stop the queue.
  void abort() override { detail::watchdog_dont_observe(this->shared_from_this()); }

 private:
  std::optional<T> take_front() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  // The end of a blocking pop, with the lock held.
  std::optional<T> finish_pop() {
    if (is_stopped()) {
      ready_.notify_all();
      return std::nullopt;
    }
    advance();
    std::optional<T> item = take_front();
    ready_.notify_all();
    return item;
  }

  std::shared_ptr<common::stats::MetricCollector> collector_;
  std::atomic<bool> aborted_{false};
  std::deque<T> items_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
};

}  // namespace tvx::wox::concurrent
