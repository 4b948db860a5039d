// The device set that model flows change while inference flows read it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "ProxyModelStubs.hpp"
#include "model_map/DeviceSet.hpp"

namespace {

using tvx::wox::proxy::model_map::DeviceSet;

TEST(DeviceSet, SnapshotStaysAsItWasTaken) {
  auto d0 = std::make_shared<zel::testing::StubDevice>(0);
  auto d1 = std::make_shared<zel::testing::StubDevice>(1);
  DeviceSet set{d0};
  const auto before = set.snapshot();
  EXPECT_TRUE(set.insert(d1));
  EXPECT_FALSE(set.insert(d1));
  EXPECT_EQ(before.size(), 1u);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.erase(d0));
  EXPECT_FALSE(set.erase(d0));
  EXPECT_EQ(before.count(d0), 1u);
  EXPECT_EQ(set.count(d0), 0u);
  EXPECT_TRUE(set.contains(d1));

  DeviceSet copy = set;
  set.erase(d1);
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(copy.size(), 1u);
}

// A reader picks devices from the set while a model flow adds and removes
// others; unguarded this iterates freed tree nodes (the sanitizer build
// catches that). D0 stays in the set throughout.
TEST(DeviceSet, ReadersIterateWhileAnotherThreadChangesTheSet) {
  auto set = std::make_shared<DeviceSet>();
  auto d0 = std::make_shared<zel::testing::StubDevice>(0);
  set->insert(d0);
  std::vector<std::shared_ptr<tvx::wox::proxy::device_manager::IDevice>> others;
  for (uint64_t id = 1; id <= 16; ++id) others.push_back(std::make_shared<zel::testing::StubDevice>(id));

  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int round = 0; round < 500; ++round) {
      for (const auto& device : others) set->insert(device);
      for (const auto& device : others) set->erase(device);
    }
    stop = true;
  });
  uint64_t passes = 0;
  while (!stop.load() || passes == 0) {
    bool saw_d0 = false;
    uint64_t ids = 0;
    for (const auto& device : set->snapshot()) {
      ids += device->get_id();
      saw_d0 = saw_d0 || device == d0;
    }
    ASSERT_TRUE(saw_d0);
    ASSERT_LE(ids, 16u * 17u / 2u);
    ++passes;
  }
  changer.join();
  EXPECT_EQ(set->size(), 1u);
}

}  // namespace
