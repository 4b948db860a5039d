#pragma once
// A named worker thread that runs one body, counts its own progress, can be
// asked to stop and is watched by the process watchdog while it runs.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cxxabi.h>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "concurrent/Observable.hpp"
#include "concurrent/ThreadName.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::concurrent {

namespace detail {
// The status a task completes with when its body has none of its own, or when
// the body failed with a standard exception (ZT_SUCCESS).
inline constexpr int32_t kTaskSuccess = 0;

// A seed for a new task, drawn from the creating thread's generator over the
// whole signed 32-bit range, so a run follows from the one process seed.
int32_t draw_task_seed();
// First steps on a task's thread: names it, seeds its generator; answers its kernel id.
int32_t enter_task_thread(const std::string& name, int32_t seed);
}  // namespace detail

template <typename T>
class Task : public Observable, public std::enable_shared_from_this<Task<T>> {
  struct Token {};

 public:
  using Ptr = std::shared_ptr<Task<T>>;
  // A body may return a status (kept as the completion) or nothing (success).
  using Body = std::function<int32_t(Ptr, T)>;

  // Builds a task named "task_<name>", not started. Every task but the
  // watchdog's own ("monitor") is offered to the watchdog.
  template <typename F>
  static Ptr make(const std::string& name, F&& body) {
    auto task = std::make_shared<Task>(Token{}, fmt::format("task_{}", name), wrap(std::forward<F>(body)));
    if (name != "monitor") detail::watchdog_observe(task);
    return task;
  }

  Task(Token, std::string name, Body body)
      : logger_(logger::LoggerFactory::make(name)),
        name_(std::move(name)),
        body_(std::move(body)),
        seed_(detail::draw_task_seed()) {}

  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Starts the body on a thread of its own; the thread keeps the task alive.
  void run(T value) {
    Ptr self = this->shared_from_this();
    std::promise<int32_t> done;
    std::shared_future<int32_t> completion = done.get_future().share();
    {
      std::lock_guard<std::mutex> lock(completion_mutex_);
      completion_ = completion;
    }
    // A detached thread with a promise rather than std::async: an async
    // future joins in its destructor, and the task (which holds the future)
    // may well be released last by its own thread.
    std::thread(&Task::thread_main, std::move(self), std::move(value), std::move(done)).detach();
  }

  // Stop request: the body decides when to leave. The task leaves the watchdog at once.
  void abort() override {
    aborted.store(true, std::memory_order_seq_cst);
    finish();
  }

  void finish() { detail::watchdog_dont_observe(this->shared_from_this()); }

  // True exactly once per run, once the body has ended; collecting the result
  // re-raises an exception that was not a standard one.
  bool is_done() override {
    std::shared_future<int32_t> ready;
    {
      std::lock_guard<std::mutex> lock(completion_mutex_);
      if (!completion_.valid()) return false;
      if (completion_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      ready = std::move(completion_);
      completion_ = {};
    }
    ready.get();
    return true;
  }

  // The pending result of the last run (invalid before a run and once
  // collected by is_done); owners wait on it after an abort.
  std::shared_future<int32_t> get_completion() const {
    std::lock_guard<std::mutex> lock(completion_mutex_);
    return completion_;
  }

  bool is_aborted() const { return aborted.load(std::memory_order_acquire); }
  // One unit of progress; only the task's own body calls it.
  void advance() { progress.fetch_add(1, std::memory_order_relaxed); }

  int32_t get_pid() const override { return pid_.load(std::memory_order_relaxed); }
  std::string get_name() const override { return name_; }
  bool debug_justify() const override { return true; }
  uint64_t get_progress(bool& flag) const override {
    flag = false;
    return progress.load(std::memory_order_relaxed);
  }
  void notify_submission_continue() override {}
  void notify_submission_halt() override {}
  void notify_submission_no_work() override {}
  void notify_submission_backpressured() override {}

  int32_t get_seed() const { return seed_; }
  const std::shared_ptr<logger::LoggerFacade>& get_logger() const { return logger_; }

  // The body's side: it leaves its loop once `aborted` reads true and
  // advances `progress` once per pass.
  std::atomic<bool> aborted{false};
  std::atomic<uint64_t> progress{0};

 private:
  template <typename F>
  static Body wrap(F&& f) {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&, Ptr, T>;
    if constexpr (std::is_void_v<R>) {
      return [fn = Fn(std::forward<F>(f))](Ptr task, T value) mutable -> int32_t {
        fn(std::move(task), std::move(value));
        return detail::kTaskSuccess;
      };
    } else {
      return [fn = Fn(std::forward<F>(f))](Ptr task, T value) mutable -> int32_t {
        return static_cast<int32_t>(fn(std::move(task), std::move(value)));
      };
    }
  }

  static void thread_main(Ptr self, T value, std::promise<int32_t> done) {
    try {
      self->pid_.store(detail::enter_task_thread(self->name_, self->seed_), std::memory_order_relaxed);
      int32_t status = detail::kTaskSuccess;
      try {
        // Moved in, so the body's argument is gone before the completion is
        // signalled: a waiter may rely on the task no longer holding it.
        status = self->body_(self, std::move(value));
      } catch (const std::exception& e) {
        self->logger_->error("caught exception while running task: {}, exception: {}", self->name_, e.what());
        status = detail::kTaskSuccess;
      }
      detail::watchdog_dont_observe(self);
      done.set_value(status);
    } catch (abi::__forced_unwind&) {
      throw;  // thread cancellation must unwind on
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }

  std::shared_ptr<logger::LoggerFacade> logger_;
  const std::string name_;
  mutable std::mutex completion_mutex_;
  std::shared_future<int32_t> completion_;
  Body body_;
  std::atomic<int32_t> pid_{-1};
  const int32_t seed_;
};

}  // namespace tvx::wox::concurrent
