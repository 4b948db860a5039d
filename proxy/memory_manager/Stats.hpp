/*
 * Publishes one set of figures that the constructor seeds from the window size and its reserved
 * part, and that update() then replaces. Each getter loads a single value with relaxed order, so
 * two calls in a row may straddle an update and give numbers from different states. The total and
 * the reserved size are set at construction and left alone by update().
 */
#pragma once
// The memory manager's figures. Written under the manager lock, read without
// it, so every field is atomic.
#include <atomic>
#include <cstdint>

#include "memory_manager/IStats.hpp"

namespace tvx::wox::proxy::memory_manager {

class Stats : public IStats {
 public:
  // Reserved memory counts as allocated from the start, so free and allocated add up to the total:
  // 0x200000000 with 0xf000000 reserved leaves 0x1f1000000 free. reserved_mem must not exceed
  // total_mem, since the unsigned subtraction would wrap.
  Stats(uint64_t total_mem, uint64_t reserved_mem)
      : total_mem_(total_mem),
        free_mem_(total_mem - reserved_mem),
        total_allocated_mem_(reserved_mem),
        reserved_mem_(reserved_mem) {}

  uint64_t get_total_mem() override { return total_mem_.load(std::memory_order_relaxed); }
  uint64_t get_free_mem() override { return free_mem_.load(std::memory_order_relaxed); }
  uint64_t get_total_allocated_mem() override { return total_allocated_mem_.load(std::memory_order_relaxed); }
  uint64_t get_free_block_count() override { return free_block_count_.load(std::memory_order_relaxed); }
  uint64_t get_allocated_block_count() override { return allocated_block_count_.load(std::memory_order_relaxed); }
  uint64_t get_reserved_mem() override { return reserved_mem_.load(std::memory_order_relaxed); }
  float get_fragmentation() override { return fragmentation_.load(std::memory_order_relaxed); }

  void update(uint64_t free_blocks, uint64_t allocated_blocks, uint64_t free_mem, uint64_t allocated_mem,
              float fragmentation) {
    free_block_count_.store(free_blocks, std::memory_order_relaxed);
    allocated_block_count_.store(allocated_blocks, std::memory_order_relaxed);
    free_mem_.store(free_mem, std::memory_order_relaxed);
    total_allocated_mem_.store(allocated_mem, std::memory_order_relaxed);
    fragmentation_.store(fragmentation, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> total_mem_;
  std::atomic<uint64_t> free_block_count_{0};
  std::atomic<uint64_t> allocated_block_count_{0};
  std::atomic<uint64_t> free_mem_;
  std::atomic<uint64_t> total_allocated_mem_;
  std::atomic<uint64_t> reserved_mem_;
  std::atomic<float> fragmentation_{0.0f};
};

}  // namespace tvx::wox::proxy::memory_manager
