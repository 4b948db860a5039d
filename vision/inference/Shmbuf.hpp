#pragma once
// One file-backed shared-memory region of an inference handle. The file is
// always a new one, created 0600 under a name that did not exist: a name
// that is taken (a file, a link, another user's file) is refused untouched.
// The proxy receives the descriptor; once it holds the region the name is
// removed, so nothing stays behind however the process ends.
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
  // The set-up failed because something already had the name.
  bool name_taken() const { return name_taken_; }

  // Removes the file's name now (the mapping and descriptor stay); the
  // destructor then has no name to remove.
  void remove_name();

  // Enters a block handed out from the region.
  void add_block(void* start, uint64_t size);
  // The offset of a block's start; 0 for any other address.
  uint32_t get_offset_of_ptr(void* address);
  // The block that starts at the address, if one does.
  std::optional<Block> find_block(void* address);

 private:
  void fail(const char* what);

  std::string path_;
  void* base_ = nullptr;
  uint32_t size_ = 0;
  int fd_ = -1;
  std::mutex lock_;
  std::map<void*, uint64_t> blocks_;
  std::string error_;
  bool name_taken_ = false;
  // Whether the path still names the file this object made; dev_ and ino_
  // identify that file, the only one it removes.
  bool named_ = false;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace tvx::wox::vision
