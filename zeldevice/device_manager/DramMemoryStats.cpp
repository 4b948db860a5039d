/*
 * Turns model sizes into page-rounded byte totals, rounding each size up before summing and
 * carrying any overflow through as the maximum value.
 */
#include "device_manager/DramMemoryStats.hpp"

#include <limits>

namespace tvx::wox::proxy::device_manager {

namespace {

constexpr uint64_t kPage = 4096;
// Sticky: adding to it or multiplying it by a nonzero factor gives it again.
constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();

uint64_t add(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

// Testing the remainder avoids the wrap that adding 4095 first would cause near the maximum; 0
// gives 0, 4097 gives 2.
uint64_t pages(uint64_t size) { return size / kPage + (size % kPage != 0 ? 1 : 0); }

}  // namespace

uint64_t DramMemoryStats::model_mem_of(const std::vector<ModelFootprint>& models) {
  uint64_t total = 0;
  for (const ModelFootprint& model : models)
    for (uint64_t size : model.bin_sizes) total = add(total, mul(pages(size), kPage));
  return total;
}

uint64_t DramMemoryStats::tensor_mem_of(const std::vector<ModelFootprint>& models) {
  uint64_t total = 0;
  for (const ModelFootprint& model : models) {
    // Input and output round up separately: 5000 and 100 bytes give (2 + 1) x 3 x 4096 = 36864.
    const uint64_t io = mul(mul(add(pages(model.ip_size), pages(model.op_size)), 3), kPage);
    total = add(total, add(io, mul(pages(model.scratch_size), kPage)));
  }
  return total;
}

}  // namespace tvx::wox::proxy::device_manager
