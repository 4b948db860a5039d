#pragma once
// libuv is not thread-safe: the loop thread holds g_transporter_mutex for each
// loop iteration (every callback runs inside one), and every other thread
// holds it around each libuv call it makes (reading a connection is not
// one: see UVTransceiver). Between iterations the loop thread waits on the
// loop's backend descriptor, the read watch and a wake-up eventfd;
// a thread that changed the loop's state signals that eventfd so the change
// is picked up at once instead of after the wait.
#include <mutex>

namespace tvx::wox::client_lib::transporter {

extern std::mutex g_transporter_mutex;

// Holds g_transporter_mutex unless this thread already does (a callback, or
// a nested helper), so libuv calls can be wrapped without knowing the caller.
// The outermost release wakes the loop unless told not to.
class LoopLock {
 public:
  explicit LoopLock(bool wake_on_release = true);
  ~LoopLock();
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  bool outermost_;
  bool wake_;
};

// Whether the calling thread holds g_transporter_mutex through a LoopLock.
bool holds_loop_lock();

// The wake-up eventfd (created on first use, never closed).
int loop_wake_fd();
void wake_loop();
// Resets the wake-up eventfd after the loop thread saw it.
void clear_loop_wake();

}  // namespace tvx::wox::client_lib::transporter
