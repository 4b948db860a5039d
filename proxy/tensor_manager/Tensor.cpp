/*
 * Takes one range from the memory manager in the constructor and gives it back once, in
 * `deallocate` or at destruction. A set `address_` is the sign that a range is held; it stays null
 * when the padded size overflows, the manager is null or the manager refuses, and callers have to
 * test for that. The mutex guards the address and size after construction.
 */
#include "tensor_manager/Tensor.hpp"

#include <utility>

#include "logger/Logger.hpp"

namespace tvx::wox::proxy::tensor_manager {

namespace {

constexpr uint64_t kDefaultTensorBytes = 4096;

std::atomic<uint64_t> next_tensor_id{0};

}  // namespace

Tensor::Tensor(std::shared_ptr<memory_manager::IMemoryManager> memory_manager, uint64_t size, uint64_t padding,
               uint64_t alignment, uint64_t address)
    : memory_manager_(std::move(memory_manager)),
      size_(size),
      id_(next_tensor_id.fetch_add(1)),
      alignment_(alignment),
      padding_(padding),
      logger_(logger::LoggerFactory::make("Tensor")) {
  uint64_t allocation = size;
  // `size_` stays 0 here, so get_size reports the requested 0 and not the page taken.
  if (allocation == 0) {
    logger_->debug("Allocating default page size of 4096 for tensor");
    allocation = kDefaultTensorBytes;
  }
  // Sizes come from model files: a padded size that wraps would reserve a
  // short range, so the tensor holds none instead.
  if (__builtin_add_overflow(allocation, padding_, &actual_size_)) {
    logger_->error("tensor size overflows with padding, size:", size, "padding:", padding_);
    actual_size_ = 0;
    return;
  }
  if (!memory_manager_) return;
  const auto start = address == 0 ? memory_manager_->allocate(actual_size_)
                                  : memory_manager_->allocate_at(address, actual_size_);
  if (!start) return;
  address_ = std::make_shared<uint64_t>(*start);
  logger_->trace("Allocated tensor : address:", *start, " size:", allocation, "actual size:", actual_size_);
}

Tensor::~Tensor() { deallocate(); }

uint64_t Tensor::get_address() {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_ ? *address_ : 0;
}

std::shared_ptr<uint64_t> Tensor::get_address_ptr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}

uint64_t Tensor::get_size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return size_;
}

// Returns 1 when the range is freed or none is held, and 0 when the manager refuses. The address
// is dropped either way, so a second call does nothing and returns 1.
int Tensor::deallocate() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!address_) return 1;
  const bool freed = memory_manager_->free(*address_);
  address_.reset();
  size_ = 0;
  actual_size_ = 0;
  return freed ? 1 : 0;
}

}  // namespace tvx::wox::proxy::tensor_manager
