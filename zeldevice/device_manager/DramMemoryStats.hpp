#pragma once
// The snapshot a device hands to the DRAM statistics flow, and the page
// accounting the device fills its last two values with.
#include <cstdint>
#include <vector>

#include "device_manager/IDramMemoryStats.hpp"

namespace tvx::wox::proxy::device_manager {

class DramMemoryStats : public IDramMemoryStats {
 public:
  DramMemoryStats(uint64_t total_mem, uint64_t total_allocated_mem, uint64_t free_mem, uint64_t reserved_mem,
                  uint64_t model_mem, uint64_t tensor_mem)
      : total_mem_(total_mem),
        total_allocated_mem_(total_allocated_mem),
        free_mem_(free_mem),
        reserved_mem_(reserved_mem),
        model_mem_(model_mem),
        tensor_mem_(tensor_mem) {}

  uint64_t get_total_mem() override { return total_mem_; }
  uint64_t get_total_allocated_mem() override { return total_allocated_mem_; }
  uint64_t get_free_mem() override { return free_mem_; }
  uint64_t get_reserved_mem() override { return reserved_mem_; }
  uint64_t get_model_mem() override { return model_mem_; }
  uint64_t get_tensor_mem() override { return tensor_mem_; }

  // What the device counts for one model. Sizes come from model files, so
  // the sums saturate instead of wrapping.
  struct ModelFootprint {
    std::vector<uint64_t> bin_sizes;
    uint64_t ip_size = 0;
    uint64_t op_size = 0;
    uint64_t scratch_size = 0;
  };
  // Every bin in whole 4096-byte pages, every started page counted.
  static uint64_t model_mem_of(const std::vector<ModelFootprint>& models);
  // (input pages + output pages) x 3 x 4096 + scratch pages x 4096 per model.
  static uint64_t tensor_mem_of(const std::vector<ModelFootprint>& models);

 private:
  uint64_t total_mem_;
  uint64_t total_allocated_mem_;
  uint64_t free_mem_;
  uint64_t reserved_mem_;
  uint64_t model_mem_;
  uint64_t tensor_mem_;
};

}  // namespace tvx::wox::proxy::device_manager
