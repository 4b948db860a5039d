/*
 * Lists an inference's buffers for the transport and lets a release find out when the caller's
 * memory is no longer in use. Listings made before detach are tracked by weak reference; later
 * ones point into scratch space, so wait_unlisted should follow detach.
 */
#include "inference/InferCtx.hpp"

#include <cstdint>
#include <thread>

namespace tvx::wox::client_lib::inference {

std::shared_ptr<transporter::PayloadBuffers> InferPayload::get_buffer_from_payload() {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto& ptrs = side_ == Side::Send ? buffers_->in_ptrs : buffers_->out_ptrs;
  const auto& sizes = side_ == Side::Send ? buffers_->in_sizes : buffers_->out_sizes;
  auto pieces = std::make_shared<transporter::PayloadBuffers>();
  pieces->reserve(ptrs.size());
  uint64_t total = 0;
  for (unsigned int size : sizes) total += size;
  // Grown only when too small, since a new allocation would move memory that an earlier scratch
  // listing still names.
  if (detached_ && scratch_.size() < total) scratch_.assign(static_cast<size_t>(total), 0);
  // Pieces of 100, 50 and 160 bytes start at scratch offsets 0, 100 and 150.
  uint64_t at = 0;
  for (size_t i = 0; i < ptrs.size(); ++i) {
    const uint64_t address =
        detached_ ? reinterpret_cast<uintptr_t>(scratch_.data() + at) : reinterpret_cast<uintptr_t>(ptrs[i]);
    pieces->push_back(std::make_shared<transporter::payload_buffer>(transporter::payload_buffer{address, 0, sizes[i]}));
    at += sizes[i];
  }
  listed_ = true;
  if (!detached_) caller_listings_.push_back(pieces);
  return pieces;
}

bool InferPayload::detach() {
  std::lock_guard<std::mutex> guard(mutex_);
  detached_ = true;
  return listed_;
}

bool InferPayload::wait_unlisted(std::chrono::steady_clock::time_point deadline) {
  auto in_use = [this] {
    std::lock_guard<std::mutex> guard(mutex_);
    // A listing expires once its last shared owner drops it. The mutex is released between polls,
    // so listing can go on meanwhile.
    std::erase_if(caller_listings_, [](const auto& weak) { return weak.expired(); });
    return !caller_listings_.empty();
  };
  // Writes finish on the loop thread within moments; a short poll keeps the
  // transport free of any hook for this rare case.
  while (in_use()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace tvx::wox::client_lib::inference
