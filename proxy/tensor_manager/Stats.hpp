/*
 * Holds the counters as public atomics that a manager changes directly, while readers go through
 * the getters of the IStats interface. Each getter loads one counter on its own, so values read
 * one after another may belong to different moments.
 */
#pragma once
// The ten counters of one tensor manager, zero at creation.
#include <atomic>
#include <cstdint>

#include "tensor_manager/IStats.hpp"

namespace tvx::wox::proxy::tensor_manager {

class Stats : public IStats {
 public:
  uint64_t get_allocate_ios_buffers_count() override { return allocate_ios_buffers_count.load(); }
  uint64_t get_deallocate_ios_buffers_count() override { return deallocate_ios_buffers_count.load(); }
  uint64_t get_get_ios_buffer_count() override { return get_ios_buffer_count.load(); }
  uint64_t get_return_ios_buffer_count() override { return return_ios_buffer_count.load(); }
  uint64_t get_allocate_tensor_count() override { return allocate_tensor_count.load(); }
  uint64_t get_deallocate_tensor_count() override { return deallocate_tensor_count.load(); }
  uint64_t get_models_with_ios_buffers() override { return models_with_ios_buffers.load(); }
  uint64_t get_input_tensor_size() override { return input_tensor_size.load(); }
  uint64_t get_output_tensor_size() override { return output_tensor_size.load(); }
  uint64_t get_scratch_tensor_size() override { return scratch_tensor_size.load(); }

  std::atomic<uint64_t> allocate_ios_buffers_count{0};
  std::atomic<uint64_t> deallocate_ios_buffers_count{0};
  std::atomic<uint64_t> get_ios_buffer_count{0};
  std::atomic<uint64_t> return_ios_buffer_count{0};
  std::atomic<uint64_t> allocate_tensor_count{0};
  std::atomic<uint64_t> deallocate_tensor_count{0};
  std::atomic<uint64_t> models_with_ios_buffers{0};
  // Unlike the call counts, the three sizes and the model count above also go down: in the common
  // pool, releasing the model with the largest input of 2000 can bring this back to 1000.
  std::atomic<uint64_t> input_tensor_size{0};
  std::atomic<uint64_t> output_tensor_size{0};
  std::atomic<uint64_t> scratch_tensor_size{0};
};

}  // namespace tvx::wox::proxy::tensor_manager
