#pragma once
// One file-backed shared-memory region of an inference handle: created 0600
// through its own descriptor (never through a symbolic link, never another
// user's file), sized, mapped, and removed again at the end while its path
// still names that file. The proxy receives the same descriptor.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tvx::wox::vision {

class Shmbuf {
 public:
  // The byte size must fit a signed 32-bit count.
  static constexpr uint32_t kMaxSizeMib = 2047;

  struct Block {
    uint64_t offset;
    uint64_t size;
  };

  // Reports nothing itself: a failed set-up shows as a null base address,
  // with the reason in error().
  Shmbuf(std::string path, uint32_t size_mib);
  ~Shmbuf();
  Shmbuf(const Shmbuf&) = delete;
  Shmbuf& operator=(const Shmbuf&) = delete;

  void* base() const { return base_; }
  uint32_t size() const { return size_; }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

  // Enters a block handed out from the region.
  void add_block(void* start, uint64_t size);
  // The offset of a block's start; 0 for any other address.
  uint32_t get_offset_of_ptr(void* address);
  // The block that starts at the address, if one does.
  std::optional<Block> find_block(void* address);

 private:
  bool fail(const char* what);

  std::string path_;
  void* base_ = nullptr;
  uint32_t size_ = 0;
  int fd_ = -1;
  std::mutex lock_;
  std::map<void*, uint64_t> blocks_;
  std::string error_;
  // Whether this object made the file; dev_ and ino_ name the file it
  // mapped, the only one it removes.
  bool created_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace tvx::wox::vision
