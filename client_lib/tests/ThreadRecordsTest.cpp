#include "transporter/ThreadRecords.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using tvx::wox::client_lib::transporter::ThreadRecords;
// A size nothing else in the process keeps records of.
using Records = ThreadRecords<96>;

TEST(ThreadRecords, RecordsGivenBackAreTakenAgainUpToTheBound) {
  // More than are kept: whatever was kept is taken too.
  const size_t given = Records::kMaxKept + 5;
  std::vector<void*> taken;
  for (size_t i = 0; i < given; ++i) taken.push_back(Records::take());
  ASSERT_EQ(Records::kept(), 0u);
  for (void* record : taken) Records::give_back(record);
  // Past the bound they went back to the heap.
  EXPECT_EQ(Records::kept(), Records::kMaxKept);

  const std::set<void*> kept(taken.begin(), taken.begin() + Records::kMaxKept);
  std::vector<void*> again;
  for (size_t i = 0; i < Records::kMaxKept; ++i) again.push_back(Records::take());
  EXPECT_EQ(Records::kept(), 0u);
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()), kept);
  for (void* record : again) Records::give_back(record);
}

TEST(ThreadRecords, EachThreadKeepsWhatItLetGoOf) {
  const uint32_t here = Records::kept();
  std::vector<void*> taken;
  for (int i = 0; i < 3; ++i) taken.push_back(Records::take());
  uint32_t there = 0;
  // Its records are freed when it ends (a leak otherwise, for the leak check).
  std::thread([&] {
    for (void* record : taken) Records::give_back(record);
    there = Records::kept();
  }).join();
  EXPECT_EQ(there, 3u);
  EXPECT_EQ(Records::kept(), here >= 3 ? here - 3 : 0u);
}

struct Counted {
  explicit Counted(int& ends) : ends_(ends) {}
  ~Counted() { ++ends_; }
  int& ends_;
  char filler[40] = {};
};

TEST(ThreadRecords, ASharedObjectEndsAndItsRecordIsKept) {
  int ends = 0;
  // Room for one more is kept.
  void* room = Records::take();
  auto object = std::allocate_shared<Counted>(Records::Allocator<Counted>(), ends);
  const void* address = object.get();
  const uint32_t before = Records::kept();
  object.reset();
  EXPECT_EQ(ends, 1);
  EXPECT_EQ(Records::kept(), before + 1);
  // The same record serves the next one.
  auto next = std::allocate_shared<Counted>(Records::Allocator<Counted>(), ends);
  EXPECT_EQ(next.get(), address);
  EXPECT_EQ(Records::kept(), before);
  next.reset();
  Records::give_back(room);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(ThreadRecords, AKeptRecordIsNotToBeTouchedButForItsLink) {
  auto* record = static_cast<char*>(Records::take());
  Records::give_back(record);
  EXPECT_FALSE(__asan_address_is_poisoned(record));
  EXPECT_TRUE(__asan_address_is_poisoned(record + sizeof(void*)));
  EXPECT_TRUE(__asan_address_is_poisoned(record + Records::kRecordSize - 1));
  EXPECT_EQ(Records::take(), record);
  EXPECT_EQ(__asan_region_is_poisoned(record, Records::kRecordSize), nullptr);
  Records::give_back(record);
}
#endif

}  // namespace
