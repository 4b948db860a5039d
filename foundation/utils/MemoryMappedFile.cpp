#include "utils/MemoryMappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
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

struct StreamedFileCopy::State {
  // A range of the file and whether its bytes are in. Every byte is read
  // once: what a reader was given is never read over again.
  struct Chunk {
    uint64_t from;
    uint64_t to;
    bool done;
  };

  int fd = -1;
  uint8_t* data = nullptr;
  size_t size = 0;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};  // the copy is gone: nobody waits any more
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<uint64_t, uint64_t>> up_front;  // read on the caller's thread
  std::vector<Chunk> chunks;                            // by file offset, covering the file
  std::vector<size_t> order;                            // of chunks, as the readers take them
  bool started = false;
  bool failed = false;

  ~State() {
    if (data != nullptr) munmap(data, size);
    if (fd >= 0) ::close(fd);
  }

  bool read_range(uint64_t from, uint64_t to) {
    for (uint64_t at = from; at < to;) {
      const ssize_t n = pread(fd, data + at, to - at, static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        L->error("reading fd:", fd, "stopped at", at, "of", size, "bytes:",
                 n < 0 ? std::strerror(errno) : "the file ended early");
        return false;
      }
      at += static_cast<uint64_t>(n);
    }
    return true;
  }

  // The chunks: the ranges read up front, then `first` in its order, then
  // whatever is left, in pieces no larger than kReadPiece.
  void plan(const std::vector<std::pair<uint64_t, uint64_t>>& first) {
    std::vector<std::pair<uint64_t, uint64_t>> taken = up_front;
    auto is_taken = [&](uint64_t at) -> const std::pair<uint64_t, uint64_t>* {
      for (const auto& r : taken)
        if (r.first <= at && at < r.second) return &r;
      return nullptr;
    };
    std::vector<Chunk> planned;
    std::vector<size_t> planned_order;
    for (const auto& r : up_front)
      if (r.first < r.second) planned.push_back({r.first, r.second, true});
    auto add = [&](uint64_t from, uint64_t to) {
      for (uint64_t at = std::min<uint64_t>(from, size); at < std::min<uint64_t>(to, size);) {
        if (const auto* r = is_taken(at)) {
          at = r->second;
          continue;
        }
        uint64_t end = std::min<uint64_t>({to, size, at + kReadPiece});
        for (const auto& r2 : taken)
          if (r2.first > at && r2.first < end) end = r2.first;
        planned_order.push_back(planned.size());
        planned.push_back({at, end, false});
        taken.emplace_back(at, end);
        at = end;
      }
    };
    for (const auto& r : first) add(r.first, r.second);
    add(0, size);
    // Sorted by offset for the waiters; the readers' order follows the move.
    std::vector<size_t> by_offset(planned.size());
    for (size_t i = 0; i < by_offset.size(); ++i) by_offset[i] = i;
    std::sort(by_offset.begin(), by_offset.end(),
              [&](size_t x, size_t y) { return planned[x].from < planned[y].from; });
    std::vector<size_t> where(planned.size());
    chunks.clear();
    for (size_t i = 0; i < by_offset.size(); ++i) {
      where[by_offset[i]] = i;
      chunks.push_back(planned[by_offset[i]]);
    }
    order.clear();
    for (const size_t i : planned_order) order.push_back(where[i]);
  }

  static void reader(const std::shared_ptr<State>& self) {
    for (;;) {
      const size_t n = self->next.fetch_add(1);
      if (n >= self->order.size() || self->stop.load()) return;
      Chunk& chunk = self->chunks[self->order[n]];
      const bool ok = self->read_range(chunk.from, chunk.to);
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (ok) chunk.done = true;
        if (!ok) self->failed = true;
      }
      self->changed.notify_all();
      if (!ok) {
        self->stop = true;
        return;
      }
    }
  }
};

std::shared_ptr<StreamedFileCopy> StreamedFileCopy::create(int fd, int64_t length) {
  if (length <= 0) return nullptr;
  auto state = std::make_shared<State>();
  state->size = static_cast<size_t>(length);
  state->data = static_cast<uint8_t*>(map_for_copy(state->size));
  if (state->data == nullptr) {
    L->error("cannot get", length, "bytes of memory to read fd:", fd, "error:", std::strerror(errno));
    return nullptr;
  }
  state->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (state->fd < 0) {
    L->error("cannot duplicate fd:", fd, "to read it:", std::strerror(errno));
    return nullptr;
  }
  return std::make_shared<StreamedFileCopy>(std::move(state));
}

StreamedFileCopy::~StreamedFileCopy() { state_->stop = true; }

uint8_t* StreamedFileCopy::data() const { return state_->data; }

int64_t StreamedFileCopy::size() const { return static_cast<int64_t>(state_->size); }

bool StreamedFileCopy::peek(uint64_t from, uint64_t to) {
  if (from > to || to > state_->size || state_->started) return false;
  return state_->read_range(from, to);
}

bool StreamedFileCopy::read_up_front(uint64_t from, uint64_t to) {
  if (!peek(from, to)) return false;
  if (from < to) state_->up_front.emplace_back(from, to);
  return true;
}

void StreamedFileCopy::read_in_background(const std::vector<std::pair<uint64_t, uint64_t>>& first) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->started) return;
    state_->started = true;
    state_->plan(first);
  }
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const auto wanted = static_cast<unsigned>(std::min<size_t>({kMaxReaders, cores, state_->order.size()}));
  unsigned running = 0;
  for (unsigned i = 0; i < wanted; ++i) {
    try {
      std::thread([state = state_] { State::reader(state); }).detach();
      ++running;
    } catch (const std::system_error&) {
      break;
    }
  }
  // No thread to be had: the copy is read here, whole.
  if (running == 0) State::reader(state_);
}

bool StreamedFileCopy::wait_until_read(uint64_t from, uint64_t to) {
  if (from >= to) return true;
  if (to > state_->size) return false;
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (!state_->started) return false;
  const auto& chunks = state_->chunks;
  // The first chunk that ends past `from`; chunks cover the file in order.
  size_t at = static_cast<size_t>(
      std::partition_point(chunks.begin(), chunks.end(), [&](const State::Chunk& c) { return c.to <= from; }) -
      chunks.begin());
  state_->changed.wait(lock, [&] {
    while (at < chunks.size() && chunks[at].from < to && chunks[at].done) ++at;
    return at >= chunks.size() || chunks[at].from >= to || state_->failed;
  });
  return at >= chunks.size() || chunks[at].from >= to;
}

namespace {

// The page-cache residency query, where the kernel has it.
struct CacheRange {
  uint64_t off;
  uint64_t len;
};
struct CacheCounts {
  uint64_t nr_cache;
  uint64_t nr_dirty;
  uint64_t nr_writeback;
  uint64_t nr_evicted;
  uint64_t nr_recently_evicted;
};
#if defined(__x86_64__) || defined(__aarch64__)
constexpr long kCachestatCall = 451;
#else
constexpr long kCachestatCall = -1;
#endif

}  // namespace

bool file_is_cached(int fd, uint64_t length) {
  if (kCachestatCall < 0 || length == 0) return false;
  CacheRange range{0, length};
  CacheCounts counts{};
  if (::syscall(kCachestatCall, fd, &range, &counts, 0) != 0) return false;
  const uint64_t page = page_size();
  return counts.nr_cache >= (length + page - 1) / page;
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
