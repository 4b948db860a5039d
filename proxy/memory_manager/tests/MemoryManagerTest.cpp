// The page allocator of a device window: first fit and placement, the free
// list's merges, the statistics and the sizes that must never wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "common/zt_status_code.h"
#include "memory_manager/MemoryManager.hpp"

namespace {

using tvx::wox::conf_mgmnt::proxy::MemoryManager;
using Manager = tvx::wox::proxy::memory_manager::MemoryManager;

constexpr uint64_t kPage = 4096;
// A multiple of kPage, so an address in these tests is page aligned exactly when its offset from
// kBase is.
constexpr uint64_t kBase = 0x40000000;

// A window of `pages` pages at kBase, nothing reserved.
MemoryManager small_window(uint64_t pages) {
  MemoryManager config;
  config.mem_size = pages * kPage;
  config.page_size = kPage;
  config.start_addr = kBase;
  config.reserved_occupancy_size = 0;
  return config;
}

// Uses the default configuration, so the literals follow from it: 0x200000000 in all less
// 0xf000000 reserved leaves 0x1f1000000 free, in one block that begins at 0x8f000000.
TEST(MemoryManager, DefaultWindowIsOneBlockAboveTheReservedArea) {
  zel::testing::LogCapture log;
  Manager manager("MemoryManager_0");
  ASSERT_EQ(manager.init(MemoryManager{}), ZT_SUCCESS);
  auto stats = manager.get_stats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->get_total_mem(), 0x200000000u);
  EXPECT_EQ(stats->get_free_mem(), 0x1f1000000u);
  EXPECT_EQ(stats->get_total_allocated_mem(), 0xf000000u);
  EXPECT_EQ(stats->get_reserved_mem(), 0xf000000u);
  EXPECT_EQ(stats->get_fragmentation(), 0.0f);
  EXPECT_EQ(manager.get_name(), "MemoryManager_0");

  // 2,035,712 pages exactly: all of them fit at the block start and leave nothing.
  ASSERT_EQ(2035712u * kPage, 0x1f1000000u);
  EXPECT_EQ(manager.allocate(2035712u * kPage), 0x8f000000u);
  // A block taken whole must leave the free list instead of staying there with no pages.
  EXPECT_EQ(stats->get_free_block_count(), 0u);
  EXPECT_EQ(stats->get_allocated_block_count(), 1u);
  EXPECT_EQ(stats->get_free_mem(), 0u);
  EXPECT_FALSE(manager.allocate(1));
  EXPECT_TRUE(manager.free(0x8f000000u));
  EXPECT_EQ(stats->get_free_block_count(), 1u);
  // The same object is returned for the manager's later calls, which is why the pointer fetched
  // before the allocation shows the figures that follow it.
  EXPECT_EQ(manager.get_stats(), stats);
}

TEST(MemoryManager, SizesAreRoundedUpToWholePagesFromTheLowEnd) {
  Manager manager("MemoryManager_0");
  ASSERT_EQ(manager.init(MemoryManager{}), ZT_SUCCESS);
  auto stats = manager.get_stats();
  // One byte costs a whole page, so the next range starts 0x1000 higher.
  EXPECT_EQ(manager.allocate(1), 0x8f000000u);
  EXPECT_EQ(stats->get_total_allocated_mem(), 0xf000000u + kPage);
  EXPECT_EQ(manager.allocate(4096), 0x8f001000u);
  EXPECT_EQ(stats->get_total_allocated_mem(), 0xf000000u + 2 * kPage);
  EXPECT_EQ(manager.allocate(4097), 0x8f002000u);
  // The 4097 bytes before this took two pages, 0x8f002000 and 0x8f003000, which puts this range at
  // 0x8f004000.
  EXPECT_EQ(manager.allocate(1), 0x8f004000u);
  EXPECT_EQ(stats->get_allocated_block_count(), 4u);
}

TEST(MemoryManager, PlacementIsServedOnlyInsideOneFreeBlock) {
  struct Case {
    const char* what;
    uint64_t address;
    uint64_t size;
    bool served;
    // Text that a refused request must log. It is read only when served is false, so the served
    // rows leave it null.
    const char* logged;
    // Taking pages 5-6 out of 2-9 leaves 2-4 and 7-9, hence two blocks; a range at either end of
    // the free block only shortens it, and a refusal leaves the one block as it was.
    uint64_t free_blocks_after;
  };
  // The window: pages 0-1 allocated, pages 2-9 free.
  const Case cases[] = {
      {"misaligned address", kBase + 2 * kPage + 1, kPage, false,
       "requested memory is not aligned with page_size of memory manager", 1},
      {"start of the free block", kBase + 2 * kPage, kPage, true, nullptr, 1},
      {"inside the free block, splitting it", kBase + 5 * kPage, 2 * kPage, true, nullptr, 2},
      {"up to the window end", kBase + 8 * kPage, 2 * kPage, true, nullptr, 1},
      {"inside an allocated range", kBase + kPage, kPage, false, " at location: ", 1},
      {"past the window end", kBase + 9 * kPage, 2 * kPage, false, " at location: ", 1},
      {"below the window", kBase - kPage, kPage, false, " at location: ", 1},
      {"above the window", kBase + 10 * kPage, kPage, false, " at location: ", 1},
  };
  zel::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new manager for each row keeps the rows independent of one another and of their order.
    Manager manager("MemoryManager_1");
    ASSERT_EQ(manager.init(small_window(10)), ZT_SUCCESS);
    ASSERT_EQ(manager.allocate(2 * kPage), kBase);
    auto stats = manager.get_stats();
    const uint64_t allocated = stats->get_total_allocated_mem();
    // Drops what the setup logged, so a match below can only come from the placement request.
    log.clear();
    const auto result = manager.allocate_at(c.address, c.size);
    EXPECT_EQ(result.has_value(), c.served);
    if (c.served) {
      EXPECT_EQ(*result, c.address);
      // The exact sum holds because the sizes in the table are whole pages; any other size would
      // be counted rounded up.
      EXPECT_EQ(stats->get_total_allocated_mem(), allocated + c.size);
    } else {
      EXPECT_EQ(stats->get_total_allocated_mem(), allocated);
      EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    EXPECT_EQ(stats->get_free_block_count(), c.free_blocks_after);
    // Everything still merges back: nothing was lost by the split.
    if (result) {
      EXPECT_TRUE(manager.free(*result));
    }
    EXPECT_TRUE(manager.free(kBase));
    EXPECT_EQ(stats->get_free_block_count(), 1u);
    // Goes further than the block count: all ten pages can be served at kBase only if the one
    // remaining block spans the whole window.
    EXPECT_EQ(manager.allocate(10 * kPage), kBase);
  }
}

// The six pages are split 2, 1, 3 and the outer two ranges are freed. That leaves five free pages
// with the largest block holding three, so (5 - 3) / 5 gives 40 percent.
TEST(MemoryManager, FragmentationCountsFreeMemoryOutsideTheLargestBlock) {
  zel::testing::LogCapture log;
  Manager manager("MemoryManager_2");
  ASSERT_EQ(manager.init(small_window(6)), ZT_SUCCESS);
  const auto two = manager.allocate(2 * kPage);
  const auto one = manager.allocate(kPage);
  const auto three = manager.allocate(3 * kPage);
  ASSERT_TRUE(two && one && three);
  ASSERT_TRUE(manager.free(*two));
  ASSERT_TRUE(manager.free(*three));
  auto stats = manager.get_stats();
  EXPECT_EQ(stats->get_free_block_count(), 2u);
  EXPECT_EQ(stats->get_free_mem(), 5 * kPage);
  EXPECT_NEAR(stats->get_fragmentation(), 40.0f, 1e-3);

  log.clear();
  // Four pages are less than the five free ones but more than the largest block of three, so the
  // request fails through fragmentation alone and both messages are due.
  EXPECT_FALSE(manager.allocate(4 * kPage));
  EXPECT_TRUE(log.contains("failed to allocate requested memory size:  " + std::to_string(4 * kPage)));
  EXPECT_TRUE(log.contains("ep memory fragmentation detected, total free_mem:  " + std::to_string(5 * kPage)));

  // A request for all of the free memory is not a fragmentation problem.
  log.clear();
  EXPECT_FALSE(manager.allocate(5 * kPage));
  EXPECT_TRUE(log.contains("failed to allocate requested memory size: "));
  EXPECT_FALSE(log.contains("ep memory fragmentation detected"));
}

TEST(MemoryManager, RangesFreedInEveryOrderMergeBackIntoOneBlock) {
  // Four ranges of different lengths and a free tail above them.
  const std::vector<uint64_t> lengths{1, 2, 1, 3};
  std::vector<size_t> order(lengths.size());
  // The order has to start ascending: next_permutation returns false on wrapping back to that
  // order, so starting there runs through all 24 orders.
  std::iota(order.begin(), order.end(), 0);
  do {
    Manager manager("MemoryManager_3");
    ASSERT_EQ(manager.init(small_window(12)), ZT_SUCCESS);
    std::vector<uint64_t> starts;
    // The ranges start at pages 0, 1, 3 and 4, and pages 7-11 stay free as the tail. Seven of
    // twelve pages are used, so the optional is dereferenced without a check.
    for (uint64_t pages : lengths) starts.push_back(*manager.allocate(pages * kPage));
    auto stats = manager.get_stats();
    for (size_t index : order) ASSERT_TRUE(manager.free(starts[index]));
    EXPECT_EQ(stats->get_free_block_count(), 1u);
    EXPECT_EQ(stats->get_allocated_block_count(), 0u);
    EXPECT_EQ(stats->get_free_mem(), 12 * kPage);
    EXPECT_EQ(stats->get_fragmentation(), 0.0f);
    EXPECT_EQ(manager.allocate(12 * kPage), kBase);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(MemoryManager, SecondFreeOfAnAddressIsRefused) {
  zel::testing::LogCapture log;
  Manager manager("MemoryManager_4");
  ASSERT_EQ(manager.init(small_window(4)), ZT_SUCCESS);
  const auto start = manager.allocate(kPage);
  ASSERT_TRUE(start);
  EXPECT_TRUE(manager.free(*start));
  // Shows that the first free logged nothing of the kind, so the message found after the second
  // free belongs to that one.
  EXPECT_FALSE(log.contains("invalid address for free: "));
  EXPECT_FALSE(manager.free(*start));
  EXPECT_TRUE(log.contains("invalid address for free: "));
  // An address inside a range is no range start either.
  const auto two = manager.allocate(2 * kPage);
  EXPECT_FALSE(manager.free(*two + kPage));
  // The refused free must leave the two-page range allocated.
  EXPECT_EQ(manager.get_stats()->get_allocated_block_count(), 1u);
}

TEST(MemoryManager, SizesThatWouldWrapOrExceedTheWindowFail) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    uint64_t size;
  };
  // The second row is 2^64 - 4094 - 1, one byte above 2^64 - 4096, the highest multiple of the
  // page size. Rounding it up would give 2^64, which wraps to 0 in 64 bits and would look like a
  // tiny request.
  const Case cases[] = {
      {"largest size", kMax},
      {"rounds up past the top", kMax - kPage + 2},
      {"one page more than the window", (2035712u + 1) * kPage},
      {"one byte more than the window", 2035712u * kPage + 1},
      {"zero bytes", 0},
  };
  zel::testing::LogCapture log;
  Manager manager("MemoryManager_5");
  ASSERT_EQ(manager.init(MemoryManager{}), ZT_SUCCESS);
  auto stats = manager.get_stats();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    EXPECT_FALSE(manager.allocate(c.size));
    // The address is the start of the free block, so only the size can be the reason for the
    // refusal.
    EXPECT_FALSE(manager.allocate_at(0x8f000000u, c.size));
    EXPECT_TRUE(log.contains("failed to allocate requested memory size: "));
    // The reserved area is all that counts as allocated, so a refused size has left no trace in
    // the figures.
    EXPECT_EQ(stats->get_total_allocated_mem(), 0xf000000u);
    EXPECT_EQ(stats->get_allocated_block_count(), 0u);
  }
  // The window is still whole.
  EXPECT_EQ(manager.allocate(2035712u * kPage), 0x8f000000u);
}

TEST(MemoryManager, WindowsThatCannotBeManagedAreRefused) {
  struct Case {
    const char* what;
    MemoryManager config;
  };
  MemoryManager zero_page;
  zero_page.page_size = 0;
  MemoryManager over_reserved;
  // One page more than the default window size, so subtracting the reserved part from the total
  // would wrap.
  over_reserved.reserved_occupancy_size = over_reserved.mem_size + kPage;
  MemoryManager wrapping;
  // Leaves only kPage bytes below the highest address, far less than the default window size, so
  // start plus size passes the top.
  wrapping.start_addr = std::numeric_limits<uint64_t>::max() - kPage;
  const Case cases[] = {{"page size 0", zero_page}, {"reserved above the size", over_reserved},
                        {"window past the top of the address space", wrapping}};
  zel::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manager manager("MemoryManager_6");
    EXPECT_EQ(manager.init(c.config), ZT_PROXY_DEVICE_INIT_FAILURE);
    // After a refused init there are no statistics to hand out, and an allocation answers empty
    // instead of serving from a half-built window.
    EXPECT_FALSE(manager.get_stats());
    EXPECT_FALSE(manager.allocate(kPage));
  }
}

TEST(MemoryManager, AWindowRoundedUpToWholePagesReportsTheOverrun) {
  zel::testing::LogCapture log;
  MemoryManager config = small_window(2);
  // Two and a half pages are 10240 bytes, which the manager rounds up to three pages or 12288
  // bytes.
  config.mem_size += kPage / 2;
  Manager manager("MemoryManager_7");
  ASSERT_EQ(manager.init(config), ZT_SUCCESS);
  // Three pages are managed although only two and a half exist.
  EXPECT_EQ(manager.allocate(3 * kPage), kBase);
  EXPECT_TRUE(log.contains("memory accounting failure, total_allocated_mem: "));
  // With 12288 bytes allocated out of 10240, free memory has to read 0 and not the wrapped result
  // of the unsigned subtraction.
  EXPECT_EQ(manager.get_stats()->get_free_mem(), 0u);
}

// Four threads allocate and free on one manager at once. Even threads hold up to 1+2+3+4 = 10
// pages and odd ones up to 14, so at most 48 of the 256 pages are taken at a time, and every range
// is returned before the next round.
TEST(MemoryManager, ConcurrentAllocationsAndFreesKeepTheListsWhole) {
  Manager manager("MemoryManager_8");
  ASSERT_EQ(manager.init(small_window(256)), ZT_SUCCESS);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run; manager is shared
    // by reference and outlives them, as they are joined below.
    threads.emplace_back([&manager, t] {
      for (int round = 0; round < 200; ++round) {
        std::vector<uint64_t> held;
        for (uint64_t pages = 1; pages <= 4; ++pages)
          if (auto start = manager.allocate((pages + t % 2) * kPage)) held.push_back(*start);
        for (auto it = held.rbegin(); it != held.rend(); ++it) EXPECT_TRUE(manager.free(*it));
      }
    });
  }
  // The joins must come before the figures are read, since a thread still running would hold
  // ranges and split the free list.
  for (auto& thread : threads) thread.join();
  auto stats = manager.get_stats();
  EXPECT_EQ(stats->get_free_block_count(), 1u);
  EXPECT_EQ(stats->get_allocated_block_count(), 0u);
  EXPECT_EQ(manager.allocate(256 * kPage), kBase);
}

}  // namespace
