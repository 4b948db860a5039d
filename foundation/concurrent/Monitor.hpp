#pragma once
// The process watchdog over named tasks, queues and maps. Once a second its
// own task samples every watched object's progress counter, reports changes
// (running, hung after more than 5000 ms without progress, gone) to the
// registered callbacks and forgets objects that no longer exist. It also keeps
// registered tasks alive until they have finished. Watching is governed by a
// process-wide switch that starts off.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "concurrent/Observable.hpp"
#include "concurrent/Task.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::concurrent {

class Monitor {
  struct Token {};

 public:
  // Unscoped so that both Monitor::HUNG and Monitor::ObservedStatus::HUNG read.
  enum ObservedStatus : int32_t {
    RUNNING = 0,    // progress changed at the last check
    HUNG = 1,       // no progress for more than 5000 ms
    GONE = 2,       // the object no longer exists
    UNCHECKED = 3,  // watched, not yet checked
  };

  // Stalls longer than this are reported as hung.
  static constexpr double kHungAfterMs = 5000.0;

  // What the watchdog knows of one watched object. Guarded by the watchdog's lock.
  class ObservedState {
   public:
    using Clock = std::chrono::steady_clock;

    explicit ObservedState(const std::shared_ptr<Observable>& observable);

    // One check: samples the progress counter and updates the status.
    ObservedStatus check_and_update_status();
    // The same check at a given moment, on an object the caller already holds
    // (the watchdog keeps the reference until its lock is released; tests
    // drive the clock).
    ObservedStatus check_and_update_status(const std::shared_ptr<Observable>& object, Clock::time_point now);
    // Records that this object depends on the other one.
    void link_dependency(const std::shared_ptr<ObservedState>& other);

    std::shared_ptr<Observable> lock() const { return observable_.lock(); }
    bool expired() const { return observable_.expired(); }
    const std::string& name() const { return name_; }
    ObservedStatus status() const { return status_; }
    int64_t progress() const { return current_progress_; }
    const std::vector<std::weak_ptr<ObservedState>>& dependents() const { return dependents_; }

   private:
    std::weak_ptr<Observable> observable_;
    std::vector<std::weak_ptr<ObservedState>> dependents_;
    int64_t current_progress_ = -1;
    int64_t previous_progress_ = -1;
    ObservedStatus status_ = UNCHECKED;
    std::optional<Clock::time_point> stalled_since_;
    std::string name_;
  };

  using TaskT = Task<std::shared_ptr<Monitor>>;
  using StatusCallback =
      std::function<void(const std::string& name, std::shared_ptr<Observable> object, ObservedStatus status)>;

  // The singleton, created and started on the first call.
  static std::shared_ptr<Monitor> get_instance();

  explicit Monitor(Token);
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Starts watching, only while the observer switch is on; an object whose
  // name is already watched is ignored.
  void observe(const std::shared_ptr<Observable>& object);
  void dont_observe(const std::shared_ptr<Observable>& object);
  // Keeps a task alive until it has finished; the first task of a name wins.
  void register_task(const std::shared_ptr<Observable>& task);
  // Records that a depends on b, when both are watched.
  void link_dependency(const std::shared_ptr<Observable>& a, const std::shared_ptr<Observable>& b);
  // UNCHECKED for an object that is not watched.
  ObservedStatus get_status(const std::shared_ptr<Observable>& object) const;
  std::optional<std::string> get_name_for_pid(int32_t pid) const;
  // Callbacks run on the watchdog's thread with its locks held: they must not
  // call back into the watchdog. One that throws is logged and skipped.
  void register_observable_status_change_callback(StatusCallback callback);

  static void enableObserver();
  static void disableObserver();

  // One watchdog pass.
  void monitor();
  // Logs the hung-object report when anything is hung.
  void log_state();
  // The hung-object table, empty when nothing is hung.
  std::string hung_report() const;
  // Stops the watchdog's task; still existing watched objects are asked to abort.
  void abort();
  bool should_stop() const { return stop_.load(std::memory_order_acquire); }

  static std::shared_ptr<Monitor> instance;
  static std::shared_ptr<logger::LoggerFacade> L;
  static std::atomic<bool> enable_observer;

 private:
  static void run_body(TaskT::Ptr task, std::shared_ptr<Monitor> self);
  void notify(const std::string& name, const std::shared_ptr<Observable>& object, ObservedStatus status);
  bool observed_empty() const;

  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  TaskT::Ptr task_;
  std::map<std::string, std::shared_ptr<ObservedState>> observed_;
  std::map<std::string, std::shared_ptr<Observable>> registered_;
  std::mutex callback_mutex_;
  std::vector<StatusCallback> callbacks_;
  // Held by the instance so that a pass running while the process exits
  // never reaches the static logger after its destruction.
  std::shared_ptr<logger::LoggerFacade> log_;
};

}  // namespace tvx::wox::concurrent
