#pragma once
// The figures a memory manager keeps of its window, read by the device's
// DRAM statistics without the manager lock.
#include <cstdint>

namespace tvx::wox::proxy::memory_manager {

class IStats {
 public:
  virtual ~IStats() = default;
  virtual uint64_t get_total_mem() = 0;
  virtual uint64_t get_free_mem() = 0;
  // The reserved area included.
  virtual uint64_t get_total_allocated_mem() = 0;
  virtual uint64_t get_free_block_count() = 0;
  virtual uint64_t get_allocated_block_count() = 0;
  virtual uint64_t get_reserved_mem() = 0;
  // Percent of the free memory outside the largest free block.
  virtual float get_fragmentation() = 0;
};

}  // namespace tvx::wox::proxy::memory_manager
