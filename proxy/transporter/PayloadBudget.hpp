#pragma once
// The payload bytes that all connections together may hold in assembly. A
// connection takes bytes from it as its frame's payload grows and gives them
// back when the frame is handed out or dropped.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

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

// Bytes taken from several budgets at once (a client's own and every
// client's) for as long as the charge lives.
class PayloadCharge {
 public:
  // Nullptr, taking nothing, when `bytes` does not fit one of the budgets.
  static std::shared_ptr<PayloadCharge> take(std::vector<std::shared_ptr<PayloadBudget>> budgets, uint64_t bytes) {
    std::vector<std::shared_ptr<PayloadBudget>> taken;
    for (auto& budget : budgets) {
      if (!budget) continue;
      if (!budget->take(bytes)) {
        for (auto& t : taken) t->give_back(bytes);
        return nullptr;
      }
      taken.push_back(std::move(budget));
    }
    return std::shared_ptr<PayloadCharge>(new PayloadCharge(std::move(taken), bytes));
  }
  ~PayloadCharge() {
    for (auto& budget : budgets_) budget->give_back(bytes_);
  }
  PayloadCharge(const PayloadCharge&) = delete;
  PayloadCharge& operator=(const PayloadCharge&) = delete;

  uint64_t bytes() const { return bytes_; }

 private:
  PayloadCharge(std::vector<std::shared_ptr<PayloadBudget>> budgets, uint64_t bytes)
      : budgets_(std::move(budgets)), bytes_(bytes) {}

  std::vector<std::shared_ptr<PayloadBudget>> budgets_;
  uint64_t bytes_;
};

// `held`, kept alive together with `charge`: the bytes count against the
// budgets until the last holder of the returned pointer lets go.
template <typename T>
std::shared_ptr<T> charged(std::shared_ptr<T> held, std::shared_ptr<PayloadCharge> charge) {
  if (!held || !charge) return held;
  struct Both {
    std::shared_ptr<T> held;
    std::shared_ptr<PayloadCharge> charge;
  };
  auto both = std::make_shared<Both>(Both{held, std::move(charge)});
  T* raw = held.get();
  return std::shared_ptr<T>(std::move(both), raw);
}

}  // namespace tvx::wox::proxy::transporter
