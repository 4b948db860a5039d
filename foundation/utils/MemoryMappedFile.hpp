#pragma once
// A mapped file region handed out as a shared object; the region is unmapped
// when the last holder lets it go.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

namespace tvx::wox::utils {

class MemoryMappedFile {
 public:
  // File open mode of map_at and page protection. Any other value acts as READ_WRITE.
  enum OpenMode : int {
    READ = 0,        // "rb", read
    WRITE = 1,       // "ab", write only (the system refuses to map it)
    READ_WRITE = 2,  // "r+b", read and write
  };
  // SHARED: writes reach the file; any other value maps copy-on-write.
  enum MapMode : int {
    SHARED = 0,
    PRIVATE = 1,
  };

  virtual uint8_t* data() const = 0;
  virtual int64_t size() const = 0;
  virtual uint64_t get_offset() const = 0;
  // Drops the resident pages; the next access reads the file again (a private
  // mapping loses its own changes). The system call's result, 0 or -1.
  virtual int free_map_cache() = 0;
  // Blocks until bytes [from, to) hold what the file held; false when they
  // never will (the read failed). Only a copy still being read ever waits.
  virtual bool wait_until_read(uint64_t /*from*/, uint64_t /*to*/) { return true; }

  // Maps `length` bytes of `fd` from `offset` (a multiple of the page size).
  // The descriptor is not owned and stays open. With `prefault` every page is
  // touched before returning. Null on failure.
  static std::shared_ptr<MemoryMappedFile> map_with_fd(int fd, int64_t length, OpenMode open_mode,
                                                       MapMode map_mode, uint64_t offset, int prefault);
  // Opens the file, maps it (`length` -1: the whole file) and closes it again;
  // the mapping stays valid. The last argument is not used. Null on failure.
  static std::shared_ptr<MemoryMappedFile> map_at(const std::filesystem::path& path, int64_t length,
                                                  OpenMode open_mode, MapMode map_mode, uint64_t offset,
                                                  int unused = 0);
  // Reads the first `length` bytes of `fd` into private anonymous memory of
  // this process (huge pages where the system has them; a large file in
  // pieces by a few threads at once). A file that is changed or shrunk afterwards does not reach
  // the copy, and no access to it can fault the way a mapping of a shrunk
  // file does. The descriptor is not owned. Null when the memory cannot be
  // had, the read fails or the file ends before `length` bytes.
  static std::shared_ptr<MemoryMappedFile> copy_from_fd(int fd, int64_t length);

 protected:
  // Objects are destroyed only through the shared pointers of the factories,
  // whose deleters know the concrete type.
  MemoryMappedFile() = default;
  ~MemoryMappedFile() = default;
};

class PosixMmapMemoryMappedFile final : public MemoryMappedFile {
 public:
  PosixMmapMemoryMappedFile(int fd, void* data, int64_t size, uint64_t offset)
      : fd_(fd), data_(data), size_(size), offset_(offset) {}
  ~PosixMmapMemoryMappedFile();
  PosixMmapMemoryMappedFile(const PosixMmapMemoryMappedFile&) = delete;
  PosixMmapMemoryMappedFile& operator=(const PosixMmapMemoryMappedFile&) = delete;

  uint8_t* data() const override { return static_cast<uint8_t*>(data_); }
  int64_t size() const override { return size_; }
  uint64_t get_offset() const override { return offset_; }
  int free_map_cache() override;

  // The descriptor that was mapped; not owned, possibly closed by now.
  int fd() const { return fd_; }

 private:
  int fd_;
  void* data_;
  int64_t size_;
  uint64_t offset_;
};

// The region of copy_from_fd: owned memory, not backed by any file.
class AnonymousMemoryFile final : public MemoryMappedFile {
 public:
  AnonymousMemoryFile(void* data, int64_t size) : data_(data), size_(size) {}
  ~AnonymousMemoryFile();
  AnonymousMemoryFile(const AnonymousMemoryFile&) = delete;
  AnonymousMemoryFile& operator=(const AnonymousMemoryFile&) = delete;

  uint8_t* data() const override { return static_cast<uint8_t*>(data_); }
  int64_t size() const override { return size_; }
  uint64_t get_offset() const override { return 0; }
  // Keeps the pages: this memory is the only copy, so it is never dropped.
  int free_map_cache() override;

 private:
  void* data_;
  int64_t size_;
};

// A copy of a file into memory of this process that is read while it is
// already in use: a few threads read it piece by piece, and whoever needs a
// range waits for just that range (wait_until_read). Like copy_from_fd the
// memory is our own, so nothing done to the file later can fault a reader.
class StreamedFileCopy final : public MemoryMappedFile {
 public:
  // A copy of the first `length` bytes of `fd` (duplicated, so the caller
  // keeps its own descriptor). Nothing is read yet. Null when the memory or
  // the descriptor cannot be had.
  static std::shared_ptr<StreamedFileCopy> create(int fd, int64_t length);
  ~StreamedFileCopy();
  StreamedFileCopy(const StreamedFileCopy&) = delete;
  StreamedFileCopy& operator=(const StreamedFileCopy&) = delete;

  uint8_t* data() const override;
  int64_t size() const override;
  uint64_t get_offset() const override { return 0; }
  int free_map_cache() override { return 0; }

  // Before the background read: reads [from, to) on the calling thread, for
  // a look only; the background read reads these bytes again. False on a
  // failed or short read.
  bool peek(uint64_t from, uint64_t to);
  // Before the background read: reads [from, to) on the calling thread for
  // good; the background read leaves these bytes alone.
  bool read_up_front(uint64_t from, uint64_t to);
  // Starts the readers over everything not read up front: the ranges of
  // `first` in their order, then the rest in file order. Once only. Each
  // byte is read once, so whoever waited for a range sees what stays there.
  void read_in_background(const std::vector<std::pair<uint64_t, uint64_t>>& first = {});
  // False at once when the background read was never started.
  bool wait_until_read(uint64_t from, uint64_t to) override;

  struct State;
  explicit StreamedFileCopy(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Whether every page of [0, length) of fd is in the page cache now, so that
// reading it waits on no disk. False where the system cannot tell.
bool file_is_cached(int fd, uint64_t length);

}  // namespace tvx::wox::utils
