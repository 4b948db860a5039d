/*
 * Keeps an address window as two lists of blocks, free and allocated, both in ascending address
 * order, where a block is a start address and a number of pages. Both ways to allocate meet in one
 * routine that picks a free block, splits it if needed and moves pages from its front to the
 * allocated list; freeing moves them back and joins neighbours. init must succeed before memory
 * can be handed out. One mutex guards lists and totals: the public calls take it, and the private
 * helpers from taking a block to updating the figures rely on it being held.
 */
#include "memory_manager/MemoryManager.hpp"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "common/zt_status_code.h"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::memory_manager {

namespace {

std::string hex(uint64_t value) { return fmt::format("{:#x}", value); }

constexpr const char* kHostMemoryFailure = "failed to allocate host memory for memory manager";

}  // namespace

MemoryManager::MemoryManager(std::string name)
    : name_(std::move(name)), logger_(logger::LoggerFactory::make("MemoryManager")) {}

MemoryManager::~MemoryManager() = default;

// All checks come before the first member is written, so a rejected configuration leaves an
// earlier setup in force.
int MemoryManager::init(const conf_mgmnt::proxy::MemoryManager& configuration) {
  const uint64_t page_size = configuration.page_size;
  const uint64_t mem_size = configuration.mem_size;
  const uint64_t reserved = configuration.reserved_occupancy_size;
  // Every later address sum is checked here once: a window that wraps past
  // the top of the address space, or a reservation larger than the window,
  // would hand out ranges that do not exist.
  if (page_size == 0 || reserved > mem_size) {
    logger_->error(name_, ": invalid memory manager configuration, page_size:", page_size, "mem_size:", hex(mem_size),
                   "reserved_occupancy_size:", hex(reserved));
    return ZT_PROXY_DEVICE_INIT_FAILURE;
  }
  const uint64_t available = mem_size - reserved;
  const uint64_t pages = available / page_size + (available % page_size != 0 ? 1 : 0);
  uint64_t first = 0;
  uint64_t window_bytes = 0;
  uint64_t window_end = 0;
  // Each builtin stores its result and returns true on a wrap. The order matters, as the last sum
  // uses the results of the two before it.
  if (__builtin_add_overflow(configuration.start_addr, reserved, &first) ||
      __builtin_mul_overflow(pages, page_size, &window_bytes) ||
      __builtin_add_overflow(first, window_bytes, &window_end)) {
    logger_->error(name_, ": invalid memory manager configuration, window wraps, start_addr:",
                   hex(configuration.start_addr), "mem_size:", hex(mem_size));
    return ZT_PROXY_DEVICE_INIT_FAILURE;
  }

  logger_->debug(name_, ": mem init page_size: ", hex(page_size), " available DDR size: ", hex(available));
  std::lock_guard<std::mutex> lock(mutex_);
  // Built in a local list, so that a failed host allocation leaves the members as they were.
  BlockList free_list;
  try {
    // An empty window (all of it reserved) has no block at all.
    if (pages > 0) free_list.push_back(Block{first, pages});
  } catch (const std::bad_alloc&) {
    logger_->error(kHostMemoryFailure);
    logger_->error(kHostMemoryFailure);
    return ZT_PROXY_DEVICE_INIT_FAILURE;
  }
  free_list_ = std::move(free_list);
  allocated_list_.clear();
  page_size_ = page_size;
  // The reserved bytes count as allocated from the start but have no record in the allocated list,
  // so they lower the free total and can never be given back through free.
  total_allocated_mem_ = reserved;
  total_mem_ = mem_size;
  logger_->info("Memory size of ddr: ", mem_size);
  stats_ = std::make_shared<Stats>(mem_size, reserved);
  return ZT_SUCCESS;
}

// The page size, the totals and the figures stay. A later allocation therefore finds no free block
// and fails until init builds the list again.
int MemoryManager::deinit() {
  std::lock_guard<std::mutex> lock(mutex_);
  free_list_.clear();
  allocated_list_.clear();
  return 0;
}

std::shared_ptr<IStats> MemoryManager::get_stats() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_;
}

std::optional<uint64_t> MemoryManager::allocate(uint64_t size) { return allocate_pages(std::nullopt, size); }

std::optional<uint64_t> MemoryManager::allocate_at(uint64_t address, uint64_t size) {
  return allocate_pages(address, size);
}

std::optional<uint64_t> MemoryManager::allocate_pages(std::optional<uint64_t> address, uint64_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (page_size_ == 0) {
    logger_->error(name_, ": memory manager is not initialised");
    return std::nullopt;
  }
  // Alignment is measured from address 0, not from the start of the window.
  if (address && *address % page_size_ != 0) {
    logger_->error(name_, "requested memory is not aligned with page_size of memory manager");
    return std::nullopt;
  }
  // Rounds up by dividing first, since adding page size - 1 to a very large size could wrap. With
  // 4096-byte pages, 4097 bytes give 1 + 1 = 2 pages.
  const uint64_t pages = size / page_size_ + (size % page_size_ != 0 ? 1 : 0);
  uint64_t bytes = 0;
  // Sizes come from model files: a size that cannot be rounded to whole pages
  // fails like any other, and so does 0, whose record would share its start
  // with the next range.
  if (pages == 0 || __builtin_mul_overflow(pages, page_size_, &bytes)) {
    // No byte count is passed, because there is no valid rounded size to report or to compare with
    // the free memory.
    log_failure(address, size, std::nullopt);
    return std::nullopt;
  }

  try {
    // Made before any list changes, so that a host allocation failure leaves
    // both lists as they were.
    BlockList taken;
    // A placeholder node, filled in and linked into the allocated list once a block has been
    // chosen.
    taken.push_back(Block{0, 0});
    if (!address) {
      for (auto block = free_list_.begin(); block != free_list_.end(); ++block)
        if (block->pages >= pages) return take_from_block(block, taken, pages);
    } else {
      // The list is sorted, so the search can stop at the first block that starts above the
      // address.
      for (auto block = free_list_.begin(); block != free_list_.end() && block->start <= *address; ++block) {
        const uint64_t end = end_of(*block);
        if (*address >= end) continue;
        // Pages from the address to the end of the block. With 0x1000-byte pages, a block from
        // 0x10000 to 0x18000 and address 0x13000, 5 pages remain and the split falls on 0x13000,
        // leaving 3 pages for the lower part.
        const uint64_t remaining = (end - *address) / page_size_ + ((end - *address) % page_size_ != 0 ? 1 : 0);
        const uint64_t split = end - remaining * page_size_;
        // In a window whose blocks are not page-aligned the split falls below
        // the address; the caller asked for that exact address, so refuse.
        if (remaining < pages || split != *address) break;
        if (split > block->start) {
          BlockList lower;
          // This may throw, so it comes before the block is changed. The lower part then goes in
          // front of the block, which keeps the list sorted.
          lower.push_back(Block{block->start, (split - block->start) / page_size_});
          free_list_.splice(block, lower);
          block->start = split;
          block->pages = remaining;
        }
        return take_from_block(block, taken, pages);
      }
    }
  } catch (const std::bad_alloc&) {
    logger_->error(kHostMemoryFailure);
  }
  log_failure(address, size, bytes);
  return std::nullopt;
}

// Takes the pages from the front of the block, which must hold at least that many; an exact
// address has already been made the front by the split. The list passed in must hold one node.
uint64_t MemoryManager::take_from_block(BlockList::iterator block, BlockList& taken, uint64_t pages) {
  const uint64_t start = block->start;
  const uint64_t bytes = pages * page_size_;
  logger_->debug(name_, " alloc start address: ", hex(start), " size: ", bytes);
  taken.front() = Block{start, pages};
  auto position = std::find_if(allocated_list_.begin(), allocated_list_.end(),
                               [&](const Block& record) { return record.start > start; });
  // Splicing relinks the existing node and needs no host memory. The position found is before the
  // first higher start, which keeps the list in address order.
  allocated_list_.splice(position, taken);
  block->start += bytes;
  block->pages -= pages;
  // A block that was used up is removed, as an empty one would still count as a free block in the
  // figures.
  if (block->pages == 0) free_list_.erase(block);
  total_allocated_mem_ += bytes;
  if (total_allocated_mem_ > total_mem_)
    logger_->error("memory accounting failure, total_allocated_mem: ", total_allocated_mem_,
                   " total_mem: ", total_mem_);
  update_stats();
  return start;
}

void MemoryManager::log_failure(std::optional<uint64_t> address, uint64_t size, std::optional<uint64_t> bytes) {
  const uint64_t shown = bytes.value_or(size);
  if (address)
    logger_->error("failed to allocate requested memory size: ", shown, " at location: ", hex(*address));
  else
    logger_->error("failed to allocate requested memory size: ", shown);
  // The level is tested first so that the lists are not walked and formatted for messages nobody
  // would see.
  if (logger_->get_log_level() <= spdlog::level::debug)
    for (const Block& block : free_list_) logger_->debug(name_, hex(block.start), " - ", hex(end_of(block)));
  if (logger_->get_log_level() <= spdlog::level::trace)
    for (const Block& block : allocated_list_) logger_->trace(name_, hex(block.start), " - ", hex(end_of(block)));
  update_stats();
  const uint64_t free_mem = total_mem_ > total_allocated_mem_ ? total_mem_ - total_allocated_mem_ : 0;
  // Enough bytes are free in total, yet the request was not served. The comparison uses the
  // rounded size, while the message shows the size as requested.
  if (bytes && *bytes < free_mem)
    logger_->error("ep memory fragmentation detected, total free_mem: ", free_mem, " requested_size: ", size);
}

// Only the exact start of a range matches; an address inside one is refused. The length comes from
// the record, so the caller need not know it.
bool MemoryManager::free(uint64_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto record = std::find_if(allocated_list_.begin(), allocated_list_.end(),
                             [&](const Block& block) { return block.start == address; });
  if (record == allocated_list_.end()) {
    logger_->error("invalid address for free: ", hex(address));
    update_stats();
    return false;
  }
  // Read before the merge, which may erase the record and leave the iterator invalid.
  const uint64_t bytes = record->pages * page_size_;
  merge_into_free_list(record);
  total_allocated_mem_ -= bytes;
  update_stats();
  return true;
}

// Joins the range with the free block below, the one above, or both; with no neighbour the record
// itself moves over. This keeps free blocks from lying side by side, so a search for one large
// enough block sees the whole run.
void MemoryManager::merge_into_free_list(BlockList::iterator record) {
  const uint64_t start = record->start;
  const uint64_t end = end_of(*record);
  // The first free block above the freed range, and the one below it.
  auto upper =
      std::find_if(free_list_.begin(), free_list_.end(), [&](const Block& block) { return block.start > start; });
  if (upper != free_list_.begin()) {
    auto lower = std::prev(upper);
    if (end_of(*lower) == start) {
      lower->pages += record->pages;
      allocated_list_.erase(record);
      // The lower block has already grown here, so its end is the end of the freed range. With
      // 0x1000-byte pages, free blocks at 0x0 (2 pages) and 0x3000 (1 page) and a freed page at
      // 0x2000, the lower one grows to 3 pages, ends at 0x3000 and takes in the upper one, 4 pages
      // in all.
      if (upper != free_list_.end() && end_of(*lower) == upper->start) {
        lower->pages += upper->pages;
        free_list_.erase(upper);
      }
      return;
    }
  }
  if (upper != free_list_.end() && end == upper->start) {
    // The block grows downwards but stays above its lower neighbour, so its place in the list
    // remains right.
    upper->start = start;
    upper->pages += record->pages;
    allocated_list_.erase(record);
    return;
  }
  // Moving the record itself needs no host memory.
  free_list_.splice(upper, allocated_list_, record);
}

void MemoryManager::update_stats() {
  // There are no figures before init, and a free refused that early still gets here.
  if (!stats_) return;
  // Held at 0 so that the unsigned difference cannot wrap to a huge value.
  const uint64_t free_mem = total_mem_ > total_allocated_mem_ ? total_mem_ - total_allocated_mem_ : 0;
  uint64_t largest = 0;
  for (const Block& block : free_list_) largest = std::max(largest, block.pages * page_size_);
  // With 8 pages free and the largest block holding 6, this gives (1 - 0.75) * 100 = 25 percent.
  // No free memory counts as 0, which also avoids dividing by zero.
  const float fragmentation =
      free_mem == 0 ? 0.0f
                    : (1.0f - static_cast<float>(largest) / static_cast<float>(free_mem)) * 100.0f;
  stats_->update(free_list_.size(), allocated_list_.size(), free_mem, total_allocated_mem_, fragmentation);
}

}  // namespace tvx::wox::proxy::memory_manager
