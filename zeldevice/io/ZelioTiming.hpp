#pragma once
// The timing seam of the device access layer: the bridge's sleep, a steady
// clock and the wait ceiling that bounds waits without a count. Production
// uses nanosleep and the steady clock; tests install a virtual clock so that
// no test waits real time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ctime>

namespace tvx::wox::zeldevice::io {

class IZelClock {
 public:
  virtual ~IZelClock() = default;
  // A steady reading; only differences between readings mean anything.
  virtual std::chrono::nanoseconds now() = 0;
  // nanosleep's contract: 0, or -1 with errno set (EINTR leaves the rest in `remain`).
  virtual int nanosleep(const timespec* request, timespec* remain) = 0;
};

// nanosleep(2) and std::chrono::steady_clock.
class SteadyZelClock final : public IZelClock {
 public:
  std::chrono::nanoseconds now() override;
  int nanosleep(const timespec* request, timespec* remain) override;
};

// The clock in use; the production clock unless one was installed.
IZelClock& zelio_clock();
// Installs `clock` (nullptr restores the production clock) and returns the
// previous one. The clock must outlive its use; install it before any device
// work starts.
IZelClock* zelio_set_clock(IZelClock* clock);

// Process-wide settings, set before use.
// Upper bound of waits that have no count of their own (default 10 s).
std::chrono::milliseconds zelio_wait_ceiling();
void zelio_set_wait_ceiling(std::chrono::milliseconds ceiling);
// Folder for the dump files of the layer (default: the working directory).
std::filesystem::path zelio_dump_dir();
void zelio_set_dump_dir(const std::filesystem::path& dir);

// A deadline one wait ceiling ahead on the seam's clock.
class ZelioDeadline {
 public:
  ZelioDeadline();
  bool passed() const;

 private:
  std::chrono::nanoseconds end_;
};

}  // namespace tvx::wox::zeldevice::io

// Sleeps `ms` milliseconds through the seam, resuming after signals. Below 1:
// returns `ms` at once; otherwise 0, or the error number of a failed sleep.
int32_t zelio_sleep_ms(int32_t ms);
