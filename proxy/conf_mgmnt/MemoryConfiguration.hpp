#pragma once
// The tensor manager's buffer pools and the device-memory allocator, each a
// nested map of the proxy section whose absent keys keep their defaults.
#include <cstdint>

#include <yaml-cpp/yaml.h>

namespace tvx::wox::conf_mgmnt::proxy {

enum AllocationStrategy : int32_t {
  PER_MODEL_BUFFER = 0,    // one buffer pool per model
  COMMON_BUFFER_POOL = 1,  // one pool shared by all models
};

struct TensorManager {
  AllocationStrategy allocation_strategy = PER_MODEL_BUFFER;
  uint64_t preallocated_slots = 3;
  uint64_t alignment_bytes = 4;
  uint64_t padding_size = 0;
  uint64_t thread_sleep_time = 20;
  // bounds the retries for a free buffer set
  uint64_t max_trail_count = 3066000;
};

struct MemoryManager {
  uint64_t mem_size = 8589934592ULL;  // 8 GiB
  uint64_t page_size = 4096;
  uint64_t start_addr = 2147483648ULL;  // 2 GiB
  uint64_t reserved_occupancy_size = 251658240ULL;  // 240 MiB
};

}  // namespace tvx::wox::conf_mgmnt::proxy

namespace YAML {

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::AllocationStrategy> {
  // "PER_MODEL_BUFFER" or "COMMON_BUFFER_POOL"; any other text fails.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::AllocationStrategy& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::TensorManager> {
  // Fails on an unknown allocation strategy.
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::TensorManager& rhs);
};

template <>
struct convert<tvx::wox::conf_mgmnt::proxy::MemoryManager> {
  static bool decode(const Node& node, tvx::wox::conf_mgmnt::proxy::MemoryManager& rhs);
};

}  // namespace YAML
