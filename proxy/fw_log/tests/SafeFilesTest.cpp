/*
 * Checks the helpers that open log directories and files: exact permission modes, appending, and
 * the refusal of links and FIFOs found on the path. Each test works in its own temporary
 * directory, made the current one because the paths under test are relative.
 */
#include "fw_log/SafeFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "TempDir.hpp"

namespace {

using namespace tvx::wox::fw_log;
namespace fs = std::filesystem;

// lstat looks at a link itself and not at its target, so a link in place of the file would not
// pass with the target's mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A daemon runs with umask 0: the modes must still be exactly the ones asked for.
class UmaskZero {
 public:
  // umask() returns the previous mask, which the destructor puts back. The mask belongs to the
  // whole process, so leaving it at 0 would change later tests.
  UmaskZero() : saved_(::umask(0)) {}
  ~UmaskZero() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(SafeFilesTest, DirectoriesAndFilesGetExactlyTheirModes) {
  zel::testing::TempDir dir;
  zel::testing::ScopedCwd cwd(dir.path());
  UmaskZero umask0;
  ASSERT_TRUE(open_directory("./fw_log/D/", true, 0755));
  EXPECT_TRUE(open_directory("./fw_log/D/", true, 0755));  // an existing directory is no error
  EXPECT_EQ(mode_of(dir / "fw_log"), 0755u);
  EXPECT_EQ(mode_of(dir / "fw_log" / "D"), 0755u);
  auto fd = open_for_append("./fw_log/D/x.txt", 0644);
  ASSERT_TRUE(fd);
  EXPECT_TRUE(write_all(fd.get(), "a\n", 2));
  EXPECT_EQ(mode_of(dir / "fw_log" / "D" / "x.txt"), 0644u);
  fd = open_for_append("./fw_log/D/x.txt", 0644);  // appends
  EXPECT_TRUE(write_all(fd.get(), "b\n", 2));
  std::ifstream in(dir / "fw_log" / "D" / "x.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "a\nb\n");
}

TEST(SafeFilesTest, LinksPlantedOnThePathAreNotFollowed) {
  zel::testing::TempDir dir;
  zel::testing::ScopedCwd cwd(dir.path());
  fs::create_directory(dir / "elsewhere");
  fs::create_directory(dir / "fw_log");
  fs::create_directory_symlink(dir / "elsewhere", dir / "fw_log" / "D");
  EXPECT_FALSE(open_directory("./fw_log/D/", true, 0755));
  // Here the link is a directory in the middle of the path, not the last component as with f.txt
  // below.
  EXPECT_FALSE(open_for_append("./fw_log/D/nnp1_log.txt", 0644));
  std::ofstream(dir / "elsewhere" / "target") << "keep";
  fs::create_symlink(dir / "elsewhere" / "target", dir / "fw_log" / "f.txt");
  EXPECT_FALSE(open_for_append("./fw_log/f.txt", 0644));
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere") == false);
  // Four bytes is the length of "keep": nothing was appended through the link.
  EXPECT_EQ(fs::file_size(dir / "elsewhere" / "target"), 4u);
}

TEST(SafeFilesTest, AFifoAtALogFileNameIsRefusedWithoutBlocking) {
  zel::testing::TempDir dir;
  zel::testing::ScopedCwd cwd(dir.path());
  ASSERT_EQ(::mkfifo((dir / "f.txt").c_str(), 0666), 0);
  // Opening a FIFO for writing normally waits until a reader comes, so a blocking open would hang
  // the test here.
  EXPECT_FALSE(open_for_append("./f.txt", 0644));
  // With a reader on it the open itself succeeds, and is refused all the same.
  const int reader = ::open((dir / "f.txt").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(open_for_append("./f.txt", 0644));
  ::close(reader);
}

}  // namespace
