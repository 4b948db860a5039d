// The use count of a registered buffer, the life of its descriptor, and its
// reads and writes through a client file that may shrink at any time.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "ConnectedClientDoubles.hpp"
#include "common/zt_status_code.h"

namespace cctest {
namespace {

using transporter::UniqueFd;

TEST(ClientSHMBufferTest, CountsAndNeverGoesBelowZero) {
  // The count starts at 0, goes up to 2 and down to 1. Of the next two decrements the second finds
  // zero already and has to leave it there, since an unsigned count that went below would wrap to
  // its maximum.
  ClientSHMBuffer buffer(nullptr, UniqueFd(make_memfd(4096)), 0, 4096, 3);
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
  ClientSHMBuffer buffer(nullptr, UniqueFd(), 0, 0, 0);
  constexpr int kThreads = 8;
  constexpr int kEach = 1000;
  // 8 * 1000 / 2 = 4000 increments face 8000 decrements, so about half of the decrements meet a
  // count of zero while other threads are still at work. A check and a subtraction that were not
  // one atomic step could wrap the count here.
  for (int i = 0; i < kThreads * kEach / 2; ++i) buffer.increment_counter();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) buffer.decrement_counter();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(buffer.get_counter(), 0u);
}

TEST(ClientSHMBufferTest, LastReferenceClosesTheDescriptorAndLeavesTheTotal) {
  // The total is shared by the buffers of the whole process, so the test compares with the value
  // found at the start and not with a fixed number.
  const uint32_t before = ClientSHMBuffer::registered_in_total();
  const int fd = make_memfd(4096);
  auto buffer = std::make_shared<ClientSHMBuffer>(nullptr, UniqueFd(fd), 0, 4096, 1);
  EXPECT_EQ(ClientSHMBuffer::registered_in_total(), before + 1);
  EXPECT_TRUE(fd_open(fd));
  buffer.reset();
  // The raw number was kept although the buffer owns the descriptor. The check follows the reset
  // directly, because a descriptor opened in between could get the same number.
  EXPECT_FALSE(fd_open(fd));
  EXPECT_EQ(ClientSHMBuffer::registered_in_total(), before);
}

TEST(ClientSHMBufferTest, ReadsAndWritesTheRegionOfTheFile) {
  const int fd = make_memfd(3 * 4096);
  ClientSHMBuffer buffer(nullptr, UniqueFd(fd), 4096, 8192, 2);
  const char text[] = "through the descriptor";
  ASSERT_EQ(buffer.write(100, text, sizeof(text)), ZT_SUCCESS);
  char file_bytes[sizeof(text)] = {};
  // Offsets given to the buffer count from the start of its region: 100 in a region at 4096 is
  // byte 4196 of the file. Reading it through the plain descriptor proves the write reached the
  // file itself.
  ASSERT_EQ(::pread(fd, file_bytes, sizeof(file_bytes), 4096 + 100), static_cast<ssize_t>(sizeof(text)));
  EXPECT_STREQ(file_bytes, text);
  char back[sizeof(text)] = {};
  ASSERT_EQ(buffer.read(100, back, sizeof(back)), ZT_SUCCESS);
  EXPECT_STREQ(back, text);
}

// Ranges outside the region, and a file shrunk under the region: every case
// answers 250 and the file never grows back.
TEST(ClientSHMBufferTest, RangesTheFileNoLongerHoldsAnswer250) {
  struct Case {
    const char* what;
    off_t file_size;  // after registration
    // Relative to the region, which starts at byte 4096 of the file and is 8192 long.
    uint64_t at;
    uint64_t len;
  };
  // 8000 + 200 = 8200 passes the region's 8192. UINT64_MAX - 4 + 8 wraps to 3, which a plain sum
  // would accept. A file of 4146 bytes still holds 50 bytes of the region, too few for 100.
  const Case cases[] = {
      {"past the region", 3 * 4096, 8000, 200},
      {"offset wraps", 3 * 4096, UINT64_MAX - 4, 8},
      {"file shrunk to nothing", 0, 0, 16},
      {"file shrunk inside the range", 4096 + 50, 0, 100},
      {"file shrunk before the region", 1000, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = make_memfd(3 * 4096);
    ClientSHMBuffer buffer(nullptr, UniqueFd(fd), 4096, 8192, 2);
    // The file shrinks only after the buffer exists, so a size remembered from registration would
    // be out of date.
    ASSERT_EQ(::ftruncate(fd, c.file_size), 0);
    std::vector<uint8_t> bytes(static_cast<size_t>(std::min<uint64_t>(c.len, 4096)));
    EXPECT_EQ(buffer.read(c.at, bytes.data(), c.len), ZT_INFER_INVALID_SHM_BUFFERS);
    EXPECT_EQ(buffer.write(c.at, bytes.data(), c.len), ZT_INFER_INVALID_SHM_BUFFERS);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    // A write past the end would extend the file, so an unchanged size shows that the refused
    // write touched nothing.
    EXPECT_EQ(st.st_size, c.file_size);
  }
}

// A client that shrinks and regrows its file all the time while the daemon
// reads it: no read may fault; each one either completes or answers 250.
TEST(ClientSHMBufferTest, ReadsRacingAShrinkingFileNeverFault) {
  const int fd = make_memfd(16 * 4096);
  auto buffer = std::make_shared<ClientSHMBuffer>(nullptr, UniqueFd(fd), 0, 16 * 4096, 4);
  std::atomic<bool> stop{false};
  std::thread shrinker([&] {
    while (!stop.load()) {
      (void)::ftruncate(fd, 4096);
      (void)::ftruncate(fd, 16 * 4096);
    }
  });
  std::vector<uint8_t> into(16 * 4096);
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    // Each read asks for all 16 pages, so a file cut to one page at that moment cannot satisfy it.
    const uint32_t status = buffer->read(0, into.data(), into.size());
    ASSERT_TRUE(status == ZT_SUCCESS || status == ZT_INFER_INVALID_SHM_BUFFERS);
    refused += status != ZT_SUCCESS;
  }
  // The flag must be set before the join, or the shrinker would loop for ever. The join also ends
  // its use of the descriptor before the buffer closes it.
  stop = true;
  shrinker.join();
  std::printf("reads refused while the file was short: %d of 2000\n", refused);
}

}  // namespace
}  // namespace cctest
