// The common pool: one set of buffer sets for every CNN model of a device,
// rebuilt when a maximum size changes, with superseded sets retired as they
// come back.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "TensorDoubles.hpp"

namespace {

using tvx::wox::conf_mgmnt::proxy::COMMON_BUFFER_POOL;
using tvx::wox::conf_mgmnt::proxy::TensorManager;
using tvx::wox::proxy::tensor_manager::IOSBufferEnvelope;
using tvx::wox::proxy::tensor_manager::ITensor;
using zel::testing::make_device;
using zel::testing::SizedModel;
using zel::testing::TestDevice;

using Envelope = std::shared_ptr<IOSBufferEnvelope>;

// One try makes an expected failure quick, while the large default lets threads wait for a set.
// The pause of 0 keeps the empty tries short.
TensorManager pool_config(uint64_t slots = 3, uint64_t tries = 3066000) {
  TensorManager config;
  config.allocation_strategy = COMMON_BUFFER_POOL;
  config.preallocated_slots = slots;
  config.max_trail_count = tries;
  config.thread_sleep_time = 0;
  return config;
}

// Leases every queued set of a pool whose sets are all queued.
std::vector<Envelope> lease_all(TestDevice& device, const std::shared_ptr<SizedModel>& model, size_t count) {
  std::vector<Envelope> leases;
  for (size_t i = 0; i < count; ++i) {
    auto lease = device.manager->get_ios_buffer(model);
    // A failed lease ends the loop, so a result shorter than `count` shows that sets were missing.
    if (!lease) break;
    leases.push_back(*lease);
  }
  return leases;
}

// The leases stay in the caller's vector after the hand-back and keep their sets alive until it is
// cleared.
void hand_back(TestDevice& device, const std::shared_ptr<SizedModel>& model, const std::vector<Envelope>& leases) {
  for (const auto& lease : leases) device.manager->return_ios_buffer(model, lease);
}

// The name `ios_buffers_12` gives 12; stoull throws if no digits follow the prefix, which fails
// the test.
uint64_t name_number(const Envelope& lease) {
  return std::stoull(lease->ios_buffer->get_name().substr(std::string("ios_buffers_").size()));
}

// Walks one pool through two admissions, a repeated admission and both releases, checking after
// each step that the tensors follow the largest sizes among the served models.
TEST(CommonPoolTensorManager, AdmissionsGrowThePoolAndReleasesShrinkIt) {
  zel::testing::LogCapture log;
  auto device = make_device(pool_config());
  auto first = std::make_shared<SizedModel>(1, 1000, 500, 0);
  auto second = std::make_shared<SizedModel>(2, 2000, 300, 0);
  auto& stats = *device.stats;

  ASSERT_TRUE(device.manager->allocate_ios_buffers(first));
  EXPECT_EQ(stats.get_models_with_ios_buffers(), 1u);
  EXPECT_EQ(stats.get_input_tensor_size(), 1000u);
  EXPECT_EQ(stats.get_output_tensor_size(), 500u);
  EXPECT_EQ(stats.get_scratch_tensor_size(), 0u);
  // Three inputs and three outputs; a scratch size of 0 takes no tensor in the common pool.
  EXPECT_EQ(device.allocated_blocks(), 6u);
  auto leases = lease_all(device, first, 3);
  ASSERT_EQ(leases.size(), 3u);
  std::vector<std::shared_ptr<ITensor>> outputs;
  for (size_t i = 0; i < 3; ++i) {
    const auto& set = leases[i]->ios_buffer;
    // Sets come out in the order they were made, so names and indexes both rise by one.
    EXPECT_EQ(name_number(leases[i]), name_number(leases[0]) + i);
    EXPECT_EQ(set->get_index(), static_cast<int>(i));
    EXPECT_EQ(set->get_input_tensor()->get_size(), 1000u);
    EXPECT_EQ(set->get_output_tensor()->get_size(), 500u);
    EXPECT_FALSE(set->get_scratch_tensor());
    // Kept to prove later that the rebuilt sets hold the very same output objects.
    outputs.push_back(set->get_output_tensor());
  }
  const uint64_t previous_name = name_number(leases[2]);
  hand_back(device, first, leases);
  // Dropped so that the old inputs are not kept alive when the block count is checked after the
  // rebuild.
  leases.clear();
  // The common pool offers no list per model, even for a served one.
  EXPECT_EQ(device.manager->get_list_of_ios_buffer(first), nullptr);

  // A larger input rebuilds the sets around new inputs and the kept outputs.
  ASSERT_TRUE(device.manager->allocate_ios_buffers(second));
  EXPECT_EQ(stats.get_models_with_ios_buffers(), 2u);
  EXPECT_EQ(stats.get_input_tensor_size(), 2000u);
  // The larger of 500 and 300, so the outputs need no rebuild.
  EXPECT_EQ(stats.get_output_tensor_size(), 500u);
  EXPECT_EQ(device.allocated_blocks(), 6u);
  leases = lease_all(device, second, 3);
  ASSERT_EQ(leases.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // New sets carry new names: after numbers 0 to 2, for example, come 3 to 5.
    EXPECT_EQ(name_number(leases[i]), previous_name + 1 + i);
    EXPECT_EQ(leases[i]->ios_buffer->get_input_tensor()->get_size(), 2000u);
    EXPECT_EQ(leases[i]->ios_buffer->get_output_tensor(), outputs[i]);
  }
  // The superseded sets were swept from the queue, not met by the leases.
  EXPECT_FALSE(log.contains("Encountered an expired ios buffer"));
  hand_back(device, second, leases);

  // Admitting a served model again changes nothing.
  const uint64_t before = name_number(leases[2]);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(first));
  EXPECT_EQ(stats.get_models_with_ios_buffers(), 2u);
  // Counted per call: the repeated admission is the third, though only two models are served.
  EXPECT_EQ(stats.get_allocate_ios_buffers_count(), 3u);
  leases = lease_all(device, first, 3);
  // `before` is the name of the last of three sets, so the first is two lower; finding the same
  // number shows that the sets were not rebuilt.
  EXPECT_EQ(name_number(leases[0]), before - 2);
  hand_back(device, first, leases);

  // Releasing the model that set the input maximum shrinks the inputs back.
  ASSERT_TRUE(device.manager->deallocate_ios_buffers(second));
  EXPECT_EQ(stats.get_models_with_ios_buffers(), 1u);
  EXPECT_EQ(stats.get_input_tensor_size(), 1000u);
  EXPECT_EQ(stats.get_output_tensor_size(), 500u);
  leases = lease_all(device, first, 3);
  ASSERT_EQ(leases.size(), 3u);
  EXPECT_EQ(leases[0]->ios_buffer->get_input_tensor()->get_size(), 1000u);
  hand_back(device, first, leases);
  leases.clear();

  // The last release leaves no sets and no tensors.
  ASSERT_TRUE(device.manager->deallocate_ios_buffers(first));
  EXPECT_EQ(stats.get_models_with_ios_buffers(), 0u);
  EXPECT_EQ(stats.get_input_tensor_size(), 0u);
  EXPECT_EQ(stats.get_output_tensor_size(), 0u);
  EXPECT_EQ(stats.get_deallocate_ios_buffers_count(), 2u);
  // The test's own references go first, since they could still hold the three output ranges.
  outputs.clear();
  EXPECT_EQ(device.allocated_blocks(), 0u);

  log.clear();
  // Releasing a model that is not served is logged but still succeeds, and the count does not drop
  // below 0.
  EXPECT_TRUE(device.manager->deallocate_ios_buffers(first));
  EXPECT_TRUE(log.contains("model is not found:  Model_1"));
  EXPECT_EQ(stats.get_models_with_ios_buffers(), 0u);
}

TEST(CommonPoolTensorManager, AnEmptyPoolFailsItsLeasesAndALaterAdmissionStartsAfresh) {
  zel::testing::LogCapture log;
  auto device = make_device(pool_config(3, 1));
  auto first = std::make_shared<SizedModel>(1, 1000, 500, 0);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(first));
  ASSERT_TRUE(device.manager->deallocate_ios_buffers(first));
  EXPECT_FALSE(device.manager->get_ios_buffer(first));
  EXPECT_TRUE(log.contains("get_ios_buffer: failed to  get the IOS Buffer:  Model_1"));

  auto other = std::make_shared<SizedModel>(9, 100, 200, 300);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(other));
  // Sizes of the new model alone: the 1000 and 500 from before the pool emptied must not linger.
  EXPECT_EQ(device.stats->get_input_tensor_size(), 100u);
  EXPECT_EQ(device.stats->get_output_tensor_size(), 200u);
  EXPECT_EQ(device.stats->get_scratch_tensor_size(), 300u);
  auto leases = lease_all(device, other, 3);
  ASSERT_EQ(leases.size(), 3u);
  EXPECT_EQ(leases[0]->ios_buffer->get_input_tensor()->get_size(), 100u);
  // One scratch tensor serves all sets.
  EXPECT_EQ(leases[0]->ios_buffer->get_scratch_tensor(), leases[2]->ios_buffer->get_scratch_tensor());
  // Three inputs, three outputs and the one shared scratch tensor.
  EXPECT_EQ(device.allocated_blocks(), 7u);
}

TEST(CommonPoolTensorManager, ANewSetWaitsWhileTheSetItSupersededIsOut) {
  zel::testing::LogCapture log;
  auto device = make_device(pool_config(1, 1));
  auto first = std::make_shared<SizedModel>(1, 1000, 500, 0);
  auto second = std::make_shared<SizedModel>(2, 2000, 300, 0);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(first));
  // With one slot this takes the only set, so the next admission rebuilds the pool around a set in
  // use.
  auto out = *device.manager->get_ios_buffer(first);

  // The new set shares the old output tensor, which is still in use.
  ASSERT_TRUE(device.manager->allocate_ios_buffers(second));
  EXPECT_TRUE(out->ios_buffer->expired.load());
  // Leasing now would let two inferences write the same output tensor.
  EXPECT_FALSE(device.manager->get_ios_buffer(second));

  // Once it is back the new set is leased, with the carried-over output.
  const auto carried = out->ios_buffer->get_output_tensor();
  device.manager->return_ios_buffer(first, out);
  auto lease = device.manager->get_ios_buffer(second);
  ASSERT_TRUE(lease);
  EXPECT_EQ((*lease)->ios_buffer->get_output_tensor(), carried);
  EXPECT_EQ((*lease)->ios_buffer->get_input_tensor()->get_size(), 2000u);

  // A second hand-back of the superseded lease changes nothing.
  log.clear();
  // `out` is the test's own reference, so the set can still be handed back although the pool has
  // retired it.
  device.manager->return_ios_buffer(first, out);
  EXPECT_TRUE(log.contains("return_ios_buffer ios_buffer is already returned "));
  EXPECT_FALSE((*lease)->ios_buffer->expired.load());
}

TEST(CommonPoolTensorManager, ASupersededSetDroppedWithoutAHandBackFreesItsSlot) {
  zel::testing::LogCapture log;
  auto device = make_device(pool_config(1, 2));
  auto first = std::make_shared<SizedModel>(1, 1000, 500, 0);
  auto second = std::make_shared<SizedModel>(2, 2000, 300, 0);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(first));
  auto out = *device.manager->get_ios_buffer(first);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(second));
  // The holder lets go without handing back: nothing uses the old tensors now.
  out.reset();
  EXPECT_TRUE(device.manager->get_ios_buffer(second));
}

// A set is lent again under a new generation, so an envelope from an earlier lease can be told
// from the current one.
TEST(CommonPoolTensorManager, StaleAndDoubledHandBacksAreRefused) {
  zel::testing::LogCapture log;
  auto device = make_device(pool_config(1, 1));
  auto model = std::make_shared<SizedModel>(1, 1000, 500, 0);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(model));

  auto first = *device.manager->get_ios_buffer(model);
  device.manager->return_ios_buffer(model, first);
  log.clear();
  device.manager->return_ios_buffer(model, first);
  EXPECT_TRUE(log.contains("return_ios_buffer ios_buffer is already returned "));

  auto second = *device.manager->get_ios_buffer(model);
  log.clear();
  // The same set is now out under `second`; accepting the old envelope would queue it while it is
  // still in use.
  device.manager->return_ios_buffer(model, first);
  EXPECT_TRUE(log.contains("return_ios_buffer ios_buffer is currupted "));
  // The set stays with its holder: nothing is queued.
  EXPECT_FALSE(device.manager->get_ios_buffer(model));
  device.manager->return_ios_buffer(model, second);
  device.manager->return_ios_buffer(model, nullptr);
  // Two hand-backs of `first` before the second lease, one after it, then `second` and the null
  // one: refused and null calls count as well.
  EXPECT_EQ(device.stats->get_return_ios_buffer_count(), 5u);
  // Two successful leases and the failed one.
  EXPECT_EQ(device.stats->get_get_ios_buffer_count(), 3u);
  EXPECT_TRUE(device.manager->get_ios_buffer(model));
}

TEST(CommonPoolTensorManager, NoTriesFailAtOnce) {
  zel::testing::LogCapture log;
  auto device = make_device(pool_config(3, 0));
  auto model = std::make_shared<SizedModel>(1, 1000, 500, 0);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(model));
  // Three sets are queued, yet a limit of 0 leaves no try to take one; the call is counted all the
  // same.
  EXPECT_FALSE(device.manager->get_ios_buffer(model));
  EXPECT_EQ(device.stats->get_get_ios_buffer_count(), 1u);
}

TEST(CommonPoolTensorManager, LlmModelsNeverTouchThePool) {
  auto device = make_device(pool_config());
  // Types 2, 3 and 4 are treated as LLM; both calls succeed without changing these counters or
  // taking a block.
  for (uint32_t type : {2u, 3u, 4u}) {
    auto model = std::make_shared<SizedModel>(5, 64, 64, 64, type);
    EXPECT_TRUE(device.manager->allocate_ios_buffers(model));
    EXPECT_TRUE(device.manager->deallocate_ios_buffers(model));
  }
  EXPECT_EQ(device.stats->get_allocate_ios_buffers_count(), 0u);
  EXPECT_EQ(device.stats->get_deallocate_ios_buffers_count(), 0u);
  EXPECT_EQ(device.stats->get_models_with_ios_buffers(), 0u);
  EXPECT_EQ(device.allocated_blocks(), 0u);
}

TEST(CommonPoolTensorManager, AFailedAdmissionLeavesThePoolAsItWas) {
  zel::testing::LogCapture log;
  // Room for the first model's six tensors and three pages more.
  auto device = make_device(pool_config(), 9);
  auto first = std::make_shared<SizedModel>(1, 1000, 500, 0);
  auto greedy = std::make_shared<SizedModel>(2, 2000, 5000, 0);
  ASSERT_TRUE(device.manager->allocate_ios_buffers(first));

  // The inputs fit, the two-page outputs do not: the new inputs are given back.
  EXPECT_FALSE(device.manager->allocate_ios_buffers(greedy));
  EXPECT_TRUE(log.contains("Failed to create output tensors no_of_slots:  3  size:  5000"));
  EXPECT_EQ(device.stats->get_models_with_ios_buffers(), 1u);
  EXPECT_EQ(device.stats->get_input_tensor_size(), 1000u);
  EXPECT_EQ(device.stats->get_output_tensor_size(), 500u);
  EXPECT_EQ(device.allocated_blocks(), 6u);
  // The greedy model is not served: its release is the not-found case.
  log.clear();
  EXPECT_TRUE(device.manager->deallocate_ios_buffers(greedy));
  EXPECT_TRUE(log.contains("model is not found: "));
  EXPECT_EQ(device.stats->get_models_with_ios_buffers(), 1u);
}

// Inferences on several threads while models come and go: no two leases may
// ever hold the same tensor, and everything goes back to the memory manager.
TEST(TensorManagers, ConcurrentLeasesNeverShareATensor) {
  // Both strategies must keep the same promise, so the body runs once for each with a device of
  // its own.
  for (auto strategy : {tvx::wox::conf_mgmnt::proxy::PER_MODEL_BUFFER, COMMON_BUFFER_POOL}) {
    SCOPED_TRACE(strategy);
    TensorManager config = pool_config();
    config.allocation_strategy = strategy;
    auto device = make_device(config);
    auto steady = std::make_shared<SizedModel>(1, 1000, 500, 100);
    // Its 3000 input and 5000 scratch exceed the steady model's, so in the common pool each
    // admission and release changes the maximums and rebuilds the sets.
    auto coming = std::make_shared<SizedModel>(2, 3000, 200, 5000);
    ASSERT_TRUE(device.manager->allocate_ios_buffers(steady));

    std::mutex in_use_mutex;
    std::set<ITensor*> in_use;
    std::atomic<int> shared{0};
    std::atomic<bool> done{false};
    auto take = [&](const Envelope& lease, bool add) {
      std::lock_guard<std::mutex> lock(in_use_mutex);
      // The per-model sets share their scratch tensor by design.
      for (const auto& tensor : {lease->ios_buffer->get_input_tensor(), lease->ios_buffer->get_output_tensor()}) {
        if (!tensor) continue;
        // A failed insert means another lease has this tensor at the moment. It is only counted
        // here and checked after the joins.
        if (add && !in_use.insert(tensor.get()).second) ++shared;
        if (!add) in_use.erase(tensor.get());
      }
    };
    std::vector<std::thread> inferences;
    // Four threads compete for three sets, so a lease can also run into an empty queue.
    for (int t = 0; t < 4; ++t) {
      inferences.emplace_back([&] {
        for (int i = 0; i < 300; ++i) {
          auto lease = device.manager->get_ios_buffer(steady);
          // In a lambda this assertion ends only the thread's own function, not the test.
          ASSERT_TRUE(lease);
          take(*lease, true);
          // Gives other threads a chance to run while the tensors are marked as in use.
          std::this_thread::yield();
          // Must come before the hand-back: afterwards another thread may lease the set and insert
          // the same tensors, which would be counted as sharing.
          take(*lease, false);
          device.manager->return_ios_buffer(steady, *lease);
        }
      });
    }
    std::thread loads([&] {
      // At most 40 rounds, fewer once the inferences are finished.
      for (int i = 0; i < 40 && !done; ++i) {
        EXPECT_TRUE(device.manager->allocate_ios_buffers(coming));
        EXPECT_TRUE(device.manager->deallocate_ios_buffers(coming));
      }
    });
    for (auto& thread : inferences) thread.join();
    done = true;
    loads.join();
    EXPECT_EQ(shared.load(), 0);
    // All threads have ended and their leases are back, so this release must leave no block
    // allocated.
    EXPECT_TRUE(device.manager->deallocate_ios_buffers(steady));
    EXPECT_EQ(device.allocated_blocks(), 0u);
  }
}

}  // namespace
