/*
 * Tests two ways of getting a file into memory: MemoryMappedFile, which maps it, and
 * StreamedFileCopy, which reads it into a buffer while others wait for ranges. The tests write a
 * small file into a temporary directory, map or copy it, then change the file or the memory and
 * compare the two. Small helpers supply file contents, descriptors that close themselves and a
 * look at the process's own mappings. Failures are checked by the null result and, for most of
 * them, by the text sent to std::cerr.
 */
#include "utils/MemoryMappedFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "utils/fs.hpp"

using tvx::wox::utils::MemoryMappedFile;
using ::testing::HasSubstr;
using zel::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Redirects std::cerr for the lifetime of the object. buffer_ has to be declared before previous_,
// since the constructor hands its stream buffer to std::cerr while it initialises previous_.
class CerrCapture {
 public:
  CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

// Owns one descriptor and closes it at the end of the scope. Copying is deleted because two owners
// would close the same number twice, and a negative number from a failed open is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Asked from the system, because mapping offsets must be multiples of the page size and that size
// differs between machines.
const int64_t kPage = sysconf(_SC_PAGESIZE);

// Opening truncates an existing file and fills it again in place, so descriptors that are already
// open see the new bytes. The stream is flushed and closed on return.
void write_file(const stdfs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The length is passed explicitly, since mapped bytes carry no terminating zero.
std::string bytes_of(const std::shared_ptr<MemoryMappedFile>& m) {
  return std::string(reinterpret_cast<const char*>(m->data()), static_cast<size_t>(m->size()));
}

// Pages of distinct letters: byte i of page k is 'a' + k.
std::string paged_content(int pages) {
  // With three pages the result is one page of 'a', one of 'b' and one of 'c', so a single byte
  // tells which page was mapped.
  std::string s;
  for (int k = 0; k < pages; ++k) s.append(static_cast<size_t>(kPage), static_cast<char>('a' + k));
  return s;
}

// The kernel lists the mappings of this process there together with their file paths. A removed
// file keeps its path in the list with a note appended, so searching for the name still works
// after the removal.
bool maps_mention(const std::string& text) {
  return read_file("/proc/self/maps").find(text) != std::string::npos;
}

}  // namespace

TEST(MemoryMappedFile, ReadOnlySharedWholeFile) {
  TempDir tmp;
  const auto path = tmp / "ten.bin";
  write_file(path, "0123456789");

  // A length of -1 stands for the whole file; the size then reports the 10 bytes.
  auto m = MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size(), 10);
  EXPECT_EQ(m->get_offset(), 0u);
  EXPECT_EQ(bytes_of(m), "0123456789");
}

TEST(MemoryMappedFile, MappingOutlivesTheFileAndGoesWithTheLastHolder) {
  TempDir tmp;
  const auto path = tmp / "gone-after-unmap.bin";
  write_file(path, "payload");
  // Taken before mapping, so that an equal count afterwards proves that map_at closed the
  // descriptor it opened.
  const uint32_t fds_before = tvx::wox::utils::fs::current_process_count_all_open_fds();

  auto m = MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(tvx::wox::utils::fs::current_process_count_all_open_fds(), fds_before) << "descriptor leaked";
  // Removing the name does not free the contents while a mapping still refers to them.
  stdfs::remove(path);
  EXPECT_EQ(bytes_of(m), "payload");

  auto second_holder = m;
  // The mapping must survive this, because second_holder still shares it; it ends with the last
  // shared pointer.
  m.reset();
  EXPECT_TRUE(maps_mention("gone-after-unmap.bin"));
  second_holder.reset();
  EXPECT_FALSE(maps_mention("gone-after-unmap.bin"));
}

TEST(MemoryMappedFile, ReadWriteSharedWritesReachTheFile) {
  TempDir tmp;
  const auto path = tmp / "rw.bin";
  write_file(path, "hello world");

  auto m = MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ_WRITE, MemoryMappedFile::SHARED, 0);
  ASSERT_NE(m, nullptr);
  // A shared mapping and ordinary reads see the same pages, so the change shows up in read_file
  // without an explicit flush.
  std::memcpy(m->data(), "HELLO", 5);
  EXPECT_EQ(read_file(path), "HELLO world");

  // Out-of-range open modes behave as READ_WRITE.
  auto m2 = MemoryMappedFile::map_at(path, 5, static_cast<MemoryMappedFile::OpenMode>(7),
                                     MemoryMappedFile::SHARED, 0);
  ASSERT_NE(m2, nullptr);
  // The write succeeds, which shows that mode 7 gave a writable mapping. It turns "HELLO world"
  // into "JELLO world", though the mapping covers just the first five bytes.
  m2->data()[0] = 'J';
  EXPECT_EQ(read_file(path), "JELLO world");
}

// A private mapping gets its own copy of a page on the first write. free_map_cache throws those
// copies away, so the changes are lost and the next access reads the file again.
TEST(MemoryMappedFile, PrivateChangesStayLocalUntilCacheIsFreed) {
  TempDir tmp;
  const auto path = tmp / "private.bin";
  write_file(path, "original");

  auto m = MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ_WRITE, MemoryMappedFile::PRIVATE, 0);
  ASSERT_NE(m, nullptr);
  std::memcpy(m->data(), "CHANGED!", 8);
  EXPECT_EQ(bytes_of(m), "CHANGED!");
  EXPECT_EQ(read_file(path), "original");

  EXPECT_EQ(m->free_map_cache(), 0);
  EXPECT_EQ(bytes_of(m), "original");
}

TEST(MemoryMappedFile, FreeMapCacheOnSharedMappingShowsCurrentFile) {
  TempDir tmp;
  const auto path = tmp / "shared.bin";
  write_file(path, "version-1");
  auto m = MemoryMappedFile::map_at(path, -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0);
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(bytes_of(m), "version-1");

  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    // Offset 8 is the last character of "version-1", so this turns the file into "version-2"
    // without going through the mapping.
    ASSERT_EQ(::pwrite(fd.get(), "2", 1, 8), 1);
  }
  EXPECT_EQ(m->free_map_cache(), 0);
  EXPECT_EQ(bytes_of(m), "version-2");
}

TEST(MemoryMappedFile, MapWithFdAtPageOffset) {
  TempDir tmp;
  const auto path = tmp / "pages.bin";
  write_file(path, paged_content(3));
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);

  // Runs the same mapping without and with prefault; the visible result must not differ.
  for (int prefault : {0, 1}) {
    SCOPED_TRACE(prefault);
    auto m = MemoryMappedFile::map_with_fd(fd.get(), kPage, MemoryMappedFile::READ_WRITE,
                                           MemoryMappedFile::SHARED, static_cast<uint64_t>(kPage), prefault);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->size(), kPage);
    EXPECT_EQ(m->get_offset(), static_cast<uint64_t>(kPage));
    // The offset of one page skips the 'a' page, and the length of one page stops just before 'c'.
    // First and last byte together pin both ends.
    EXPECT_EQ(m->data()[0], 'b');
    EXPECT_EQ(m->data()[kPage - 1], 'b');
  }
  // The descriptor is not owned: it is still usable.
  char c = 0;
  // Reads the third page through the same descriptor after two mappings were made and released.
  EXPECT_EQ(::pread(fd.get(), &c, 1, 2 * kPage), 1);
  EXPECT_EQ(c, 'c');
}

TEST(MemoryMappedFile, RefusedMappingsAreLoggedAndNull) {
  TempDir tmp;
  const auto path = tmp / "pages.bin";
  write_file(path, paged_content(1));
  Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);

  struct Case {
    const char* what;
    int64_t length;
    uint64_t offset;
    int prefault;
  };
  // The file is one page long. The last case turns prefault on because mmap by itself accepts a
  // length beyond the end of a file.
  const Case cases[] = {
      {"offset not page aligned", 16, 1, 0},
      {"zero length", 0, 0, 0},
      {"prefault past the end of the file", 3 * kPage, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new capture per case, so the expected text cannot come from the case before.
    CerrCapture err;
    EXPECT_EQ(MemoryMappedFile::map_with_fd(fd.get(), c.length, MemoryMappedFile::READ, MemoryMappedFile::SHARED,
                                            c.offset, c.prefault),
              nullptr);
    EXPECT_THAT(err.text(), HasSubstr("[MemoryMappedFile] mapping is not successful for fd: "));
    EXPECT_THAT(err.text(), HasSubstr(" error: "));
  }
}

// A path that does not exist is reported as a warning, while a file that is there but cannot be
// mapped gives an error line. The empty file falls in the second group: its whole length is 0, and
// a mapping of length 0 is refused.
TEST(MemoryMappedFile, MapAtFailures) {
  TempDir tmp;
  {
    CerrCapture err;
    EXPECT_EQ(MemoryMappedFile::map_at(tmp / "missing", -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0),
              nullptr);
    EXPECT_THAT(err.text(), HasSubstr("W:DIDEDI["));
    EXPECT_THAT(err.text(), HasSubstr("mmap failed, given filepath="));
    EXPECT_THAT(err.text(), HasSubstr(" doesnot exist"));
  }
  {
    write_file(tmp / "empty", "");
    CerrCapture err;
    EXPECT_EQ(MemoryMappedFile::map_at(tmp / "empty", -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0),
              nullptr);
    EXPECT_THAT(err.text(), HasSubstr("E:DIDEDI["));
    EXPECT_THAT(err.text(), HasSubstr("mapping is not successful"));
  }
  {
    // "ab" opens write-only, which the system refuses to map.
    write_file(tmp / "w", "data");
    CerrCapture err;
    EXPECT_EQ(MemoryMappedFile::map_at(tmp / "w", -1, MemoryMappedFile::WRITE, MemoryMappedFile::SHARED, 0),
              nullptr);
    EXPECT_THAT(err.text(), HasSubstr("mapping is not successful"));
    // Opening for appending does not truncate, so the contents survive the refused mapping.
    EXPECT_EQ(read_file(tmp / "w"), "data");
  }
  // A directory has no size to map.
  EXPECT_EQ(MemoryMappedFile::map_at(tmp.path(), -1, MemoryMappedFile::READ, MemoryMappedFile::SHARED, 0), nullptr);
}

namespace {

using tvx::wox::utils::StreamedFileCopy;

// Bytes that differ from piece to piece and within one.
std::string patterned(size_t size, char salt) {
  std::string s(size, '\0');
  // The first term repeats after 256 bytes, the second shifts the pattern by 7 for each further
  // MiB, and salt shifts it as a whole. With salt 1, byte 0 is 1, byte 1 is 132 and the byte at 1
  // MiB is 8, so data placed at the wrong MiB is noticed.
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + (i >> 20) * 7 + salt) & 0xff);
  return s;
}

}  // namespace

// A copy read in the background: waiting for any range gives the file's bytes
// there, whatever order the readers take; nothing is waited for before the
// read starts.
TEST(StreamedFileCopy, WaitersGetTheFilesBytesInAnyOrder) {
  TempDir dir;
  const auto path = dir.path() / "big";
  const size_t size = (size_t{20} << 20) + 12345;  // pieces and a short last one
  const std::string content = patterned(size, 1);
  write_file(path, content);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(fd.get(), 0);
  auto copy = StreamedFileCopy::create(fd.get(), static_cast<int64_t>(size));
  ASSERT_NE(copy, nullptr);
  // Answers false at once instead of blocking, as no read is under way that could ever fulfil the
  // wait.
  EXPECT_FALSE(copy->wait_until_read(0, 1)) << "nothing waits before the read starts";
  ASSERT_TRUE(copy->read_up_front(0, 4096));
  ASSERT_TRUE(copy->read_up_front(size - 100, size));
  // The two ranges are given out of file order and cover just part of the file. The last wait
  // below, 0 to size, shows that the rest is read as well.
  copy->read_in_background({{size_t{15} << 20, size_t{17} << 20}, {size_t{3} << 20, size_t{9} << 20}});
  // The range 4000 to 5000 crosses the end of the 4096 bytes read up front, so it needs both kinds
  // of read. The ranges also jump backwards in the file.
  const std::pair<uint64_t, uint64_t> ranges[] = {{16 << 20, (16 << 20) + 10}, {0, 4096}, {4000, 5000},
                                                 {size - 50, size}, {0, size}};
  for (const auto& [from, to] : ranges) {
    ASSERT_TRUE(copy->wait_until_read(from, to)) << from << ".." << to;
    EXPECT_EQ(std::memcmp(copy->data() + from, content.data() + from, to - from), 0) << from << ".." << to;
  }
  // One byte beyond the copy can never arrive, so the wait fails.
  EXPECT_FALSE(copy->wait_until_read(0, size + 1));
  // The caller's descriptor is its own still.
  EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
}

// What the file does after the copy began: a file that shrinks fails every
// wait past what could be read (and no waiter hangs), one that grows gives
// the length asked for, and bytes read up front are never read again, so a
// waiter never sees them change.
TEST(StreamedFileCopy, AFileThatChangesWhileItIsReadGivesACleanFailureOrStaysAsFirstRead) {
  struct Case {
    const char* what;
    int64_t resize_to;  // -1: same size
    bool rewrite;       // the file's bytes are replaced
  };
  // Large compared with the 64 KiB read up front, so nearly everything is left for the background
  // read to meet the changed file.
  const size_t size = size_t{12} << 20;
  const Case cases[] = {{"shrunk into the pieces", static_cast<int64_t>(size / 2), false},
                        {"shrunk to nothing", 0, false},
                        {"grown", static_cast<int64_t>(size * 2), false},
                        {"rewritten", -1, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    TempDir dir;
    const auto path = dir.path() / "model";
    const std::string first = patterned(size, 2);
    write_file(path, first);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(fd.get(), 0);
    auto copy = StreamedFileCopy::create(fd.get(), static_cast<int64_t>(size));
    ASSERT_NE(copy, nullptr);
    // Must come before the file is changed: these bytes have to remain those of first in all four
    // cases.
    ASSERT_TRUE(copy->read_up_front(0, 65536));
    if (k.resize_to >= 0) {
      ASSERT_EQ(::truncate(path.c_str(), k.resize_to), 0);
    }
    const std::string second = patterned(size, 3);
    // The rewrite is complete before the background read starts, so that read meets second alone
    // and not a mixture.
    if (k.rewrite) write_file(path, second);
    copy->read_in_background();
    ASSERT_TRUE(copy->wait_until_read(0, 65536));
    // The salts 2 and 3 make first and second differ in every byte, so reading this part again
    // after the rewrite would show at once.
    EXPECT_EQ(std::memcmp(copy->data(), first.data(), 65536), 0);
    // True for the cases cut to 6 MiB and to 0; a file that grew or kept its size must satisfy the
    // full wait.
    const bool shrunk = k.resize_to >= 0 && static_cast<size_t>(k.resize_to) < size;
    EXPECT_EQ(copy->wait_until_read(0, size), !shrunk);
    if (shrunk) {
      // A later wait at the very end has to fail too, not hang.
      EXPECT_FALSE(copy->wait_until_read(size - 10, size));
      continue;
    }
    // Past the first 64 KiB the copy holds what the file contained when the background read ran:
    // second after a rewrite, first for the file that grew.
    const std::string& later = k.rewrite ? second : first;
    EXPECT_EQ(std::memcmp(copy->data() + 65536, later.data() + 65536, size - 65536), 0);
  }
}
