#pragma once
// Bounds the lines logged about one connection: a client that repeats a bad
// request must not make the loop thread write a line for each. Up to
// `per_second` lines pass in each second; the rest are counted, and the
// count rides on the next line that passes (or on a last line of its own).
#include <chrono>
#include <cstdint>
#include <mutex>

namespace tvx::wox::proxy::transporter {

class LogRateLimit {
 public:
  using Clock = std::chrono::steady_clock;

  explicit LogRateLimit(uint32_t per_second = 10) : per_second_(per_second) {}

  // True when a line may be written now; `held_back` is then the number of
  // lines suppressed since the last one written.
  bool admit(uint64_t& held_back, Clock::time_point now = Clock::now()) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (now - window_start_ >= std::chrono::seconds(1)) {
      window_start_ = now;
      in_window_ = 0;
    }
    if (in_window_ >= per_second_) {
      ++suppressed_;
      return false;
    }
    ++in_window_;
    held_back = suppressed_;
    suppressed_ = 0;
    return true;
  }

  // The lines suppressed since the last one written, now counted as reported.
  uint64_t take_suppressed() {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t n = suppressed_;
    suppressed_ = 0;
    return n;
  }

  void set_per_second(uint32_t per_second) {
    std::lock_guard<std::mutex> lock(mutex_);
    per_second_ = per_second;
  }

 private:
  std::mutex mutex_;
  uint32_t per_second_;
  Clock::time_point window_start_{};
  uint32_t in_window_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace tvx::wox::proxy::transporter
