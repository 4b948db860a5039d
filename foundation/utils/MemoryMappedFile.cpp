#include "utils/MemoryMappedFile.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

std::shared_ptr<MemoryMappedFile> MemoryMappedFile::copy_from_fd(int fd, int64_t length) {
  if (length <= 0) return nullptr;
  const auto bytes = static_cast<size_t>(length);
  // Populated at once: cheaper than a fault per page while reading.
  void* addr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (addr == MAP_FAILED) {
    L->error("cannot get", length, "bytes of memory to read fd:", fd, "error:", std::strerror(errno));
    return nullptr;
  }
  auto copy = std::make_shared<AnonymousMemoryFile>(addr, length);
  auto* at = static_cast<uint8_t*>(addr);
  size_t done = 0;
  while (done < bytes) {
    const ssize_t n = pread(fd, at + done, bytes - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      L->error("reading fd:", fd, "stopped at", done, "of", length, "bytes:",
               n < 0 ? std::strerror(errno) : "the file ended early");
      return nullptr;
    }
    done += static_cast<size_t>(n);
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
