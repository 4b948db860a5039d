/*
 * Gives device code one replaceable clock for sleeping and reading time, together with the
 * process-wide wait ceiling and dump folder. Sleeps and deadlines look the clock up again on every
 * call, so an installed clock takes effect at once, also for a ZelioDeadline that already exists.
 * The clock pointer and the ceiling are atomics; the folder is guarded by a mutex.
 */
#include "io/ZelioTiming.hpp"

#include <atomic>
#include <cerrno>
#include <mutex>

namespace tvx::wox::zeldevice::io {

namespace {

SteadyZelClock& production_clock() {
  static SteadyZelClock clock;
  return clock;
}

std::atomic<IZelClock*> installed_clock{nullptr};
std::atomic<int64_t> wait_ceiling_ms{10000};

std::mutex dump_dir_mutex;
// Callers hold dump_dir_mutex while they use the reference; the public getter hands out a copy for
// that reason.
std::filesystem::path& dump_dir_value() {
  static std::filesystem::path dir{"."};
  return dir;
}

}  // namespace

std::chrono::nanoseconds SteadyZelClock::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

int SteadyZelClock::nanosleep(const timespec* request, timespec* remain) { return ::nanosleep(request, remain); }

IZelClock& zelio_clock() {
  IZelClock* clock = installed_clock.load(std::memory_order_acquire);
  return clock != nullptr ? *clock : production_clock();
}

IZelClock* zelio_set_clock(IZelClock* clock) { return installed_clock.exchange(clock, std::memory_order_acq_rel); }

std::chrono::milliseconds zelio_wait_ceiling() { return std::chrono::milliseconds(wait_ceiling_ms.load()); }

void zelio_set_wait_ceiling(std::chrono::milliseconds ceiling) { wait_ceiling_ms.store(ceiling.count()); }

std::filesystem::path zelio_dump_dir() {
  std::lock_guard<std::mutex> lock(dump_dir_mutex);
  return dump_dir_value();
}

void zelio_set_dump_dir(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lock(dump_dir_mutex);
  dump_dir_value() = dir;
}

// The end is fixed here, so a later change of the ceiling does not move it.
ZelioDeadline::ZelioDeadline() : end_(zelio_clock().now() + zelio_wait_ceiling()) {}

bool ZelioDeadline::passed() const { return zelio_clock().now() >= end_; }

}  // namespace tvx::wox::zeldevice::io

int32_t zelio_sleep_ms(int32_t ms) {
  if (ms < 1) return ms;
  timespec t{};
  t.tv_sec = ms / 1000;
  // tv_nsec must stay below one second: 2500 ms becomes 2 s and 500000000 ns.
  t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  auto& clock = tvx::wox::zeldevice::io::zelio_clock();
  // One record as request and remainder: after a signal the sleep goes on
  // for what is left.
  while (clock.nanosleep(&t, &t) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}
