#pragma once
// One file under /dev/shm, mapped and carved into page-aligned blocks by first
// fit (lowest offset wins); the offsets are what the proxy is told.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tvx::wox::modelrun::utils {

class Shmbuf {
 public:
  // Largest area whose byte size fits the signed 32-bit size field.
  static constexpr int32_t kMaxSizeMib = 2047;
  // What get_offset_of_ptr and get_alloc_size answer for an address that is
  // not the start of an allocated block.
  static constexpr int32_t kNotAllocated = -1;

  // Creates the file, which must not exist yet, with mode 0600, sizes and
  // maps it. Any failure leaves no mapping; a file it created is deleted at
  // the end, a name that was taken is left alone.
  Shmbuf(const std::string& file_name, int32_t size_mib);
  // A placeholder over /dev/null; nothing of the system builds one.
  Shmbuf();
  ~Shmbuf();
  Shmbuf(const Shmbuf&) = delete;
  Shmbuf& operator=(const Shmbuf&) = delete;

  // Null when the size is not positive, without a mapping, or when no free
  // block is large enough.
  void* alloc(int32_t size);
  // Throws std::out_of_range for an address that is not allocated.
  bool dealloc(void* address);
  int32_t get_offset_of_ptr(void* address);
  int32_t get_alloc_size(void* address);
  // Forgets every block; not while another thread uses the allocator.
  void clear();

  void* get_buf() const;
  int32_t get_fd() const;
  int32_t get_size() const { return size_; }
  int32_t get_buf_id() const;
  void set_buf_id(int32_t id);
  const std::string& get_file_name() const { return file_name_; }

  // Copies for the tests and the benchmarks.
  std::map<int32_t, int32_t> free_blocks() const;
  size_t allocation_count() const;

 private:
  void create(int32_t size_mib);

  std::string file_name_;
  void* buffer_ = nullptr;
  int32_t size_ = 0;
  int32_t buf_id_ = 0;
  int32_t fd_ = -1;
  mutable std::mutex mutex_;
  std::map<int32_t, int32_t> free_blocks_;
  std::map<void*, int32_t> allocations_;
  // What was mapped, and the identity of the file this object created or
  // took over: only that file is deleted at the end.
  size_t mapped_bytes_ = 0;
  bool owns_file_ = false;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
};

}  // namespace tvx::wox::modelrun::utils
