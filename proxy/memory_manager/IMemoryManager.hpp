#pragma once
// Host-side bookkeeping of one device's DDR window: hands out whole pages,
// takes them back and merges free neighbours. It never touches the device.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "conf_mgmnt/MemoryConfiguration.hpp"
#include "memory_manager/IStats.hpp"

namespace tvx::wox::proxy::memory_manager {

class IMemoryManager {
 public:
  virtual ~IMemoryManager() = default;
  virtual std::string get_name() = 0;
  // Builds the free list; 0, or 551 for a window that cannot be managed.
  virtual int init(const conf_mgmnt::proxy::MemoryManager& configuration) = 0;
  virtual int run() = 0;
  virtual int exit() = 0;
  // Releases every block record; only after the last use.
  virtual int deinit() = 0;
  // First fit, rounded up to whole pages; empty when no free block serves it.
  virtual std::optional<uint64_t> allocate(uint64_t size) = 0;
  // Exactly at the page-aligned address, inside one free block.
  virtual std::optional<uint64_t> allocate_at(uint64_t address, uint64_t size) = 0;
  // True when the address started an allocated range.
  virtual bool free(uint64_t address) = 0;
  // The same record for the manager's life after init; empty before.
  virtual std::shared_ptr<IStats> get_stats() = 0;
};

}  // namespace tvx::wox::proxy::memory_manager
