#pragma once
// The one way a utility ends its process early or finishes its run: every
// object that runs threads of its own (the request processors) registers
// here, and the process ends only after each has been stopped and its threads
// have ended, so no thread is left running while static objects are torn down.
#include <memory>

namespace tvx::wox::utils {

class Stoppable {
 public:
  virtual ~Stoppable() = default;
  // Ends the object's threads and waits for them; a second call does nothing.
  // Must not throw.
  virtual void stop() = 0;
};

// Kept as a weak reference: registering does not keep the object alive.
void register_stoppable(const std::weak_ptr<Stoppable>& object);

// Stops every registered object that still exists, in registration order.
void stop_all_runners();

// Stops everything registered, then ends the process with `code`. On the main
// thread static objects are destroyed as by a return from main; on any other
// thread (a request that meets a fatal condition) the streams are flushed and
// the process ends without tearing down static objects under the main thread.
[[noreturn]] void exit_process(int code);

// Called by a thread whose wait a stop has ended: while another thread is
// ending the process, the caller never returns to its own work (a tool's
// main thread must not run on behind a request that ends the process).
void hold_if_exiting();

}  // namespace tvx::wox::utils
