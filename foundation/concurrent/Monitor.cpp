/*
 * Runs the watchdog as one lazily created instance whose task thread makes pass after pass over
 * two maps keyed by object name. observed_ holds weak references and feeds the status checks,
 * while registered_ holds strong ones and is emptied as tasks finish. mutex_ guards both maps;
 * callbacks have callback_mutex_, which a pass takes while already holding mutex_. References to
 * watched objects gained under mutex_ are kept until it is released, because dropping the last one
 * runs that object's destructor. After an abort the passes go on until observed_ is empty.
 */
#include "concurrent/Monitor.hpp"

#include <thread>

#include <fmt/format.h>

#include "table/FortTable.hpp"

namespace tvx::wox::concurrent {

std::shared_ptr<Monitor> Monitor::instance;
std::shared_ptr<logger::LoggerFacade> Monitor::L = logger::LoggerFactory::make("Monitor");
std::atomic<bool> Monitor::enable_observer{false};

namespace detail {

// The first call creates and starts the watchdog, even while the switch is off; observe() then
// ignores the object.
void watchdog_observe(const std::shared_ptr<Observable>& object) { Monitor::get_instance()->observe(object); }

void watchdog_dont_observe(const std::shared_ptr<Observable>& object) {
  Monitor::get_instance()->dont_observe(object);
}

}  // namespace detail

namespace {

constexpr auto kPassPeriod = std::chrono::seconds(1);

// Runs one step of the watchdog; a failure of a watched object or of a
// callback is logged and the watchdog goes on.
template <typename F>
void guarded(const std::shared_ptr<logger::LoggerFacade>& log, const char* what, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log->error("watchdog:", what, "failed:", e.what());
  } catch (...) {
    log->error("watchdog:", what, "failed with a non-standard exception");
  }
}

}  // namespace

// ---------------------------------------------------------------- ObservedState

Monitor::ObservedState::ObservedState(const std::shared_ptr<Observable>& observable)
    : observable_(observable), name_(observable->get_name()) {}

Monitor::ObservedStatus Monitor::ObservedState::check_and_update_status() {
  return check_and_update_status(observable_.lock(), Clock::now());
}

Monitor::ObservedStatus Monitor::ObservedState::check_and_update_status(const std::shared_ptr<Observable>& object,
                                                                        Clock::time_point now) {
  // GONE is returned without being stored, so status() keeps its old value until the caller drops
  // the entry.
  if (!object) return GONE;
  bool scratch = false;
  previous_progress_ = current_progress_;
  current_progress_ = static_cast<int64_t>(object->get_progress(scratch));
  // current_progress_ starts at -1, so a first sample of 0 already counts as a change and turns
  // UNCHECKED into RUNNING.
  if (current_progress_ != previous_progress_) {
    status_ = RUNNING;
    stalled_since_.reset();
    return RUNNING;
  }
  // The stall is timed from the first unchanged sample, not from the last change. If that sample
  // came at 10 s, a check at 15 s gives 5000 ms and keeps the status; one at 15.001 s gives 5001
  // ms and sets HUNG, which stays until the counter moves.
  if (!stalled_since_) stalled_since_ = now;
  const double stalled_ms =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *stalled_since_).count()) /
      1'000'000.0;
  if (stalled_ms > kHungAfterMs) status_ = HUNG;
  return status_;
}

void Monitor::ObservedState::link_dependency(const std::shared_ptr<ObservedState>& other) {
  dependents_.push_back(other);
}

// ---------------------------------------------------------------- Monitor

Monitor::Monitor(Token) : task_(TaskT::make("monitor", &Monitor::run_body)), log_(L) {}

std::shared_ptr<Monitor> Monitor::get_instance() {
  static std::mutex creation;
  std::lock_guard<std::mutex> lock(creation);
  if (!instance) {
    // Built while the creation mutex is held. This works because Task::make does not offer a task
    // named "monitor" to the watchdog; doing so would enter get_instance() again and lock the same
    // mutex.
    auto created = std::make_shared<Monitor>(Token{});
    instance = created;
    created->task_->run(created);
  }
  return instance;
}

void Monitor::run_body(TaskT::Ptr task, std::shared_ptr<Monitor> self) {
  uint64_t pass = 0;
  auto one_pass = [&] {
    guarded(self->log_, "pass", [&] { self->monitor(); });
    std::this_thread::sleep_for(kPassPeriod);
    // Reports on passes 0, 2, 4 and so on, about every two seconds.
    if (pass % 2 == 0) guarded(self->log_, "report", [&] { self->log_state(); });
    ++pass;
  };
  for (;;) {
    task->advance();
    if (task->is_aborted()) break;
    one_pass();
  }
  self->stop_.store(true, std::memory_order_release);

  // Collected under the lock but aborted after it, since Task::abort() and Queue::abort() come
  // back through dont_observe(), which locks mutex_.
  std::vector<std::shared_ptr<Observable>> alive;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    for (const auto& [name, state] : self->observed_)
      if (auto object = state->lock()) alive.push_back(std::move(object));
  }
  for (const auto& object : alive) guarded(self->log_, "abort", [&] { object->abort(); });
  // Keeping these references would keep the objects alive, and the passes below could not find
  // them GONE.
  alive.clear();

  while (!self->observed_empty()) one_pass();
}

bool Monitor::observed_empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return observed_.empty();
}

void Monitor::observe(const std::shared_ptr<Observable>& object) {
  // An object offered while the switch is off is not remembered, so enabling it later does not
  // pick the object up.
  if (!enable_observer.load(std::memory_order_seq_cst) || !object) return;
  auto state = std::make_shared<ObservedState>(object);
  std::lock_guard<std::mutex> lock(mutex_);
  observed_.try_emplace(state->name(), std::move(state));
}

// Works whatever the switch says and sends no GONE callback; an unknown name changes nothing.
void Monitor::dont_observe(const std::shared_ptr<Observable>& object) {
  if (!object) return;
  const std::string name = object->get_name();
  std::shared_ptr<ObservedState> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = observed_.find(name); it != observed_.end()) {
    removed = std::move(it->second);
    observed_.erase(it);
  }
}

void Monitor::register_task(const std::shared_ptr<Observable>& task) {
  if (!task) return;
  const std::string name = task->get_name();
  std::lock_guard<std::mutex> lock(mutex_);
  log_->debug("monitor task ptr: {} name={}", static_cast<const void*>(task.get()), name);
  if (!registered_.contains(name)) {
    log_->debug("adding task to monitor");
    registered_.emplace(name, task);
  }
}

void Monitor::link_dependency(const std::shared_ptr<Observable>& a, const std::shared_ptr<Observable>& b) {
  if (!a || !b) return;
  const std::string name_a = a->get_name();
  const std::string name_b = b->get_name();
  std::lock_guard<std::mutex> lock(mutex_);
  auto ia = observed_.find(name_a);
  auto ib = observed_.find(name_b);
  if (ia != observed_.end() && ib != observed_.end()) ia->second->link_dependency(ib->second);
}

Monitor::ObservedStatus Monitor::get_status(const std::shared_ptr<Observable>& object) const {
  if (!object) return UNCHECKED;
  const std::string name = object->get_name();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = observed_.find(name);
  return it == observed_.end() ? UNCHECKED : it->second->status();
}

std::optional<std::string> Monitor::get_name_for_pid(int32_t pid) const {
  std::vector<std::shared_ptr<Observable>> held;  // released after the lock
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [name, state] : observed_) {
    auto object = state->lock();
    if (!object) continue;
    // Containers and tasks not yet started answer -1, so a search for -1 yields the first such
    // name in key order.
    const bool match = object->get_pid() == pid;
    held.push_back(std::move(object));
    if (match) return name;
  }
  return std::nullopt;
}

void Monitor::register_observable_status_change_callback(StatusCallback callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callbacks_.push_back(std::move(callback));
}

void Monitor::enableObserver() {
  L->info("Enabling observer");
  enable_observer.store(true, std::memory_order_seq_cst);
}

// Entries already watched stay and are still checked; only new ones are refused.
void Monitor::disableObserver() { enable_observer.store(false, std::memory_order_seq_cst); }

// For GONE the object is null, so the name alone identifies it.
void Monitor::notify(const std::string& name, const std::shared_ptr<Observable>& object, ObservedStatus status) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  for (const auto& callback : callbacks_) guarded(log_, "status callback", [&] { callback(name, object, status); });
}

void Monitor::monitor() {
  // Objects whose last reference might be ours are dropped only after the
  // lock is released: their destructors may well call back into the watchdog.
  std::vector<std::shared_ptr<Observable>> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);

    for (auto it = registered_.begin(); it != registered_.end();) {
      bool done = false;
      bool failed = false;
      try {
        // For a task this collects the result, so it is true only once per run and the entry must
        // go in the same pass.
        done = it->second->is_done();
      } catch (const std::exception& e) {
        log_->error("registered task", it->first, "ended with an exception:", e.what());
        failed = true;
      } catch (...) {
        log_->error("registered task", it->first, "ended with a non-standard exception");
        failed = true;
      }
      // A task whose result raised has been collected all the same: keeping
      // it would leave an entry that never becomes done.
      if (!done && !failed) {
        ++it;
        continue;
      }
      if (done)
        log_->debug("removing task from map task: ", it->first, " ptr: ", static_cast<const void*>(it->second.get()));
      held.push_back(std::move(it->second));
      it = registered_.erase(it);
    }

    const auto now = ObservedState::Clock::now();
    for (auto it = observed_.begin(); it != observed_.end();) {
      ObservedState& state = *it->second;
      auto object = state.lock();
      const ObservedStatus before = state.status();
      ObservedStatus after = before;
      bool checked = false;
      // If the sample throws, checked stays false and the entry keeps its status and its place
      // until the next pass.
      guarded(log_, "progress check", [&] {
        after = state.check_and_update_status(object, now);
        checked = true;
      });
      // Must come before object is moved away below. Since GONE is never stored, it always differs
      // from the earlier status and is reported once, just ahead of the erase.
      if (checked && after != before) notify(it->first, object, after);
      if (object) held.push_back(std::move(object));
      if (checked && after == GONE)
        it = observed_.erase(it);
      else
        ++it;
    }
  }
  held.clear();
}

// Rows are gathered under the lock and the table is laid out after it, so that work does not hold
// up other callers.
std::string Monitor::hung_report() const {
  std::vector<std::vector<std::string>> rows;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, state] : observed_) {
      if (state->status() != HUNG) continue;
      std::string dependents;
      for (const auto& weak : state->dependents()) {
        auto dependent = weak.lock();
        if (!dependent || dependent->expired()) continue;
        if (!dependents.empty()) dependents += ' ';
        // Any status but HUNG prints as running, UNCHECKED included. A hung task_a linked to a
        // moving queue_b gives "task_a/hung" with "queue_b/running" beside it.
        dependents += fmt::format("{}/{}", dependent->name(), dependent->status() == HUNG ? "hung" : "running");
      }
      rows.push_back({fmt::format("{}/hung", name), std::to_string(state->progress()), std::move(dependents)});
    }
  }
  if (rows.empty()) return {};
  table::FortTable report;
  report.set_border_style(table::BorderStyle::Simple);
  report.add_row({"object_name", "progress", "dependents"}, true);
  for (auto& row : rows) report.add_row(std::move(row));
  return report.to_string();
}

void Monitor::log_state() {
  const std::string report = hung_report();
  if (!report.empty()) log_->warn("hung objects:\n" + report);
}

// Returns at once; the thread sees the flag at the top of its next loop, after any pass and sleep
// in progress.
void Monitor::abort() { task_->abort(); }

}  // namespace tvx::wox::concurrent
