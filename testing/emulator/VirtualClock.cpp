/*
 * Sleeping only adds the requested time to atomic counters and reports success, and a scope object
 * swaps this clock and a wait ceiling in and out.
 */
#include "VirtualClock.hpp"

namespace tvx::wox::emulator {

int VirtualClock::nanosleep(const timespec* request, timespec* remain) {
  const int64_t ns = static_cast<int64_t>(request->tv_sec) * 1000000000 + request->tv_nsec;
  now_.fetch_add(ns);
  slept_.fetch_add(ns);
  sleeps_.fetch_add(1);
  if (remain != nullptr) *remain = timespec{};
  return 0;
}

ScopedVirtualClock::ScopedVirtualClock(std::chrono::milliseconds ceiling, std::chrono::nanoseconds step)
    : clock_(step),
      previous_(zeldevice::io::zelio_set_clock(&clock_)),
      previous_ceiling_(zeldevice::io::zelio_wait_ceiling()) {
  zeldevice::io::zelio_set_wait_ceiling(ceiling);
}

// The previous clock is put back before the member clock_ is destroyed, so the access layer is not
// left pointing at it.
ScopedVirtualClock::~ScopedVirtualClock() {
  zeldevice::io::zelio_set_wait_ceiling(previous_ceiling_);
  zeldevice::io::zelio_set_clock(previous_);
}

}  // namespace tvx::wox::emulator
