/*
 * Checks the allocator that hands out page-sized blocks from one shared-memory file, and the life
 * of that file. The allocation tests follow addresses, offsets and the map of free blocks through
 * sequences of alloc and dealloc. The file tests check that creation refuses a name already in use
 * and that destruction removes only the file it created. A construction that fails leaves an
 * object with a null buffer, so callers must check get_buf().
 */
#include "utils/Shmbuf.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "FrameTestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using tvx::wox::modelrun::utils::Shmbuf;
using ::testing::HasSubstr;

constexpr int32_t kPage = 4096;
constexpr int32_t kMiB = 1048576;

class ShmbufTest : public ::testing::Test {
 protected:
  // The expected offsets assume pages of 4096 bytes. On a system with other pages each test stops
  // here instead of failing later on confusing numbers.
  void SetUp() override { ASSERT_EQ(::sysconf(_SC_PAGESIZE), kPage); }
  // The file is usually gone by now, so an error from the removal is of no interest.
  void TearDown() override {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const std::string path_ = frame_test::unique_shm_path("shmbuf");
};

TEST_F(ShmbufTest, BlocksArePageRoundedAndTakenFirstFit) {
  Shmbuf shm(path_, 1);
  ASSERT_NE(shm.get_buf(), nullptr);
  EXPECT_EQ(shm.get_size(), kMiB);
  void* a = shm.alloc(100);
  void* b = shm.alloc(100);
  EXPECT_EQ(shm.get_offset_of_ptr(a), 0);
  // 100 bytes take a whole page, so the second block starts at 4096 and not at 100.
  EXPECT_EQ(shm.get_offset_of_ptr(b), kPage);
  void* one = shm.alloc(1);
  void* page = shm.alloc(kPage);
  EXPECT_EQ(shm.get_alloc_size(one), kPage);
  EXPECT_EQ(shm.get_alloc_size(page), kPage);
  // One byte over a page costs a second one: 4097 becomes 8192.
  EXPECT_EQ(shm.get_alloc_size(shm.alloc(kPage + 1)), 2 * kPage);
  // A hole at the lowest offset is filled first.
  shm.dealloc(a);
  // Space is also free behind the last block, but the search starts at the lowest offset and
  // returns the old address of `a`.
  EXPECT_EQ(shm.alloc(kPage), a);
}

// 1048576 / 4096 = 256 blocks use up the area, so even a single byte more must fail.
TEST_F(ShmbufTest, OneMebibyteServes256PagesThenNull) {
  Shmbuf shm(path_, 1);
  for (int i = 0; i < 256; ++i) ASSERT_NE(shm.alloc(kPage), nullptr) << i;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(shm.alloc(1), nullptr);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "a full area is the caller's to report";
}

TEST_F(ShmbufTest, FreedNeighboursMerge) {
  Shmbuf shm(path_, 1);
  void* a = shm.alloc(kPage);
  void* b = shm.alloc(kPage);
  void* c = shm.alloc(kPage);
  const int32_t rest = kMiB - 3 * kPage;
  EXPECT_TRUE(shm.dealloc(b));
  // The map goes from offset to length. Both neighbours of `b` are still in use, so its page stays
  // a separate entry beside the tail.
  EXPECT_EQ(shm.free_blocks(), (std::map<int32_t, int32_t>{{kPage, kPage}, {3 * kPage, rest}}));
  EXPECT_TRUE(shm.dealloc(a));  // with the following block
  EXPECT_EQ(shm.free_blocks(), (std::map<int32_t, int32_t>{{0, 2 * kPage}, {3 * kPage, rest}}));
  EXPECT_TRUE(shm.dealloc(c));  // with both neighbours
  EXPECT_EQ(shm.free_blocks(), (std::map<int32_t, int32_t>{{0, kMiB}}));

  // Freed in another order, from the end back: merges with the preceding block only.
  void* x = shm.alloc(kPage);
  void* y = shm.alloc(2 * kPage);
  void* z = shm.alloc(kPage);
  shm.dealloc(x);
  shm.dealloc(z);
  // `x` is at 0, `y` at 4096 with two pages and `z` at 12288. Freeing `z` joins it to the free
  // tail, and `y` then closes the gap between the two entries.
  EXPECT_EQ(shm.free_blocks(), (std::map<int32_t, int32_t>{{0, kPage}, {3 * kPage, kMiB - 3 * kPage}}));
  shm.dealloc(y);
  EXPECT_EQ(shm.free_blocks(), (std::map<int32_t, int32_t>{{0, kMiB}}));
  EXPECT_EQ(shm.allocation_count(), 0u);
}

TEST_F(ShmbufTest, UnknownAddressesChangeNothing) {
  Shmbuf shm(path_, 1);
  void* a = shm.alloc(2 * kPage);
  // Blocks are found by their start address only, so an address 16 bytes further in counts as
  // unknown.
  char* inside = static_cast<char*>(a) + 16;

  ::testing::internal::CaptureStderr();
  // Lookups of an unknown address log it and return kNotAllocated, whereas dealloc below throws.
  // Callers have to handle the two differently.
  EXPECT_EQ(shm.get_offset_of_ptr(inside), Shmbuf::kNotAllocated);
  EXPECT_EQ(shm.get_alloc_size(inside), Shmbuf::kNotAllocated);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("key:"));
  EXPECT_THAT(err, HasSubstr("unable to find addr in alloc_map="));

  EXPECT_TRUE(shm.dealloc(a));
  EXPECT_THROW(shm.dealloc(a), std::out_of_range) << "a double free";
  EXPECT_THROW(shm.dealloc(inside), std::out_of_range);
  // The failed calls must not alter the free list; a second entry for the same block would let it
  // be handed out twice.
  EXPECT_EQ(shm.free_blocks(), (std::map<int32_t, int32_t>{{0, kMiB}}));

  for (int32_t size : {0, -1, INT32_MIN}) EXPECT_EQ(shm.alloc(size), nullptr) << size;
  EXPECT_EQ(shm.free_blocks(), (std::map<int32_t, int32_t>{{0, kMiB}}));
  EXPECT_EQ(shm.allocation_count(), 0u);
}

TEST_F(ShmbufTest, NewFileIsPrivateAndRemovedAtTheEnd) {
  {
    Shmbuf shm(path_, 2);
    ASSERT_NE(shm.get_buf(), nullptr);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits: only the owner may read and
    // write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 2 * kMiB);
    EXPECT_EQ(::fstat(shm.get_fd(), &st), 0);
    // Writes reach the file: the proxy reads them through the descriptor.
    static_cast<char*>(shm.get_buf())[5] = 'x';
    char c = 0;
    EXPECT_EQ(::pread(shm.get_fd(), &c, 1, 5), 1);
    EXPECT_EQ(c, 'x');
  }
  EXPECT_FALSE(fs::exists(path_));
}

// Whatever has the name is someone's: it is neither sized, nor given mode
// 0600, nor written, nor deleted at the end.
TEST_F(ShmbufTest, ANameThatIsTakenIsRefusedAndLeftAlone) {
  // The links and copies below are made from this file, so any change made through the taken name
  // would show in it.
  const std::string target = frame_test::unique_shm_path("target");
  const struct {
    const char* what;
    std::function<void()> prepare;
    const char* error;
  } cases[] = {
      {"file of this user", [&] { fs::copy_file(target, path_); }, "already exists"},
      {"hard link", [&] { fs::create_hard_link(target, path_); }, "already exists"},
      {"symbolic link", [&] { fs::create_symlink(target, path_); }, "already exists"},
      {"dangling symbolic link", [&] { fs::create_symlink(target + ".gone", path_); }, "already exists"},
      {"another user's file",
       [&] {
         fs::copy_file(target, path_);
         ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0) << "needs to run as root";
       },
       "already exists"},
      {"directory", [&] { fs::create_directory(path_); }, "already exists"},
  };
  for (const auto& c : cases) {
    // Changing the owner needs root, so this case is skipped for other users.
    if (::geteuid() != 0 && std::string(c.what) == "another user's file") continue;
    // Written anew in each round, before prepare() copies or links it. Its permissions differ from
    // 0600, so a change of mode through a link would be noticed.
    std::ofstream(target) << "keep this";
    fs::permissions(target, fs::perms::owner_all | fs::perms::group_read);
    c.prepare();
    ::testing::internal::CaptureStderr();
    {
      // The inner scope ends the object before the checks, so they also cover what its destructor
      // does to the name.
      Shmbuf shm(path_, 1);
      EXPECT_EQ(shm.get_buf(), nullptr) << c.what;
      EXPECT_EQ(shm.alloc(kPage), nullptr) << c.what;
    }
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                HasSubstr("shared memory file= " + path_ + "  " + c.error))
        << c.what;
    // symlink_status looks at the link itself. A plain exists() would follow the dangling link and
    // report it as missing.
    EXPECT_TRUE(fs::exists(fs::symlink_status(path_))) << c.what << ": not deleted";
    EXPECT_EQ(frame_test::read_file(target), "keep this") << c.what;
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::mask, fs::perms::owner_all | fs::perms::group_read)
        << c.what;
    fs::remove(path_);
    fs::remove(target);
  }
}

// The name now belongs to a different file, so the destructor must not delete by name alone.
TEST_F(ShmbufTest, ReplacedFileIsNotDeleted) {
  {
    Shmbuf shm(path_, 1);
    ASSERT_NE(shm.get_buf(), nullptr);
    fs::remove(path_);
    std::ofstream(path_) << "someone else's";
  }
  EXPECT_EQ(frame_test::read_file(path_), "someone else's");
}

// 2048 MiB is 2147483648 bytes, one more than INT32_MAX, and 4096 MiB would wrap to 0 in 32 bits.
// The refusal must leave no file behind.
TEST_F(ShmbufTest, SizesThatDoNotFit32BitsAreRefused) {
  for (int32_t mib : {2048, 4096, INT32_MAX, 0, -1}) {
    ::testing::internal::CaptureStderr();
    {
      Shmbuf shm(path_, mib);
      EXPECT_EQ(shm.get_buf(), nullptr) << mib;
    }
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("shm size out of range")) << mib;
    EXPECT_FALSE(fs::exists(path_)) << mib;
  }
  // The largest allowed size must still fit when multiplied out to bytes as a 32-bit number.
  Shmbuf largest(path_, Shmbuf::kMaxSizeMib);
  EXPECT_EQ(largest.get_size(), Shmbuf::kMaxSizeMib * kMiB);
}

// The child may write files of up to 1 MiB but asks for 4. With SIGXFSZ ignored, ftruncate returns
// an error, and the object must end up without a buffer and refuse allocations.
TEST_F(ShmbufTest, FailedLengthChangeLeavesNoMapping) {
  // A file-size limit makes ftruncate fail; without the check the mapping
  // would raise SIGBUS on first touch.
  EXPECT_EXIT(
      {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = kMiB;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Shmbuf shm(path_, 4);
        std::_Exit(shm.get_buf() == nullptr && shm.alloc(kPage) == nullptr ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), HasSubstr("Unable to ftruncate fd="));
}

// The default constructor opens an existing device and creates nothing, so its destructor has
// nothing to remove.
TEST_F(ShmbufTest, PlaceholderNamesDevNullAndDeletesNothing) {
  {
    Shmbuf placeholder;
    EXPECT_EQ(placeholder.get_file_name(), "/dev/null");
    EXPECT_EQ(placeholder.get_size(), 1);
    EXPECT_GE(placeholder.get_fd(), 0);
    placeholder.set_buf_id(9);
    EXPECT_EQ(placeholder.get_buf_id(), 9);
  }
  // Run as root, a deletion by name would succeed, so the device is checked after the object is
  // gone.
  EXPECT_TRUE(fs::exists("/dev/null"));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

}  // namespace
