#pragma once
// Request payload vectors kept for reuse. A large frame's vector comes from
// here with its pages already in place and its old bytes left as they are
// (the frame overwrites every byte it hands out, so nothing is zero-filled),
// and goes back when the last holder lets go. Bounded in count and bytes;
// small payloads are left to the allocator.
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tvx::wox::proxy::transporter {

class PayloadPool {
 public:
  static constexpr uint64_t kMinPooledSize = uint64_t{1} << 20;
  static constexpr size_t kMaxBuffers = 4;
  static constexpr uint64_t kMaxBytes = uint64_t{256} << 20;

  // The one pool of the process; never destroyed, so that a payload let go
  // of during exit still finds it.
  static PayloadPool& instance() {
    static auto* pool = new PayloadPool;
    return *pool;
  }

  // A vector whose capacity holds `size` bytes. Its size() is whatever it
  // had: the caller resizes it to what it fills.
  std::shared_ptr<std::vector<uint8_t>> take(uint64_t size) {
    if (size < kMinPooledSize) {
      auto fresh = std::make_shared<std::vector<uint8_t>>();
      fresh->reserve(static_cast<size_t>(size));
      return fresh;
    }
    std::unique_ptr<std::vector<uint8_t>> found;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      size_t best = free_.size();
      for (size_t i = 0; i < free_.size(); ++i)
        if (free_[i]->capacity() >= size && (best == free_.size() || free_[i]->capacity() < free_[best]->capacity()))
          best = i;
      if (best < free_.size()) {
        found = std::move(free_[best]);
        free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
        bytes_ -= found->capacity();
      }
    }
    if (!found) {
      found = std::make_unique<std::vector<uint8_t>>();
      found->reserve(static_cast<size_t>(size));
    }
    return std::shared_ptr<std::vector<uint8_t>>(found.release(),
                                                 [](std::vector<uint8_t>* v) { instance().give_back(v); });
  }

  size_t pooled_buffers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return free_.size();
  }

 private:
  PayloadPool() = default;

  void give_back(std::vector<uint8_t>* returned) {
    std::unique_ptr<std::vector<uint8_t>> v(returned);
    const uint64_t capacity = v->capacity();
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity < kMinPooledSize || free_.size() >= kMaxBuffers || bytes_ + capacity > kMaxBytes) return;
    bytes_ += capacity;
    free_.push_back(std::move(v));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
  uint64_t bytes_ = 0;
};

}  // namespace tvx::wox::proxy::transporter
