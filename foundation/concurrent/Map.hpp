#pragma once
// A hash map under one mutex, shared between threads. Its changes advance a
// progress counter that the watchdog can sample, and wake the waiters of
// wait_for. Nothing hands out a reference into the map: lookups return copies,
// and in-place work runs as a callable under the lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "concurrent/ObservedContainer.hpp"

namespace tvx::wox::concurrent {

template <typename K, typename V, template <typename...> class MapT = std::unordered_map>
class Map : public ObservedContainer, public std::enable_shared_from_this<Map<K, V, MapT>> {
 public:
  using container_type = MapT<K, V>;

  // Maps that are plain members of their owners stay unnamed; shared ones
  // carry the name under which the owner hands them to the watchdog.
  explicit Map(std::string name = {}) : ObservedContainer(std::move(name)) {}
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;

  // Inserts or overwrites.
  void insert(const K& key, V value) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    items_.insert_or_assign(key, std::move(value));
    changed_.notify_all();
  }

  // A copy of the value, or empty.
  std::optional<V> at(const K& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

  // Removes the key if present; waiters are woken either way.
  void erase(const K& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    items_.erase(key);
    changed_.notify_all();
  }

  // Takes the value out: erases the key and answers what it held, or empty.
  std::optional<V> extract(const K& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    std::optional<V> value;
    if (auto node = items_.extract(key)) value = std::move(node.mapped());
    changed_.notify_all();
    return value;
  }

  // Takes the value out only when `pred` holds for it; answers whether it did.
  template <typename P>
  bool extract_if(const K& key, P&& pred) {
    std::lock_guard<std::mutex> lock(mutex_);
    advance();
    auto it = items_.find(key);
    if (it == items_.end() || !pred(it->second)) return false;
    items_.erase(it);
    changed_.notify_all();
    return true;
  }

  // Runs f on the value of the key under the lock, adding a value-initialised
  // value when the key is absent, and answers a copy of f's result. f must not
  // call into this map.
  template <typename F>
  auto update(const K& key, F&& f) -> std::decay_t<std::invoke_result_t<F&, V&>> {
    std::lock_guard<std::mutex> lock(mutex_);
    V& value = items_[key];
    if constexpr (std::is_void_v<std::invoke_result_t<F&, V&>>) {
      f(value);
      changed_.notify_all();
    } else {
      auto result = f(value);
      changed_.notify_all();
      return result;
    }
  }

  bool contains(const K& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.find(key) != items_.end();
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  bool empty() const { return size() == 0; }

  std::vector<K> keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& entry : items_) out.push_back(entry.first);
    return out;
  }

  std::vector<V> values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<V> out;
    out.reserve(items_.size());
    for (const auto& entry : items_) out.push_back(entry.second);
    return out;
  }

  // Visits every entry under the lock; f(key, value) must not call into this map.
  template <typename F>
  void for_each(F&& f) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : items_) f(entry.first, entry.second);
  }

  // A copy of the first entry whose value satisfies the predicate.
  template <typename P>
  std::optional<std::pair<K, V>> find_if(P&& pred) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : items_)
      if (pred(entry.second)) return std::pair<K, V>(entry.first, entry.second);
    return std::nullopt;
  }

  // Waits until pred(contents) holds, at most the timeout (steady clock); the
  // predicate is re-evaluated under the lock after every change. True when it holds.
  template <typename Rep, typename Period, typename P>
  bool wait_for(std::chrono::duration<Rep, Period> timeout, P&& pred) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + timeout,
                               [&] { return pred(static_cast<const container_type&>(items_)); });
  }

  template <typename Rep, typename Period>
  bool wait_for_key(const K& key, std::chrono::duration<Rep, Period> timeout) const {
    return wait_for(timeout, [&](const container_type& items) { return items.find(key) != items.end(); });
  }

  template <typename Rep, typename Period>
  bool wait_for_erase(const K& key, std::chrono::duration<Rep, Period> timeout) const {
    return wait_for(timeout, [&](const container_type& items) { return items.find(key) == items.end(); });
  }

  // Leaves the watchdog; the map keeps working.
  void abort() override { detail::watchdog_dont_observe(this->shared_from_this()); }

 private:
  container_type items_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
};

}  // namespace tvx::wox::concurrent
