/*
 * Exercises the concurrent Map through its public calls: plain access with its progress counter,
 * in-place updates, lookups that return copies, and waits that another thread ends. The progress
 * number serves as a probe for which calls count as work. In the waiting test, futures carry the
 * result back and are collected before the map goes out of scope.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "concurrent/Map.hpp"

using namespace std::chrono_literals;
using tvx::wox::concurrent::Map;

namespace {

template <typename M>
uint64_t progress_of(const M& map) {
  bool flag = true;
  return map.get_progress(flag);
}

// Three inserts and two calls of at give a progress of 5, and two erases raise it to 7, whether or
// not the key was there. size, contains and keys leave it alone.
TEST(MapTest, InsertAtEraseAndTheirProgress) {
  Map<uint32_t, std::string> map;
  EXPECT_EQ(map.get_name(), "");
  EXPECT_EQ(map.get_pid(), -1);
  EXPECT_TRUE(map.is_done());
  EXPECT_FALSE(map.debug_justify());

  map.insert(1, "one");
  map.insert(2, "two");
  map.insert(1, "uno");  // replaces, keeps the size
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at(1), "uno");
  EXPECT_EQ(map.at(3), std::nullopt);  // absent, still counted
  EXPECT_EQ(progress_of(map), 5u);

  map.erase(3);  // absent, still counted
  map.erase(2);
  EXPECT_EQ(progress_of(map), 7u);
  EXPECT_FALSE(map.contains(2));
  EXPECT_TRUE(map.contains(1));
  EXPECT_EQ(map.keys(), std::vector<uint32_t>{1});
  EXPECT_EQ(progress_of(map), 7u);  // read-only queries do not count
}

TEST(MapTest, UpdateRunsUnderTheLockOnAValueInitialisedEntry) {
  Map<uint32_t, std::shared_ptr<int>> map;
  // update creates the absent key before it runs the callable, so the callable sees a null
  // pointer, and its result is passed back. The entry stays, but the progress does not move.
  const bool was_null = map.update(9, [](std::shared_ptr<int>& value) { return value == nullptr; });
  EXPECT_TRUE(was_null);
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(progress_of(map), 0u);

  map.update(9, [](std::shared_ptr<int>& value) { value = std::make_shared<int>(5); });
  // The result is a copy even when the callable answers a reference.
  std::shared_ptr<int> copy = map.update(9, [](std::shared_ptr<int>& value) -> std::shared_ptr<int>& { return value; });
  // Drops the map's own reference; a use count of 1 afterwards shows that copy was a separate
  // owner.
  map.erase(9);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(*copy, 5);
  EXPECT_EQ(copy.use_count(), 1);
}

TEST(MapTest, LookupsCopyOutAndExtractTakesTheValue) {
  Map<std::string, int> map("map_models");
  EXPECT_EQ(map.get_name(), "map_models");
  map.insert("a", 1);
  map.insert("b", 2);
  map.insert("c", 3);
  // The predicate sees just the value, while the result holds key and value.
  auto found = map.find_if([](int v) { return v == 2; });
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->first, "b");
  EXPECT_EQ(map.find_if([](int v) { return v > 10; }), std::nullopt);
  auto values = map.values();
  // Sorted first, so that the check does not rest on the map's own order.
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<int>{1, 2, 3}));
  int sum = 0;
  map.for_each([&](const std::string&, int v) { sum += v; });
  EXPECT_EQ(sum, 6);
  EXPECT_EQ(map.extract("a"), 1);
  EXPECT_EQ(map.extract("a"), std::nullopt);
  EXPECT_EQ(map.size(), 2u);
}

TEST(MapTest, WaitersWakeOnInsertAndErase) {
  Map<int, int> map;
  EXPECT_FALSE(map.wait_for_key(1, 20ms));

  auto appeared = std::async(std::launch::async, [&] { return map.wait_for_key(1, 2s); });
  // Gives the waiter time to block, so that the insert has to wake it. Should the insert win the
  // race, the key is already present and the answer is the same.
  std::this_thread::sleep_for(20ms);
  map.insert(1, 10);
  EXPECT_TRUE(appeared.get());

  auto gone = std::async(std::launch::async, [&] { return map.wait_for_erase(1, 2s); });
  std::this_thread::sleep_for(20ms);
  map.erase(1);
  EXPECT_TRUE(gone.get());

  auto filled = std::async(std::launch::async, [&] {
    return map.wait_for(2s, [](const auto& items) { return items.size() == 3; });
  });
  // The map is empty at this point, so keys 0, 1 and 2 bring it to the size of 3 that the
  // predicate waits for.
  for (int i = 0; i < 3; ++i) map.insert(i, i);
  EXPECT_TRUE(filled.get());
  // A key that was never there counts as erased, even with no time to wait.
  EXPECT_TRUE(map.wait_for_erase(42, 0ms));
}

}  // namespace
