#pragma once
// Host bytes that clients make the daemon hold (payloads in assembly, queued
// requests, by-path model copies, kept model sections, unsent outputs),
// bounded per connection, per peer and over all peers. A holder takes its
// bytes from every budget of its chain at once and gives them back when it
// lets go of them.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tvx::wox::proxy::transporter {

class PayloadBudget {
 public:
  explicit PayloadBudget(uint64_t total = std::numeric_limits<uint64_t>::max(), std::string name = "all connections")
      : total_(total), name_(std::move(name)) {}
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
  // Whose bytes these are, for log lines.
  const std::string& name() const { return name_; }

 private:
  const uint64_t total_;
  const std::string name_;
  std::atomic<uint64_t> used_{0};
};

// The budgets that one holder's bytes count against, taken all or none.
class PayloadBudgets {
 public:
  PayloadBudgets() = default;
  // One budget (or none, for a null one).
  PayloadBudgets(std::shared_ptr<PayloadBudget> one) {  // NOLINT: a single budget is a chain of one
    if (one) list_.push_back(std::move(one));
  }
  explicit PayloadBudgets(std::vector<std::shared_ptr<PayloadBudget>> list) {
    for (auto& b : list)
      if (b) list_.push_back(std::move(b));
  }

  // Null when every budget took `n`; otherwise the first that could not, and
  // nothing is taken.
  const PayloadBudget* take(uint64_t n) const {
    for (size_t i = 0; i < list_.size(); ++i) {
      if (list_[i]->take(n)) continue;
      for (size_t j = 0; j < i; ++j) list_[j]->give_back(n);
      return list_[i].get();
    }
    return nullptr;
  }
  void give_back(uint64_t n) const {
    for (const auto& b : list_) b->give_back(n);
  }
  // This chain behind `first`.
  PayloadBudgets behind(std::shared_ptr<PayloadBudget> first) const {
    PayloadBudgets chain(std::move(first));
    chain.list_.insert(chain.list_.end(), list_.begin(), list_.end());
    return chain;
  }
  bool empty() const { return list_.empty(); }
  const std::vector<std::shared_ptr<PayloadBudget>>& list() const { return list_; }

 private:
  std::vector<std::shared_ptr<PayloadBudget>> list_;
};

// Bytes taken from several budgets at once (a client's own and every
// client's) for as long as the charge lives.
class PayloadCharge {
 public:
  // Nullptr, taking nothing, when `bytes` does not fit one of the budgets.
  static std::shared_ptr<PayloadCharge> take(PayloadBudgets budgets, uint64_t bytes) {
    if (budgets.take(bytes) != nullptr) return nullptr;
    return std::shared_ptr<PayloadCharge>(new PayloadCharge(std::move(budgets), bytes));
  }
  ~PayloadCharge() { budgets_.give_back(bytes_); }
  PayloadCharge(const PayloadCharge&) = delete;
  PayloadCharge& operator=(const PayloadCharge&) = delete;

  uint64_t bytes() const { return bytes_; }
  // Gives back what passes `bytes` once the holder keeps less; by the one
  // that holds the charge, while it holds it.
  void shrink_to(uint64_t bytes) {
    if (bytes >= bytes_) return;
    budgets_.give_back(bytes_ - bytes);
    bytes_ = bytes;
  }
  // The same bytes on the same budgets as a charge of its own, this one left
  // empty: the holder of the bytes changes (a model's client record takes
  // them from the buffer it was read into). By the one that holds this.
  std::shared_ptr<PayloadCharge> hand_over() {
    std::shared_ptr<PayloadCharge> taken(new PayloadCharge(budgets_, bytes_));
    bytes_ = 0;
    return taken;
  }

 private:
  PayloadCharge(PayloadBudgets budgets, uint64_t bytes) : budgets_(std::move(budgets)), bytes_(bytes) {}

  PayloadBudgets budgets_;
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
