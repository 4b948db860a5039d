// The shared-memory buffer on real files: a new file 0600 through its own
// descriptor, refusals of names that exist that leave them untouched, removal
// of the name early or at the end, and the lookup of handed-out blocks.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "Shmbuf.hpp"
#include "ChildProcess.hpp"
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

// Whatever holds the name, it is refused before anything is changed: the
// bytes, mode, owner and link count stay, also after the object is gone.
TEST(Shmbuf, NamesThatExistAreRefusedUntouched) {
  zel::testing::TempDir dir;
  const auto file = dir / "file.shm";
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms(0644));
  const auto hard = dir / "hard.shm";
  fs::create_hard_link(file, hard);
  const auto dangling = dir / "dangling.shm";
  fs::create_symlink(dir / "nowhere", dangling);
  const auto directory = dir / "directory.shm";
  fs::create_directory(directory);
  for (const auto& path : {file, hard, dangling, directory}) {
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << path;
    {
      Shmbuf buffer(path.string(), 1);
      EXPECT_EQ(buffer.base(), nullptr) << path;
      EXPECT_TRUE(buffer.name_taken()) << path;
      EXPECT_FALSE(buffer.error().empty()) << path;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << path;
    EXPECT_EQ(after.st_ino, before.st_ino) << path;
    EXPECT_EQ(after.st_mode, before.st_mode) << path;
    EXPECT_EQ(after.st_size, before.st_size) << path;
    EXPECT_EQ(after.st_nlink, before.st_nlink) << path;
  }
  EXPECT_EQ(zel::testing::read_whole_file(file), "old");
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

// Once the name is removed the region lives on through the mapping and the
// descriptor, and the end removes nothing, not even a new file of that name.
TEST(Shmbuf, RemovedNameKeepsTheRegion) {
  zel::testing::TempDir dir;
  const auto path = dir / "region.shm";
  {
    Shmbuf buffer(path.string(), 1);
    ASSERT_NE(buffer.base(), nullptr) << buffer.error();
    buffer.remove_name();
    EXPECT_FALSE(fs::exists(path));
    std::memcpy(buffer.base(), "still", 5);
    char back[5] = {};
    ASSERT_EQ(::pread(buffer.fd(), back, 5, 0), 5);
    EXPECT_EQ(std::string(back, 5), "still");
    std::ofstream(path) << "new";
  }
  EXPECT_EQ(zel::testing::read_whole_file(path), "new");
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
