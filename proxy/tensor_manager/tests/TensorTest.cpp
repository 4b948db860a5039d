// Tensors hold whole pages of the device window until their last reference
// goes; buffer sets count their leases so that stale hand-backs are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>

#include "LogCapture.hpp"
#include "concurrent/Queue.hpp"
#include "memory_manager/MemoryManager.hpp"
#include "tensor_manager/IOSBuffer.hpp"
#include "tensor_manager/Tensor.hpp"

namespace {

using tvx::wox::proxy::memory_manager::MemoryManager;
using tvx::wox::proxy::tensor_manager::IOSBuffer;
using tvx::wox::proxy::tensor_manager::Tensor;
using HandBack = IOSBuffer::HandBack;

constexpr uint64_t kPage = 4096;
constexpr uint64_t kBase = 0x40000000;

// Nothing is reserved, so the first free address is kBase and all pages can be allocated; the
// tests rely on both for their exact addresses and totals.
std::shared_ptr<MemoryManager> window(uint64_t pages) {
  tvx::wox::conf_mgmnt::proxy::MemoryManager config;
  config.mem_size = pages * kPage;
  config.start_addr = kBase;
  config.reserved_occupancy_size = 0;
  auto manager = std::make_shared<MemoryManager>("MemoryManager_0");
  manager->init(config);
  return manager;
}

TEST(Tensor, ASizeOfZeroHoldsOnePage) {
  auto memory = window(4);
  auto tensor = std::make_shared<Tensor>(memory, 0, 0, 4);
  ASSERT_TRUE(tensor->get_address_ptr());
  EXPECT_EQ(tensor->get_address() % kPage, 0u);
  EXPECT_EQ(tensor->get_size(), 0u);
  EXPECT_EQ(memory->get_stats()->get_total_allocated_mem(), kPage);
  // Dropping the last reference is what frees the page; no explicit deallocate is needed.
  tensor.reset();
  EXPECT_EQ(memory->get_stats()->get_total_allocated_mem(), 0u);
}

TEST(Tensor, PaddingAndPlacementShapeTheRange) {
  auto memory = window(8);
  // 1 byte plus 4096 of padding is 4097 bytes, which rounds up to two pages. get_size still
  // reports the 1 byte asked for, not the range held.
  Tensor padded(memory, 1, kPage, 4);
  EXPECT_EQ(padded.get_address(), kBase);
  EXPECT_EQ(padded.get_size(), 1u);
  EXPECT_EQ(memory->get_stats()->get_total_allocated_mem(), 2 * kPage);
  Tensor placed(memory, kPage, 0, 4, kBase + 5 * kPage);
  EXPECT_EQ(placed.get_address(), kBase + 5 * kPage);
  EXPECT_NE(padded.get_id(), placed.get_id());
  // Ids count up across tensors, whatever their address or the way they were placed.
  EXPECT_EQ(placed.get_id(), padded.get_id() + 1);
}

TEST(Tensor, AFailedAllocationHoldsNothingAndFreesNothing) {
  zel::testing::LogCapture log;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t padding;
  };
  // In a window of two pages the first two cases ask for three. The third would wrap to 89 if size
  // and padding were added unchecked, and the fourth would wrap to a tiny value when rounded up to
  // a page.
  const Case cases[] = {
      {"larger than the window", 3 * kPage, 0},
      {"padding past the window", kPage, 2 * kPage},
      {"padding that would wrap", kMax - 10, 100},
      {"a size that would wrap when rounded", kMax, 0},
  };
  auto memory = window(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    {
      // The inner scope runs the destructor before the log is checked: a tensor without an address
      // must not try to free one.
      Tensor tensor(memory, c.size, c.padding, 4);
      EXPECT_FALSE(tensor.get_address_ptr());
      EXPECT_EQ(tensor.get_address(), 0u);
      EXPECT_EQ(memory->get_stats()->get_allocated_block_count(), 0u);
    }
    EXPECT_FALSE(log.contains("invalid address for free: "));
    EXPECT_EQ(memory->get_stats()->get_total_allocated_mem(), 0u);
  }
  // The window is intact.
  Tensor whole(memory, 2 * kPage, 0, 4);
  EXPECT_EQ(whole.get_address(), kBase);
}

TEST(Tensor, DeallocateTwiceFreesOnce) {
  zel::testing::LogCapture log;
  auto memory = window(4);
  Tensor tensor(memory, 100, 0, 4);
  // A second block in the window shows that the repeated call frees nothing else: the count goes
  // from 2 to 1 and stays there.
  Tensor neighbour(memory, 100, 0, 4);
  EXPECT_EQ(tensor.deallocate(), 1);
  EXPECT_FALSE(tensor.get_address_ptr());
  EXPECT_EQ(tensor.get_size(), 0u);
  EXPECT_EQ(memory->get_stats()->get_allocated_block_count(), 1u);
  // The second call never reaches the memory manager.
  EXPECT_EQ(tensor.deallocate(), 1);
  EXPECT_FALSE(log.contains("invalid address for free: "));
  EXPECT_EQ(memory->get_stats()->get_allocated_block_count(), 1u);
}

TEST(Tensor, MarkIsOneWay) {
  auto memory = window(1);
  Tensor tensor(memory, 1, 0, 4);
  EXPECT_FALSE(tensor.is_marked());
  tensor.mark();
  EXPECT_TRUE(tensor.is_marked());
  EXPECT_EQ(tensor.get_name(), "");
  EXPECT_EQ(tensor.get_tag(), "");
}

using SetQueue = tvx::wox::concurrent::Queue<std::shared_ptr<IOSBuffer>>;

TEST(IOSBuffer, EachLeaseRaisesTheGenerationAndOnlyItsOwnHandBackQueuesTheSet) {
  auto memory = window(4);
  // The set starts at generation 1 and marked as returned, as if it had just come back, which is
  // why it can be leased without a hand-back first.
  auto set = std::make_shared<IOSBuffer>("ios_buffer_0_7", std::make_shared<Tensor>(memory, 1, 0, 4),
                                         std::make_shared<Tensor>(memory, 1, 0, 4),
                                         std::make_shared<Tensor>(memory, 1, 0, 4), 2);
  SetQueue queue("sets");
  EXPECT_EQ(set->get_generation(), 1u);
  EXPECT_TRUE(set->returned.load());
  EXPECT_EQ(set->get_index(), 2);

  // The set is passed its own shared_ptr because the envelope and the queue share ownership of it.
  auto first = set->lease(set);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 2u);
  EXPECT_EQ(set->get_generation(), 2u);
  EXPECT_FALSE(set->returned.load());
  EXPECT_EQ(set->hand_back(set, first->generation, queue), HandBack::kQueued);
  EXPECT_EQ(queue.size(), 1u);
  // The same envelope again.
  EXPECT_EQ(set->hand_back(set, first->generation, queue), HandBack::kAlreadyReturned);
  EXPECT_EQ(queue.size(), 1u);

  // The lease is taken straight from the set and not through the queue, so the entry from the
  // first hand-back stays and the size remains 1 below.
  auto second = set->lease(set);
  EXPECT_EQ(second->generation, 3u);
  // The older envelope cannot take the set away from its new holder.
  EXPECT_EQ(set->hand_back(set, first->generation, queue), HandBack::kStale);
  EXPECT_FALSE(set->returned.load());
  EXPECT_EQ(queue.size(), 1u);

  // Superseded while out: marked returned, never queued, never leased again.
  set->expired.store(true);
  EXPECT_EQ(set->hand_back(set, second->generation, queue), HandBack::kExpired);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_FALSE(set->lease(set));
}

TEST(IOSBuffer, ReleaseDropsTheTensorsOnlyWhenAllThreeAreHeld) {
  auto memory = window(8);
  IOSBuffer partial("ios_buffers_1", std::make_shared<Tensor>(memory, 1, 0, 4),
                    std::make_shared<Tensor>(memory, 1, 0, 4), nullptr, 0);
  // Without a scratch tensor the call does nothing, and input and output keep their blocks.
  partial.release_tensors();
  EXPECT_TRUE(partial.get_input_tensor());
  EXPECT_TRUE(partial.get_output_tensor());
  EXPECT_EQ(memory->get_stats()->get_allocated_block_count(), 2u);

  IOSBuffer input_only("ios_buffers_2", std::make_shared<Tensor>(memory, 1, 0, 4), nullptr, nullptr, 1);
  auto scratch = std::make_shared<Tensor>(memory, 1, 0, 4);
  {
    IOSBuffer whole("ios_buffers_3", std::make_shared<Tensor>(memory, 1, 0, 4),
                    std::make_shared<Tensor>(memory, 1, 0, 4), scratch, 2);
    // Two from `partial`, one from `input_only`, the separate scratch tensor, and the input and
    // output of `whole`: 2 + 1 + 1 + 2 = 6.
    EXPECT_EQ(memory->get_stats()->get_allocated_block_count(), 6u);
    whole.release_tensors();
    EXPECT_FALSE(whole.get_input_tensor());
    EXPECT_FALSE(whole.get_scratch_tensor());
  }
  // The scratch tensor lives on with its other holder.
  EXPECT_TRUE(scratch->get_address_ptr());
}

}  // namespace
