#pragma once
// One device's DRAM use at the moment it was asked for; never changes.
#include <cstdint>

namespace tvx::wox::proxy::device_manager {

class IDramMemoryStats {
 public:
  virtual ~IDramMemoryStats() = default;
  virtual uint64_t get_total_mem() = 0;
  // The reserved area included.
  virtual uint64_t get_total_allocated_mem() = 0;
  virtual uint64_t get_free_mem() = 0;
  virtual uint64_t get_reserved_mem() = 0;
  // The model bins, in whole pages.
  virtual uint64_t get_model_mem() = 0;
  // The models' buffer sets, in whole pages.
  virtual uint64_t get_tensor_mem() = 0;
};

}  // namespace tvx::wox::proxy::device_manager
