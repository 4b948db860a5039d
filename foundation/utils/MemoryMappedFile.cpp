#include "utils/MemoryMappedFile.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logger/Logger.hpp"

namespace tvx::wox::utils {

namespace {

std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("MemoryMappedFile");

int protection_of(MemoryMappedFile::OpenMode mode) {
  switch (mode) {
    case MemoryMappedFile::READ:
      return PROT_READ;
    case MemoryMappedFile::WRITE:
      return PROT_WRITE;
    default:
      return PROT_READ | PROT_WRITE;
  }
}

// "e" keeps the descriptor from leaking into programs started meanwhile.
const char* fopen_mode_of(MemoryMappedFile::OpenMode mode) {
  switch (mode) {
    case MemoryMappedFile::READ:
      return "rbe";
    case MemoryMappedFile::WRITE:
      return "abe";
    default:
      return "r+be";
  }
}

// Touching a page past the end of a regular file raises SIGBUS, so a
// prefaulted region must lie inside the file.
bool region_inside_file(int fd, int64_t length, uint64_t offset) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  const auto file_size = static_cast<uint64_t>(st.st_size);
  return offset <= file_size && static_cast<uint64_t>(length) <= file_size - offset;
}

}  // namespace

PosixMmapMemoryMappedFile::~PosixMmapMemoryMappedFile() { munmap(data_, static_cast<size_t>(size_)); }

int PosixMmapMemoryMappedFile::free_map_cache() {
  return madvise(data(), static_cast<size_t>(size()), MADV_DONTNEED);
}

AnonymousMemoryFile::~AnonymousMemoryFile() { munmap(data_, static_cast<size_t>(size_)); }

int AnonymousMemoryFile::free_map_cache() { return 0; }

namespace {

constexpr size_t kHugePage = size_t{2} << 20;
// Pieces of one read: large enough that a system call moves a lot, small
// enough that a few readers share a file evenly.
constexpr size_t kReadPiece = size_t{8} << 20;
// Below this a single reader is done before more could start.
constexpr size_t kParallelFrom = size_t{32} << 20;
constexpr unsigned kMaxReaders = 4;

size_t page_size() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// Anonymous memory starting on a huge-page boundary, marked for huge pages:
// one fault and one zero fill per 2 MiB instead of per page, and far fewer
// TLB misses for the copy that fills it and every reader after. Where the
// system gives no huge pages the region is ordinary memory.
void* map_for_copy(size_t bytes) {
  if (bytes < kHugePage) {
    void* addr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return addr == MAP_FAILED ? nullptr : addr;
  }
  const size_t span = bytes + kHugePage;
  void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  const auto at = reinterpret_cast<uintptr_t>(base);
  const uintptr_t start = (at + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
  const size_t kept = (bytes + page_size() - 1) & ~(page_size() - 1);
  if (start > at) munmap(base, start - at);
  if (at + span > start + kept) munmap(reinterpret_cast<void*>(start + kept), at + span - (start + kept));
  madvise(reinterpret_cast<void*>(start), kept, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(start);
}

// Reads [0, bytes) of fd into `into` with a few readers, each claiming the
// next piece. The first failure stops them all; its text is the result
// (empty when every byte arrived).
std::string read_all(int fd, uint8_t* into, size_t bytes) {
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::string failure;
  auto reader = [&] {
    for (;;) {
      const size_t from = next.fetch_add(kReadPiece);
      if (from >= bytes || failed.load()) return;
      const size_t to = std::min(bytes, from + kReadPiece);
      for (size_t done = from; done < to;) {
        const ssize_t n = pread(fd, into + done, to - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          std::lock_guard<std::mutex> lock(mutex);
          if (!failed.exchange(true))
            failure = fmt::format("stopped at {} of {} bytes: {}", done, bytes,
                                  n < 0 ? std::strerror(errno) : "the file ended early");
          return;
        }
        done += static_cast<size_t>(n);
      }
    }
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned wanted = bytes < kParallelFrom ? 1 : std::min({kMaxReaders, cores, static_cast<unsigned>(bytes / kReadPiece)});
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < wanted; ++i) {
    try {
      helpers.emplace_back(reader);
    } catch (const std::system_error&) {
      break;  // fewer readers: the ones there are read it all
    }
  }
  reader();
  for (auto& t : helpers) t.join();
  return failure;
}

}  // namespace

std::shared_ptr<MemoryMappedFile> MemoryMappedFile::copy_from_fd(int fd, int64_t length) {
  if (length <= 0) return nullptr;
  const auto bytes = static_cast<size_t>(length);
  void* addr = map_for_copy(bytes);
  if (addr == nullptr) {
    L->error("cannot get", length, "bytes of memory to read fd:", fd, "error:", std::strerror(errno));
    return nullptr;
  }
  auto copy = std::make_shared<AnonymousMemoryFile>(addr, length);
  if (const std::string failure = read_all(fd, static_cast<uint8_t*>(addr), bytes); !failure.empty()) {
    L->error("reading fd:", fd, failure);
    return nullptr;
  }
  return copy;
}

std::shared_ptr<MemoryMappedFile> MemoryMappedFile::map_with_fd(int fd, int64_t length, OpenMode open_mode,
                                                                MapMode map_mode, uint64_t offset,
                                                                int prefault) {
  const int sharing = map_mode == SHARED ? MAP_SHARED : MAP_PRIVATE;
  if (prefault != 0 && length > 0 && !region_inside_file(fd, length, offset)) {
    L->error("mapping is not successful for fd: ", fd, " size: ", length, " offset: ", offset,
             " error: ", "region extends past the end of the file");
    return nullptr;
  }
  void* addr = mmap(nullptr, static_cast<size_t>(length), protection_of(open_mode), sharing, fd,
                    static_cast<off_t>(offset));
  if (addr == MAP_FAILED) {
    const int err = errno;
    L->error("mapping is not successful for fd: ", fd, " size: ", length, " offset: ", offset,
             " error: ", std::strerror(err));
    return nullptr;
  }
  L->debug("mapping is successful: ", addr, " for fd: ", fd, " size: ", length, " offset: ", offset);

  if (prefault != 0) {
    const volatile uint8_t* bytes = static_cast<const volatile uint8_t*>(addr);
    for (int64_t pos = 0; pos < length; pos += sysconf(_SC_PAGESIZE)) {
      (void)bytes[pos];
    }
  }
  return std::make_shared<PosixMmapMemoryMappedFile>(fd, addr, length, offset);
}

std::shared_ptr<MemoryMappedFile> MemoryMappedFile::map_at(const std::filesystem::path& path, int64_t length,
                                                           OpenMode open_mode, MapMode map_mode,
                                                           uint64_t offset, int) {
  if (!std::filesystem::exists(std::filesystem::status(path))) {
    L->warn("mmap failed, given filepath=", path, " doesnot exist");
    return nullptr;
  }
  if (length == -1) {
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(path, ec);
    if (ec) return nullptr;
    length = static_cast<int64_t>(file_size);
  }

  FILE* file = std::fopen(path.c_str(), fopen_mode_of(open_mode));
  const int fd = file != nullptr ? fileno(file) : -1;
  if (fd < 0) {
    L->info(fmt::format("failed to open file={} cause={}", path.string(), std::strerror(errno)));
    if (file != nullptr) std::fclose(file);
    return nullptr;
  }
  auto mapped = map_with_fd(fd, length, open_mode, map_mode, offset, 0);
  std::fclose(file);
  return mapped;
}

}  // namespace tvx::wox::utils
