#pragma once
// The page allocator of one device's DDR window. Both lists are kept in
// ascending address order; every operation is linear in the number of
// blocks, which stays small (a few ranges per model and per buffer set).
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "memory_manager/IMemoryManager.hpp"
#include "memory_manager/Stats.hpp"

namespace tvx::wox::logger {
class LoggerFacade;
}

namespace tvx::wox::proxy::memory_manager {

class MemoryManager : public IMemoryManager {
 public:
  explicit MemoryManager(std::string name);
  ~MemoryManager() override;
  MemoryManager(const MemoryManager&) = delete;
  MemoryManager& operator=(const MemoryManager&) = delete;

  std::string get_name() override { return name_; }
  int init(const conf_mgmnt::proxy::MemoryManager& configuration) override;
  int run() override { return 0; }
  int exit() override { return 0; }
  int deinit() override;
  std::optional<uint64_t> allocate(uint64_t size) override;
  std::optional<uint64_t> allocate_at(uint64_t address, uint64_t size) override;
  bool free(uint64_t address) override;
  std::shared_ptr<IStats> get_stats() override;

 private:
  struct Block {
    uint64_t start;
    uint64_t pages;
  };
  using BlockList = std::list<Block>;

  std::optional<uint64_t> allocate_pages(std::optional<uint64_t> address, uint64_t size);
  // Moves the record in `taken` into the allocated list and shrinks the block.
  uint64_t take_from_block(BlockList::iterator block, BlockList& taken, uint64_t pages);
  void merge_into_free_list(BlockList::iterator record);
  void log_failure(std::optional<uint64_t> address, uint64_t size, std::optional<uint64_t> bytes);
  void update_stats();
  uint64_t end_of(const Block& block) const { return block.start + block.pages * page_size_; }

  std::mutex mutex_;
  BlockList free_list_;
  BlockList allocated_list_;
  uint64_t page_size_ = 0;
  uint64_t total_allocated_mem_ = 0;
  uint64_t total_mem_ = 0;
  std::string name_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

}  // namespace tvx::wox::proxy::memory_manager
