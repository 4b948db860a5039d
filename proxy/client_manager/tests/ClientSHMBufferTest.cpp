// The use count of a registered buffer and the life of its mapping.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ConnectedClientDoubles.hpp"

namespace cctest {
namespace {

std::shared_ptr<utils::MemoryMappedFile> map_memfd(size_t size) {
  const int fd = make_memfd(size);
  auto mapping = utils::MemoryMappedFile::map_with_fd(fd, static_cast<int64_t>(size), utils::MemoryMappedFile::READ_WRITE,
                                                      utils::MemoryMappedFile::SHARED, 0, 1);
  ::close(fd);
  return mapping;
}

TEST(ClientSHMBufferTest, CountsAndNeverGoesBelowZero) {
  auto mapping = map_memfd(4096);
  ASSERT_TRUE(mapping);
  ClientSHMBuffer buffer(nullptr, mapping->data(), 4096, 0, true, mapping, 3);
  EXPECT_EQ(buffer.get_counter(), 0u);
  buffer.increment_counter();
  buffer.increment_counter();
  buffer.decrement_counter();
  EXPECT_EQ(buffer.get_counter(), 1u);
  buffer.decrement_counter();
  buffer.decrement_counter();
  EXPECT_EQ(buffer.get_counter(), 0u);
  EXPECT_EQ(buffer.get_buf_id(), 3u);
  EXPECT_EQ(buffer.get_mapped_size(), 4096u);
}

TEST(ClientSHMBufferTest, ConcurrentDecrementsStopAtZero) {
  ClientSHMBuffer buffer(nullptr, nullptr, 0, 0, true, nullptr, 0);
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  for (int i = 0; i < kThreads * kEach / 2; ++i) buffer.increment_counter();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) buffer.decrement_counter();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(buffer.get_counter(), 0u);
}

TEST(ClientSHMBufferTest, LastReferenceUnmaps) {
  auto mapping = map_memfd(4096);
  ASSERT_TRUE(mapping);
  uint8_t* address = mapping->data();
  std::weak_ptr<utils::MemoryMappedFile> weak = mapping;
  auto buffer = std::make_shared<ClientSHMBuffer>(nullptr, address, 4096, 0, true, std::move(mapping), 1);
  EXPECT_FALSE(weak.expired());
  buffer.reset();
  EXPECT_TRUE(weak.expired());
  // The page is no longer mapped.
  unsigned char vec = 0;
  EXPECT_EQ(::mincore(address, 4096, &vec), -1);
}

}  // namespace
}  // namespace cctest
