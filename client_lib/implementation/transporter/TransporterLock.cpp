/*
 * Guards the loop with one process-wide mutex that a thread may enter again through nested
 * LoopLock objects, and wakes it through an eventfd. A per-thread depth tells the outermost lock,
 * which alone locks, unlocks and wakes.
 */
#include "transporter/TransporterLock.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace tvx::wox::client_lib::transporter {

std::mutex g_transporter_mutex;

namespace {

thread_local int lock_depth = 0;

int make_wake_fd() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  return fd;
}

}  // namespace

LoopLock::LoopLock(bool wake_on_release) : outermost_(lock_depth == 0), wake_(wake_on_release) {
  if (outermost_) g_transporter_mutex.lock();
  ++lock_depth;
}

LoopLock::~LoopLock() {
  --lock_depth;
  // A nested lock's wake_on_release has no effect.
  if (!outermost_) return;
  g_transporter_mutex.unlock();
  // Woken after the unlock, so the loop need not wait for this thread's hold.
  if (wake_) wake_loop();
}

bool holds_loop_lock() { return lock_depth > 0; }

int loop_wake_fd() {
  static const int fd = make_wake_fd();
  return fd;
}

void wake_loop() {
  const uint64_t one = 1;
  // EAGAIN means the counter is saturated: the loop is woken already.
  ssize_t ignored = ::write(loop_wake_fd(), &one, sizeof one);
  (void)ignored;
}

void clear_loop_wake() {
  uint64_t value = 0;
  // One read resets the counter, so three wakes before it count as one.
  ssize_t ignored = ::read(loop_wake_fd(), &value, sizeof value);
  (void)ignored;
}

}  // namespace tvx::wox::client_lib::transporter
