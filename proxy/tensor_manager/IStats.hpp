#pragma once
// Counters of one tensor manager, read by the statistics flows.
#include <cstdint>

namespace tvx::wox::proxy::tensor_manager {

class IStats {
 public:
  virtual ~IStats() = default;
  virtual uint64_t get_allocate_ios_buffers_count() = 0;
  virtual uint64_t get_deallocate_ios_buffers_count() = 0;
  virtual uint64_t get_get_ios_buffer_count() = 0;
  virtual uint64_t get_return_ios_buffer_count() = 0;
  virtual uint64_t get_allocate_tensor_count() = 0;
  virtual uint64_t get_deallocate_tensor_count() = 0;
  // Models currently served by the pool.
  virtual uint64_t get_models_with_ios_buffers() = 0;
  virtual uint64_t get_input_tensor_size() = 0;
  virtual uint64_t get_output_tensor_size() = 0;
  virtual uint64_t get_scratch_tensor_size() = 0;
};

}  // namespace tvx::wox::proxy::tensor_manager
