#pragma once
// The payload bytes that all connections together may hold in assembly. A
// connection takes bytes from it as its frame's payload grows and gives them
// back when the frame is handed out or dropped.
#include <atomic>
#include <cstdint>
#include <limits>

namespace tvx::wox::proxy::transporter {

class PayloadBudget {
 public:
  explicit PayloadBudget(uint64_t total = std::numeric_limits<uint64_t>::max()) : total_(total) {}
  PayloadBudget(const PayloadBudget&) = delete;
  PayloadBudget& operator=(const PayloadBudget&) = delete;

  // False, taking nothing, when `n` more bytes would pass the total.
  bool take(uint64_t n) {
    uint64_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > total_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  uint64_t in_use() const { return used_.load(std::memory_order_relaxed); }
  uint64_t total() const { return total_; }

 private:
  const uint64_t total_;
  std::atomic<uint64_t> used_{0};
};

}  // namespace tvx::wox::proxy::transporter
