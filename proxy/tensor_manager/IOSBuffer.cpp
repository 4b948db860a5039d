/*
 * Implements the lease cycle of a pooled set: lease stamps a new generation into the envelope, and
 * hand_back accepts only that generation, once. Both run under lease_lock, so a lease and a
 * hand-back cannot interleave. The tensor pointers have a lock of their own, release_lock_.
 */
#include "tensor_manager/IOSBuffer.hpp"

#include <utility>

#include "logger/Logger.hpp"

namespace tvx::wox::proxy::tensor_manager {

IOSBuffer::IOSBuffer(std::string name, std::shared_ptr<ITensor> input, std::shared_ptr<ITensor> output,
                     std::shared_ptr<ITensor> scratch, int index)
    : name_(std::move(name)),
      input_(std::move(input)),
      output_(std::move(output)),
      scratch_(std::move(scratch)),
      index_(index),
      logger_(logger::LoggerFactory::make("IOSBuffer")) {}

IOSBuffer::~IOSBuffer() { release_tensors(); }

std::shared_ptr<ITensor> IOSBuffer::get_input_tensor() {
  // The pointer is copied under the lock, so the caller's copy stays valid if the set releases its
  // tensors afterwards.
  std::lock_guard<std::mutex> lock(release_lock_);
  return input_;
}

std::shared_ptr<ITensor> IOSBuffer::get_output_tensor() {
  std::lock_guard<std::mutex> lock(release_lock_);
  return output_;
}

std::shared_ptr<ITensor> IOSBuffer::get_scratch_tensor() {
  std::lock_guard<std::mutex> lock(release_lock_);
  return scratch_;
}

void IOSBuffer::release_tensors() {
  logger_->trace("Destroying iosbuffer: ", name_);
  std::lock_guard<std::mutex> lock(release_lock_);
  if (input_ && output_ && scratch_) {
    input_.reset();
    output_.reset();
    scratch_.reset();
  }
}

std::shared_ptr<IOSBufferEnvelope> IOSBuffer::lease(const std::shared_ptr<IOSBuffer>& self) {
  uint64_t leased = 0;
  {
    std::lock_guard<std::mutex> lock(lease_lock);
    if (expired.load()) return nullptr;
    // fetch_add gives the old value, hence the + 1: generation starts at 1, so the first envelope
    // carries 2.
    leased = generation.fetch_add(1) + 1;
    returned.store(false);
  }
  return std::make_shared<IOSBufferEnvelope>(leased, self);
}

IOSBuffer::HandBack IOSBuffer::hand_back(const std::shared_ptr<IOSBuffer>& self, uint64_t lease_generation,
                                         concurrent::Queue<std::shared_ptr<IOSBuffer>>& queue) {
  std::lock_guard<std::mutex> lock(lease_lock);
  // Tested before `returned` is touched: if lease 2 comes back late while lease 3 is out, lease 3
  // must not be marked as returned.
  if (generation.load() != lease_generation) return HandBack::kStale;
  if (returned.exchange(true)) return HandBack::kAlreadyReturned;
  if (expired.load()) return HandBack::kExpired;
  queue.push(self);
  return HandBack::kQueued;
}

}  // namespace tvx::wox::proxy::tensor_manager
