// The per-model strategy: each CNN model owns its buffer sets, leased from
// its own queue, and loses them when it is released.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "TensorDoubles.hpp"
#include "tensor_manager/CommonIOSBufferTensorManager.hpp"
#include "tensor_manager/PerModelIOSBufferTensorManager.hpp"

namespace {

using tvx::wox::conf_mgmnt::proxy::TensorManager;
using tvx::wox::proxy::tensor_manager::CommonIOSBufferTensorManager;
using tvx::wox::proxy::tensor_manager::IOSBufferEnvelope;
using tvx::wox::proxy::tensor_manager::PerModelIOSBufferTensorManager;
using zel::testing::make_device;
using zel::testing::SizedModel;

using Envelope = std::shared_ptr<IOSBufferEnvelope>;

// A lease that must come from a queued set, or the hand-backs it needs.
TensorManager quick_giving_up() {
  TensorManager config;
  // One try with a sleep time of zero makes a lease on an empty queue give up promptly, so a test
  // can check that nothing is queued without a long wait.
  config.max_trail_count = 1;
  config.thread_sleep_time = 0;
  return config;
}

// Model sizes 1000, 500 and 3000 differ so that a mix-up of input, output and scratch would show
// in the size checks.
TEST(PerModelTensorManager, DefaultSettingsGiveThreeSetsSharingOneScratchTensor) {
  auto device = make_device(TensorManager{});
  std::shared_ptr<SizedModel> model = std::make_shared<SizedModel>(0xdeadbeef, 1000, 500, 3000);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(model));

  auto list = device.manager->get_list_of_ios_buffer(model);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  std::set<uint64_t> addresses;
  for (int index = 0; index < 3; ++index) {
    auto& set = (*list)[index];
    // The number in the name is the model's crc in decimal: 0xdeadbeef is 3735928559. The three
    // sets carry the same name, so the index is what tells them apart.
    EXPECT_EQ(set->get_name(), "ios_buffer_0_3735928559");
    EXPECT_EQ(set->get_index(), index);
    EXPECT_EQ(set->get_input_tensor()->get_size(), 1000u);
    EXPECT_EQ(set->get_output_tensor()->get_size(), 500u);
    EXPECT_EQ(set->get_scratch_tensor(), (*list)[0]->get_scratch_tensor());
    addresses.insert(set->get_input_tensor()->get_address());
    addresses.insert(set->get_output_tensor()->get_address());
  }
  // Three inputs and three outputs must give six different addresses; a tensor shared between two
  // sets would shrink the set of addresses. With the one scratch tensor that makes the seven
  // blocks checked next.
  EXPECT_EQ(addresses.size(), 6u);
  EXPECT_EQ(device.allocated_blocks(), 7u);
  // This strategy keeps no statistics.
  EXPECT_EQ(device.stats->get_allocate_ios_buffers_count(), 0u);
  EXPECT_EQ(device.stats->get_allocate_tensor_count(), 0u);

  // Leases come in slot order.
  auto lease = device.manager->get_ios_buffer(model);
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)->ios_buffer, (*list)[0]);
  // A set starts at generation 1 and a lease raises it before the envelope is filled, so the first
  // envelope carries 2.
  EXPECT_EQ((*lease)->generation, 2u);
}

TEST(PerModelTensorManager, SizesOfZeroStillHoldAPageEach) {
  auto device = make_device(TensorManager{});
  auto model = std::make_shared<SizedModel>(1, 0, 0, 0);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(model));
  auto list = device.manager->get_list_of_ios_buffer(model);
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)[2]->get_scratch_tensor());
  // The seven tensors (three inputs, three outputs, one scratch) add 7 * 4096 = 28672 bytes,
  // because a size of zero still takes a page. The 0xf000000 is counted in this window besides the
  // model's tensors.
  EXPECT_EQ(device.memory->get_stats()->get_total_allocated_mem(), 0xf000000u + 7 * 4096u);
}

TEST(PerModelTensorManager, TheFourthLeaseWaitsForAHandBack) {
  auto device = make_device(TensorManager{});
  auto model = std::make_shared<SizedModel>(2, 64, 64, 64);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(model));
  std::vector<Envelope> leases;
  // Takes the three default sets out of the queue, so a further lease has nothing to find until
  // one is handed back.
  for (int i = 0; i < 3; ++i) {
    auto lease = device.manager->get_ios_buffer(model);
    ASSERT_TRUE(lease);
    leases.push_back(*lease);
  }
  std::optional<Envelope> fourth;
  // The thread may ask before or after the hand-back below; both orders must end with the same
  // set, so the test needs no sleep. `fourth` is written without a lock and may be read only after
  // the join.
  std::thread waiter([&] { fourth = device.manager->get_ios_buffer(model); });
  device.manager->return_ios_buffer(model, leases[1]);
  waiter.join();
  ASSERT_TRUE(fourth && *fourth);
  // It got exactly the set that came back, leased a second time.
  EXPECT_EQ((*fourth)->ios_buffer, leases[1]->ios_buffer);
  // Generation 1 at creation, 2 for the first lease, 3 for this one.
  EXPECT_EQ((*fourth)->generation, 3u);
}

TEST(PerModelTensorManager, ALeaseForAModelNeverAdmittedFailsAtOnce) {
  zel::testing::LogCapture log;
  // With the default tries a wait would last weeks; the test would time out.
  auto device = make_device(TensorManager{});
  auto admitted = std::make_shared<SizedModel>(3, 64, 64, 64);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(admitted));
  // Same crc and same sizes as the admitted model but another object: the lease must fail although
  // a lookup by crc would have found a queue.
  auto stranger = std::make_shared<SizedModel>(3, 64, 64, 64);
  EXPECT_FALSE(device.manager->get_ios_buffer(stranger));
  EXPECT_TRUE(log.contains("get_ios_buffer: ios buffers are not created for this model or model is unloaded: "));
  EXPECT_FALSE(device.manager->get_list_of_ios_buffer(stranger));
}

TEST(PerModelTensorManager, ReleaseFreesQueuedSetsAndLeasedOnesWhenTheirEnvelopesGo) {
  zel::testing::LogCapture log;
  auto device = make_device(TensorManager{});
  auto model = std::make_shared<SizedModel>(4, 64, 64, 64);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(model));
  auto lease = device.manager->get_ios_buffer(model);
  ASSERT_TRUE(lease);
  // Moves the test's hold on the envelope into one variable. Were `lease` left filled, the later
  // kept.reset() would not end the envelope and its three blocks would stay allocated.
  auto kept = *lease;
  lease.reset();

  EXPECT_TRUE(device.manager->deallocate_ios_buffers(model));
  // Seven blocks were held before the release. The two queued sets give back two each, 7 - 4 = 3;
  // the scratch tensor stays because the leased set shares it.
  EXPECT_FALSE(device.manager->get_list_of_ios_buffer(model));
  // The leased set still holds its input, output and the shared scratch.
  EXPECT_EQ(device.allocated_blocks(), 3u);
  EXPECT_FALSE(device.manager->get_ios_buffer(model));

  // Its hand-back finds no queue; it goes with its envelope.
  device.manager->return_ios_buffer(model, kept);
  kept.reset();
  EXPECT_EQ(device.allocated_blocks(), 0u);

  log.clear();
  // Releasing a model that is no longer known counts as success and leaves just a log line, so a
  // caller may release twice.
  EXPECT_TRUE(device.manager->deallocate_ios_buffers(model));
  EXPECT_TRUE(log.contains("model is not found model:  4"));
}

TEST(PerModelTensorManager, LlmModelsGetNoSets) {
  zel::testing::LogCapture log;
  auto device = make_device(TensorManager{});
  // For these types both admission and release report success without doing anything, so a caller
  // needs no special case for them; a lease list is still absent.
  for (uint32_t type : {2u, 3u, 4u}) {
    SCOPED_TRACE(type);
    log.clear();
    auto model = std::make_shared<SizedModel>(5, 64, 64, 64, type);
    EXPECT_TRUE(device.manager->allocate_ios_buffers(model));
    EXPECT_TRUE(log.contains("llm model doesnot require ios buffer allocation"));
    EXPECT_EQ(device.allocated_blocks(), 0u);
    EXPECT_FALSE(device.manager->get_list_of_ios_buffer(model));
    EXPECT_TRUE(device.manager->deallocate_ios_buffers(model));
    EXPECT_TRUE(log.contains("llm model doesnot have ios buffer deallocation"));
    // The log is cleared at the top of the loop, so this covers both calls: release must stop at
    // the model type before it looks the model up.
    EXPECT_FALSE(log.contains("model is not found"));
  }
}

// Admission is all or nothing. Three sets need 3 + 2 + 2 = 7 pages, and each case stops short at
// another point: 2 pages hold slot 0's input and output, 4 hold slot 0 and one tensor of slot 1, 6
// lack the very last tensor.
TEST(PerModelTensorManager, ShortMemoryGivesTheModelNoSetsAndKeepsNoTensor) {
  struct Case {
    const char* what;
    uint64_t pages;
    bool whole_line;  // "Failed to create ios buffers" follows the tensor failure
  };
  // One page per tensor: slot 0 needs three, every further slot two.
  const Case cases[] = {{"slot 0 short of its scratch tensor", 2, false},
                        {"slot 1 short of its output tensor", 4, true},
                        {"the last slot short", 6, true}};
  zel::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log.clear();
    // A new device per case, so that pages held by an earlier case cannot change where this one
    // runs out.
    auto device = make_device(TensorManager{}, c.pages);
    auto model = std::make_shared<SizedModel>(6, 64, 64, 64);
    EXPECT_FALSE(device.manager->allocate_ios_buffers(model));
    EXPECT_TRUE(log.contains("Failed to allocate memory for a tensor of size:  64"));
    // Comparing with the flag checks both directions: the line must appear when a later slot fails
    // and must be absent when slot 0 fails.
    EXPECT_EQ(log.contains("Failed to create ios buffers for model: Model_6"), c.whole_line);
    EXPECT_EQ(device.allocated_blocks(), 0u);
    EXPECT_FALSE(device.manager->get_list_of_ios_buffer(model));
    EXPECT_FALSE(device.manager->get_ios_buffer(model));
  }
}

TEST(PerModelTensorManager, StaleAndDoubledHandBacksNeverQueueASetTwice) {
  zel::testing::LogCapture log;
  TensorManager config = quick_giving_up();
  // With a single slot the second lease has to return the same set, which is what makes the first
  // envelope stale.
  config.preallocated_slots = 1;
  auto device = make_device(config);
  auto model = std::make_shared<SizedModel>(7, 64, 64, 64);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(model));

  auto first = *device.manager->get_ios_buffer(model);
  device.manager->return_ios_buffer(model, first);
  auto second = *device.manager->get_ios_buffer(model);
  ASSERT_EQ(second->ios_buffer, first->ios_buffer);

  log.clear();
  // The set is out under generation 3 while this envelope still says 2. Accepting it would queue a
  // set that `second` is using, and two holders would then write to the same tensors.
  device.manager->return_ios_buffer(model, first);
  EXPECT_TRUE(log.contains("return_ios_buffer: ios_buffer is currupted and discarded:  Model_7 ios_buffer_0_7 2"));
  device.manager->return_ios_buffer(model, second);
  log.clear();
  // The generation matches this time, 3 and 3, but the set is already back in the queue, so it is
  // refused for a different reason and with a different message.
  device.manager->return_ios_buffer(model, second);
  EXPECT_TRUE(log.contains("return_ios_buffer ios_buffer is already returned  Model_7 ios_buffer_0_7 3"));

  // Exactly one set is queued: one lease, then none.
  auto third = device.manager->get_ios_buffer(model);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->generation, 4u);
  // Had a refused hand-back queued the set again, this lease would succeed.
  EXPECT_FALSE(device.manager->get_ios_buffer(model));
  EXPECT_TRUE(log.contains("get_ios_buffer: failed to get the ios buffer for model_id:  7"));
}

TEST(PerModelTensorManager, NoTriesFailAtOnce) {
  zel::testing::LogCapture log;
  TensorManager config;
  // Three sets are queued, yet the lease fails: with zero tries the queue is not asked at all.
  config.max_trail_count = 0;
  auto device = make_device(config);
  auto model = std::make_shared<SizedModel>(8, 64, 64, 64);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(model));
  EXPECT_FALSE(device.manager->get_ios_buffer(model));
}

TEST(TensorManagerFactory, TheStrategyPicksTheManager) {
  TensorManager common;
  common.allocation_strategy = tvx::wox::conf_mgmnt::proxy::COMMON_BUFFER_POOL;
  auto pool = make_device(common);
  EXPECT_TRUE(std::dynamic_pointer_cast<CommonIOSBufferTensorManager>(pool.manager));
  EXPECT_EQ(pool.manager->get_name(), "TensorManager_0");
  EXPECT_EQ(pool.manager->get_stats(), pool.stats);

  // Default settings choose the per-model strategy, which the tests above depend on when they pass
  // an empty configuration.
  auto per_model = make_device(TensorManager{});
  EXPECT_TRUE(std::dynamic_pointer_cast<PerModelIOSBufferTensorManager>(per_model.manager));
  EXPECT_EQ(per_model.manager->get_stats(), per_model.stats);
}

// 10000 bytes round up to three pages, 0x8f000000 to 0x8f003000, which leaves 0x90000000 free for
// the placed tensor. A second request for that address fails because the range is held, and it
// must not fall back to another place.
TEST(PerModelTensorManager, SingleTensorsForModelSections) {
  auto device = make_device(TensorManager{});
  auto tensor = device.manager->allocate_tensor(10000);
  ASSERT_TRUE(tensor);
  EXPECT_EQ((*tensor)->get_address(), 0x8f000000u);
  auto placed = device.manager->allocate_tensor_at_address(4096, 0x90000000u);
  ASSERT_TRUE(placed);
  EXPECT_EQ((*placed)->get_address(), 0x90000000u);
  zel::testing::LogCapture log;
  EXPECT_FALSE(device.manager->allocate_tensor_at_address(4096, 0x90000000u));
  EXPECT_TRUE(log.contains("Failed to allocate memory for a tensor of size:  4096 at location=0x90000000"));
  EXPECT_EQ(device.manager->deallocate_tensor(*tensor), 1);
  // A null tensor is answered with 0 rather than 1, and the one block left below is the placed
  // tensor.
  EXPECT_EQ(device.manager->deallocate_tensor(nullptr), 0);
  EXPECT_EQ(device.allocated_blocks(), 1u);
}

}  // namespace

namespace {

// Sizes come from model files: none of them may wrap into a short range.
TEST(TensorManagers, SizesThatCannotBeServedFailTheAdmission) {
  // Unchecked, adding the padding of 4096 to the largest size would wrap to 4095, and to kMax -
  // 100 it would wrap to 3995. Both would fit in one page and be admitted with far too little
  // memory.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* what;
    uint64_t ip;
    uint64_t op;
    uint64_t scratch;
  };
  const Case cases[] = {{"input of the largest size", kMax, 64, 64},
                        {"output that rounds past the top", 64, kMax - 100, 64},
                        {"scratch larger than the window", 64, 64, 0x200000000ULL}};
  zel::testing::LogCapture log;
  for (auto strategy :
       {tvx::wox::conf_mgmnt::proxy::PER_MODEL_BUFFER, tvx::wox::conf_mgmnt::proxy::COMMON_BUFFER_POOL}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      TensorManager config;
      config.allocation_strategy = strategy;
      config.padding_size = 4096;
      auto device = make_device(config);
      auto model = std::make_shared<SizedModel>(10, c.ip, c.op, c.scratch);
      log.clear();
      EXPECT_FALSE(device.manager->allocate_ios_buffers(model));
      EXPECT_TRUE(log.contains("Failed to allocate memory for a tensor of size: "));
      // Tensors taken before the failing one must have been given back too, under either strategy.
      EXPECT_EQ(device.allocated_blocks(), 0u);
    }
  }
}

}  // namespace
