/*
 * Tests the watchdog behind Monitor at two levels. ObservedState is driven directly with invented
 * points in time, so its five-second rule can be checked without waiting, while the other tests go
 * through the shared Monitor instance and wait for its background passes to act on fakes, tasks
 * and queues. That instance, its observer switch and its registered callbacks outlive a single
 * test. Object names and fake pids are therefore kept distinct between tests, and a test that
 * turns observing off turns it on again before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "concurrent/Monitor.hpp"
#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"

using namespace std::chrono_literals;
using tvx::wox::concurrent::Monitor;
using tvx::wox::concurrent::Observable;
using tvx::wox::concurrent::Queue;
using tvx::wox::concurrent::Task;

namespace {

using IntTask = Task<int>;
using Status = Monitor::ObservedStatus;

// Watched object whose progress moves only when a test stores a new value. Nothing advances it by
// itself, so a test decides exactly when it looks stalled.
class FakeObservable : public Observable {
 public:
  explicit FakeObservable(std::string name, int32_t pid = -1) : name_(std::move(name)), pid_(pid) {}
  int32_t get_pid() const override { return pid_; }
  std::string get_name() const override { return name_; }
  bool is_done() override { return true; }
  bool debug_justify() const override { return false; }
  // The flag is written before the possible throw, so the caller's variable is set on both paths.
  uint64_t get_progress(bool& flag) const override {
    flag = false;
    if (throw_on_progress) throw std::runtime_error("progress unavailable");
    return progress.load();
  }
  void notify_submission_continue() override {}
  void notify_submission_halt() override {}
  void notify_submission_no_work() override {}
  void notify_submission_backpressured() override {}
  void abort() override {}

  // Atomic because a test changes these two while the watchdog may be reading them from its own
  // thread.
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> throw_on_progress{false};

 private:
  std::string name_;
  int32_t pid_;
};

// Status changes of a few names, as the watchdog's callbacks report them.
struct Recorder {
  struct Event {
    std::string name;
    // Only whether the callback received a non-null pointer is kept. Storing the pointer itself
    // would keep the object alive and GONE would not be reported.
    bool has_object;
    Status status;
  };

  // Waits until at least `times` matching events exist, counted from the start of the recording
  // and not from this call. An event that arrived earlier therefore satisfies it at once, and
  // waiting for a repeat needs times = 2. Returns false when the limit passes first.
  bool wait_for(const std::string& name, Status status, std::chrono::milliseconds limit, int times = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, limit, [&] { return count_locked(name, status) >= times; });
  }
  int count(const std::string& name, Status status) {
    std::lock_guard<std::mutex> lock(mutex);
    return count_locked(name, status);
  }
  // Returns copies, so the caller can look at them without holding the mutex.
  std::vector<Event> of(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.name == name) out.push_back(e);
    return out;
  }
  // The caller must hold the mutex. The predicate in wait_for runs with it locked, so calling
  // count() there would lock a non-recursive mutex twice.
  int count_locked(const std::string& name, Status status) const {
    int n = 0;
    for (const auto& e : events) n += (e.name == name && e.status == status) ? 1 : 0;
    return n;
  }

  // Guards `events`, which callbacks append to while a test reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> events;
};

// Callbacks cannot be removed, so each test records only its own names.
std::shared_ptr<Recorder> record(std::set<std::string> names) {
  // Shared with the callback below. The callback stays registered after the test returns, so its
  // copy must keep the recorder alive.
  auto recorder = std::make_shared<Recorder>();
  Monitor::get_instance()->register_observable_status_change_callback(
      [recorder, names](const std::string& name, std::shared_ptr<Observable> object, Status status) {
        if (!names.contains(name)) return;
        std::lock_guard<std::mutex> lock(recorder->mutex);
        recorder->events.push_back({name, object != nullptr, status});
        recorder->changed.notify_all();
      });
  return recorder;
}

// Polls about every 5 ms. The condition is tested before the deadline, so one that already holds
// succeeds whatever the limit, and it gets a last try after the final sleep.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Times are passed in, so nothing is really waited for. The stall clock starts at the first check
// that sees no movement, not at the last movement: with the still check at t0 + 1s, t0 + 6s is
// 5000 ms and still RUNNING, while one millisecond more gives 5001 ms and HUNG.
TEST(ObservedStateTest, StallLongerThanFiveSecondsIsHungUntilProgressMoves) {
  using Clock = Monitor::ObservedState::Clock;
  auto object = std::make_shared<FakeObservable>("state");
  Monitor::ObservedState state(object);
  EXPECT_EQ(state.status(), Monitor::UNCHECKED);
  const auto t0 = Clock::now();

  EXPECT_EQ(state.check_and_update_status(object, t0), Monitor::RUNNING);  // -1 to 0
  EXPECT_EQ(state.check_and_update_status(object, t0 + 1s), Monitor::RUNNING);  // first still check
  EXPECT_EQ(state.check_and_update_status(object, t0 + 6s), Monitor::RUNNING);  // exactly 5000 ms
  EXPECT_EQ(state.check_and_update_status(object, t0 + 6s + 1ms), Monitor::HUNG);
  EXPECT_EQ(state.check_and_update_status(object, t0 + 7s), Monitor::HUNG);
  EXPECT_EQ(state.status(), Monitor::HUNG);

  // A single changed value is enough to leave HUNG at the next check.
  object->progress = 1;
  EXPECT_EQ(state.check_and_update_status(object, t0 + 8s), Monitor::RUNNING);
  // the stall clock starts again at the next still check
  EXPECT_EQ(state.check_and_update_status(object, t0 + 9s), Monitor::RUNNING);
  // Measured from the still check at t0 + 9s: 14 - 9 is exactly 5000 ms, which is not yet over the
  // threshold.
  EXPECT_EQ(state.check_and_update_status(object, t0 + 14s), Monitor::RUNNING);
  EXPECT_EQ(state.check_and_update_status(object, t0 + 14s + 1ms), Monitor::HUNG);
  EXPECT_EQ(state.progress(), 1);
}

TEST(ObservedStateTest, CounterAtMinusOneStaysUncheckedAndDestroyedObjectIsGone) {
  auto object = std::make_shared<FakeObservable>("state");
  // All bits set is -1 converted to uint64_t, the value the state starts from. The first check
  // thus sees no movement and has no reason to leave UNCHECKED.
  object->progress = ~uint64_t{0};
  Monitor::ObservedState state(object);
  EXPECT_EQ(state.check_and_update_status(), Monitor::UNCHECKED);
  // The state does not own the object, so dropping this last reference destroys it and the next
  // check reports GONE.
  object.reset();
  EXPECT_EQ(state.check_and_update_status(), Monitor::GONE);
}

// The invented pid serves as a probe: get_name_for_pid yields the name while the object is watched
// and nullopt otherwise.
TEST(MonitorTest, ObserverSwitchGovernsObserve) {
  auto monitor = Monitor::get_instance();
  auto object = std::make_shared<FakeObservable>("fake_switch", 900001);
  Monitor::disableObserver();
  monitor->observe(object);
  EXPECT_EQ(monitor->get_name_for_pid(900001), std::nullopt);
  monitor->dont_observe(object);  // harmless

  Monitor::enableObserver();
  monitor->observe(object);
  EXPECT_EQ(monitor->get_name_for_pid(900001), "fake_switch");
  Monitor::disableObserver();  // entries already watched stay
  EXPECT_EQ(monitor->get_name_for_pid(900001), "fake_switch");
  monitor->dont_observe(object);
  EXPECT_EQ(monitor->get_name_for_pid(900001), std::nullopt);
  // The switch is static and would otherwise stay off for the tests that follow.
  Monitor::enableObserver();
}

// Watching goes by name, so a second object with the same name does not replace the first. Its pid
// stays unknown until the name is free and it is offered again.
TEST(MonitorTest, SecondObjectOfAWatchedNameIsIgnoredUntilTheFirstLeaves) {
  Monitor::enableObserver();
  auto monitor = Monitor::get_instance();
  auto first = std::make_shared<FakeObservable>("fake_dup", 900011);
  auto second = std::make_shared<FakeObservable>("fake_dup", 900012);
  monitor->observe(first);
  monitor->observe(second);
  EXPECT_EQ(monitor->get_name_for_pid(900011), "fake_dup");
  EXPECT_EQ(monitor->get_name_for_pid(900012), std::nullopt);
  monitor->dont_observe(first);
  monitor->observe(second);
  EXPECT_EQ(monitor->get_name_for_pid(900012), "fake_dup");
  monitor->dont_observe(second);
}

// The name "monitor2" shows that the exclusion applies to the whole name "monitor" and not to a
// prefix. Tasks are watched under their name with "task_" in front.
TEST(MonitorTest, TasksAreWatchedWhileRunningExceptTheWatchdogsOwnName) {
  Monitor::enableObserver();
  auto monitor = Monitor::get_instance();
  std::promise<void> release;
  // A shared future, because both task bodies hold a copy and wait on it.
  auto released = release.get_future().share();
  // Bodies that ignore the stop flag.
  auto body = [released](IntTask::Ptr self, int) {
    while (released.wait_for(1ms) != std::future_status::ready) self->advance();
  };
  auto named_monitor = IntTask::make("monitor", body);
  auto other = IntTask::make("monitor2", body);
  named_monitor->run(0);
  other->run(0);
  // The lookups below need real pids, which are positive only once the tasks have started.
  ASSERT_TRUE(eventually([&] { return named_monitor->get_pid() > 0 && other->get_pid() > 0; }, 3000ms));
  EXPECT_EQ(monitor->get_name_for_pid(named_monitor->get_pid()), std::nullopt);
  EXPECT_EQ(monitor->get_name_for_pid(other->get_pid()), "task_monitor2");

  // Aborting ends the watching at once, even though this body ignores the request and keeps
  // advancing, as the growing progress below proves.
  other->abort();
  EXPECT_EQ(monitor->get_name_for_pid(other->get_pid()), std::nullopt);
  bool flag;
  const uint64_t before = other->get_progress(flag);
  EXPECT_TRUE(eventually([&] { return other->get_progress(flag) > before; }, 3000ms));  // still running

  // Must come before the waits: both bodies loop until this value is set, so waiting first would
  // block forever.
  release.set_value();
  named_monitor->get_completion().wait();
  other->get_completion().wait();
}

TEST(MonitorTest, RegisteredTaskIsDroppedOnceDoneAndTheFirstOfANameWins) {
  auto monitor = Monitor::get_instance();
  // Weak pointers show when the last owner lets go without making the test an owner.
  std::weak_ptr<IntTask> first_seen, second_seen;
  {
    auto first = IntTask::make("registered_once", [](IntTask::Ptr, int) {});
    auto second = IntTask::make("registered_once", [](IntTask::Ptr, int) {});
    monitor->register_task(first);
    monitor->register_task(second);
    first_seen = first;
    second_seen = second;
    // Only the first task is run. The second was refused, so the end of this scope destroys it
    // immediately, while the first lives on until the watchdog finds it done.
    first->run(0);
  }
  EXPECT_TRUE(second_seen.expired());  // not kept: the name was taken
  EXPECT_TRUE(eventually([&] { return first_seen.expired(); }, 4000ms));
}

TEST(MonitorTest, WatchdogSurvivesThrowingCallbacksAndTasks) {
  Monitor::enableObserver();
  auto monitor = Monitor::get_instance();
  // The throwing callbacks stay registered for the rest of the process, so they are limited to
  // these names and leave other tests alone.
  const std::set<std::string> names = {"survive_fake", "survive_bad"};
  monitor->register_observable_status_change_callback(
      [names](const std::string& name, std::shared_ptr<Observable>, Status) {
        if (names.contains(name)) throw std::runtime_error("callback failed");
      });
  monitor->register_observable_status_change_callback(
      [names](const std::string& name, std::shared_ptr<Observable>, Status) {
        // An int does not derive from std::exception, so a handler for that type alone would miss
        // it.
        if (names.contains(name)) throw 7;
      });
  // Registered before anything is observed, so the first RUNNING cannot be missed.
  auto recorder = record(names);

  // A registered task whose result raises a non-standard exception inside the pass.
  std::weak_ptr<IntTask> odd_seen;
  {
    auto odd = IntTask::make("survive_odd", [](IntTask::Ptr, int) { throw 42; });
    monitor->register_task(odd);
    odd_seen = odd;
    odd->run(0);
  }
  auto bad = std::make_shared<FakeObservable>("survive_bad");
  // Set before observing, so that even the first progress read throws.
  bad->throw_on_progress = true;
  monitor->observe(bad);
  auto fake = std::make_shared<FakeObservable>("survive_fake", 900021);
  monitor->observe(fake);

  EXPECT_TRUE(eventually([&] { return odd_seen.expired(); }, 4000ms));
  ASSERT_TRUE(recorder->wait_for("survive_fake", Monitor::RUNNING, 4000ms));
  // Without a readable progress there is no status change to report.
  EXPECT_TRUE(recorder->of("survive_bad").empty());

  // Drops the only reference the test holds. The monitor must not keep the object alive, or GONE
  // would never arrive.
  fake.reset();
  ASSERT_TRUE(recorder->wait_for("survive_fake", Monitor::GONE, 4000ms));
  const auto events = recorder->of("survive_fake");
  // Exactly two changes: RUNNING with the object, then GONE with a null pointer, since there is
  // nothing left to hand over.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].has_object);
  EXPECT_FALSE(events[1].has_object);
  EXPECT_EQ(monitor->get_name_for_pid(900021), std::nullopt);
  monitor->dont_observe(bad);
}

// The one test that waits for the real five-second threshold.
TEST(MonitorTest, StuckTaskAndIdleQueueAreReportedHungOnceThenRunningAgain) {
  Monitor::enableObserver();
  auto monitor = Monitor::get_instance();
  auto recorder = record({"task_hang_stuck", "task_hang_busy", "queue_hang_idle"});

  std::promise<void> unblock;
  auto unblocked = unblock.get_future().share();
  // Makes no progress until unblocked, then advances once and goes still again. That one step has
  // to be noticed as RUNNING before another five seconds make it hung again.
  auto stuck = IntTask::make("hang_stuck", [unblocked](IntTask::Ptr self, int) {
    unblocked.wait();
    self->advance();
    while (!self->is_aborted()) std::this_thread::sleep_for(5ms);
  });
  // The counterpart that must never be reported: it advances about every 50 ms, far below the
  // threshold.
  auto busy = IntTask::make("hang_busy", [](IntTask::Ptr self, int) {
    while (!self->is_aborted()) {
      self->advance();
      std::this_thread::sleep_for(50ms);
    }
  });
  // Nothing is ever put in or taken out, so an unused queue counts as hung too.
  auto idle = Queue<int>::make("hang_idle");
  monitor->link_dependency(stuck, busy);
  stuck->run(0);
  busy->run(0);

  // Ten seconds cover the five-second threshold plus the checks before it. The queue started at
  // about the same time and needs only a short extra wait.
  ASSERT_TRUE(recorder->wait_for("task_hang_stuck", Monitor::HUNG, 10s));
  ASSERT_TRUE(recorder->wait_for("queue_hang_idle", Monitor::HUNG, 3s));
  EXPECT_EQ(monitor->get_status(stuck), Monitor::HUNG);
  EXPECT_EQ(monitor->get_status(busy), Monitor::RUNNING);

  const std::string report = monitor->hung_report();
  EXPECT_NE(report.find("object_name"), std::string::npos) << report;
  EXPECT_NE(report.find("dependents"), std::string::npos) << report;
  EXPECT_NE(report.find("task_hang_stuck/hung"), std::string::npos) << report;
  EXPECT_NE(report.find("task_hang_busy/running"), std::string::npos) << report;
  EXPECT_NE(report.find("queue_hang_idle/hung"), std::string::npos) << report;
  EXPECT_EQ(report.find("task_hang_busy/hung"), std::string::npos) << report;

  unblock.set_value();
  // Waits for the second RUNNING, as the first was recorded when the task started. The single HUNG
  // below shows that changes are reported, not every pass.
  ASSERT_TRUE(recorder->wait_for("task_hang_stuck", Monitor::RUNNING, 3s, 2));
  EXPECT_EQ(recorder->count("task_hang_stuck", Monitor::HUNG), 1);
  EXPECT_EQ(recorder->count("task_hang_busy", Monitor::HUNG), 0);

  // Both bodies loop until aborted, so this must precede the waits. The stuck one also had to be
  // unblocked first, because its wait on the future does not look at the abort flag.
  stuck->abort();
  busy->abort();
  stuck->get_completion().wait();
  busy->get_completion().wait();
  idle.reset();
  EXPECT_TRUE(recorder->wait_for("queue_hang_idle", Monitor::GONE, 3s));
}

}  // namespace
