#pragma once
// What the watchdog sees of a task, queue or map: a name, a thread id, a
// progress counter and a stop request, without knowing the concrete type.
#include <cstdint>
#include <memory>
#include <string>

namespace tvx::wox::concurrent {

class Observable {
 public:
  virtual ~Observable() = default;

  // Kernel thread id of the object's thread; -1 when it has none.
  virtual int32_t get_pid() const = 0;
  // The key under which the watchdog tracks the object.
  virtual std::string get_name() const = 0;
  // Whether the object has finished its work (a task may consume its result here).
  virtual bool is_done() = 0;
  // Fixed per type: tasks true, queues and maps false.
  virtual bool debug_justify() const = 0;
  // The progress counter; always sets the flag to false.
  virtual uint64_t get_progress(bool& flag) const = 0;
  virtual void notify_submission_continue() = 0;
  virtual void notify_submission_halt() = 0;
  virtual void notify_submission_no_work() = 0;
  virtual void notify_submission_backpressured() = 0;
  // Stop request; what it does depends on the type.
  virtual void abort() = 0;
};

namespace detail {
// Hand an object to the process watchdog and take it back. Defined with the
// watchdog so that the task and queue headers need not include it (the
// watchdog itself runs on a task).
void watchdog_observe(const std::shared_ptr<Observable>& object);
void watchdog_dont_observe(const std::shared_ptr<Observable>& object);
}  // namespace detail

}  // namespace tvx::wox::concurrent
