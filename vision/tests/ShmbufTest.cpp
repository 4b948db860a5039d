// The shared-memory buffer on real files: creation 0600 through its own
// descriptor, refusals that leave the path untouched, removal at the end, and
// the lookup of handed-out blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Shmbuf.hpp"
#include "TempDir.hpp"

namespace {

using tvx::wox::vision::Shmbuf;
namespace fs = std::filesystem;

TEST(Shmbuf, MapsAFile0600AndRemovesItAtTheEnd) {
  zel::testing::TempDir dir;
  const auto path = dir / "region.shm";
  {
    Shmbuf buffer(path.string(), 2);
    ASSERT_NE(buffer.base(), nullptr) << buffer.error();
    EXPECT_EQ(buffer.size(), 2u << 20);
    EXPECT_GE(buffer.fd(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 2u << 20);
    // The mapping is the file's: what is written shows through the descriptor.
    std::memcpy(static_cast<char*>(buffer.base()) + 4096, "zel", 3);
    char back[3] = {};
    ASSERT_EQ(::pread(buffer.fd(), back, 3, 4096), 3);
    EXPECT_EQ(std::string(back, 3), "zel");
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(Shmbuf, ExistingFileOfThisUserIsTakenOverAs0600) {
  zel::testing::TempDir dir;
  const auto path = dir / "region.shm";
  std::ofstream(path) << "old";
  fs::permissions(path, fs::perms(0644));
  {
    Shmbuf buffer(path.string(), 1);
    ASSERT_NE(buffer.base(), nullptr) << buffer.error();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms(0600));
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(Shmbuf, FailedSetUpsMapNothingAndLeaveNothingBehind) {
  zel::testing::TempDir dir;
  struct Case {
    const char* what;
    fs::path path;
    uint32_t size_mib;
  } cases[] = {
      {"missing directory", dir / "no" / "such" / "region.shm", 1},
      {"0 MiB", dir / "zero.shm", 0},
      {"2048 MiB", dir / "big.shm", 2048},
      {"4096 MiB, 0 in 32 bits", dir / "wrap.shm", 4096},
  };
  for (const auto& c : cases) {
    Shmbuf buffer(c.path.string(), c.size_mib);
    EXPECT_EQ(buffer.base(), nullptr) << c.what;
    EXPECT_FALSE(buffer.error().empty()) << c.what;
    EXPECT_FALSE(fs::exists(c.path)) << c.what;
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Shmbuf, SymbolicLinksAndOtherUsersFilesAreRefusedAndStayUntouched) {
  zel::testing::TempDir dir;
  const auto target = dir / "target";
  std::ofstream(target) << "keep";
  fs::permissions(target, fs::perms(0644));
  const auto link = dir / "link.shm";
  fs::create_symlink(target, link);
  {
    Shmbuf buffer(link.string(), 1);
    EXPECT_EQ(buffer.base(), nullptr);
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::file_size(target), 4u);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));

  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to be made";
  const auto foreign = dir / "foreign.shm";
  std::ofstream(foreign) << "theirs";
  fs::permissions(foreign, fs::perms(0644));
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  {
    Shmbuf buffer(foreign.string(), 1);
    EXPECT_EQ(buffer.base(), nullptr);
  }
  struct stat st {};
  ASSERT_EQ(::stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 6);
}

TEST(Shmbuf, ReplacedPathIsNotRemoved) {
  zel::testing::TempDir dir;
  const auto path = dir / "region.shm";
  {
    Shmbuf buffer(path.string(), 1);
    ASSERT_NE(buffer.base(), nullptr);
    fs::remove(path);
    std::ofstream(path) << "someone else's";
  }
  EXPECT_TRUE(fs::exists(path));
}

TEST(Shmbuf, OffsetsOnlyForTheStartOfEnteredBlocks) {
  zel::testing::TempDir dir;
  Shmbuf buffer((dir / "region.shm").string(), 1);
  ASSERT_NE(buffer.base(), nullptr);
  char* base = static_cast<char*>(buffer.base());
  buffer.add_block(base, 100);
  buffer.add_block(base + 100, 50);
  EXPECT_EQ(buffer.get_offset_of_ptr(base + 100), 100u);
  EXPECT_EQ(buffer.get_offset_of_ptr(base), 0u);
  // Never entered, and inside a block: 0.
  EXPECT_EQ(buffer.get_offset_of_ptr(base + 4096), 0u);
  EXPECT_EQ(buffer.get_offset_of_ptr(base + 120), 0u);
  EXPECT_FALSE(buffer.find_block(base + 120).has_value());
  const auto block = buffer.find_block(base + 100);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->offset, 100u);
  EXPECT_EQ(block->size, 50u);
}

}  // namespace
