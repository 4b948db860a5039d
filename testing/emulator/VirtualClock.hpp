#pragma once
// The test side of the access layer's timing seam: a clock that advances by
// the requested time on every sleep and by a small step on every reading, so
// that tight polls bounded by the wait ceiling also end, without real waits.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "io/ZelioTiming.hpp"

namespace tvx::wox::emulator {

class VirtualClock final : public zeldevice::io::IZelClock {
 public:
  explicit VirtualClock(std::chrono::nanoseconds step = std::chrono::milliseconds(1)) : step_(step.count()) {}

  std::chrono::nanoseconds now() override { return std::chrono::nanoseconds(now_.fetch_add(step_)); }
  int nanosleep(const timespec* request, timespec* remain) override;

  // The current reading, without a step.
  std::chrono::nanoseconds peek() const { return std::chrono::nanoseconds(now_.load()); }
  std::chrono::nanoseconds slept() const { return std::chrono::nanoseconds(slept_.load()); }
  uint64_t sleeps() const { return sleeps_.load(); }

 private:
  const int64_t step_;
  std::atomic<int64_t> now_{0};
  std::atomic<int64_t> slept_{0};
  std::atomic<uint64_t> sleeps_{0};
};

// Installs a virtual clock and a wait ceiling for one scope; restores both after it.
class ScopedVirtualClock {
 public:
  explicit ScopedVirtualClock(std::chrono::milliseconds ceiling = std::chrono::milliseconds(10000),
                              std::chrono::nanoseconds step = std::chrono::milliseconds(1));
  ~ScopedVirtualClock();
  ScopedVirtualClock(const ScopedVirtualClock&) = delete;
  ScopedVirtualClock& operator=(const ScopedVirtualClock&) = delete;

  VirtualClock& clock() { return clock_; }

 private:
  VirtualClock clock_;
  zeldevice::io::IZelClock* previous_;
  std::chrono::milliseconds previous_ceiling_;
};

}  // namespace tvx::wox::emulator
