/*
 * Creates a new file, maps it shared and hands out parts of the mapping as blocks. Two maps
 * describe the area: free lengths by offset and allocated lengths by address. Allocation moves a
 * range from the first to the second, and release moves it back and joins it with free neighbours.
 * One mutex guards both maps in allocation, release and lookup, and without a mapping no block is
 * given out.
 */
#include "utils/Shmbuf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::utils {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("ShmBuf");

// The page size is asked for once and kept as a signed 32-bit value, the type of the sizes it is
// combined with in alloc.
int32_t page_size() {
  static const int32_t page = static_cast<int32_t>(::sysconf(_SC_PAGESIZE));
  return page;
}
}  // namespace

Shmbuf::Shmbuf(const std::string& file_name, int32_t size_mib) : file_name_(file_name) { create(size_mib); }

Shmbuf::Shmbuf() : file_name_("/dev/shm/null.shm") {
  create(1);
  // The scratch file is not needed by name: remove it now, keep its mapping.
  if (owns_file_) ::unlink(file_name_.c_str());
  // Clearing this keeps the destructor away from the file system, since file_name_ is about to
  // name a device.
  owns_file_ = false;
  if (fd_ >= 0) ::close(fd_);
  file_name_ = "/dev/null";
  // Only the reported size changes: mapped_bytes_ still holds the 1048576 bytes that munmap needs.
  size_ = 1;
  fd_ = ::open("/dev/null", O_RDWR | O_CLOEXEC);
}

void Shmbuf::create(int32_t size_mib) {
  // Checked before the multiplication below: 2047 MiB is 2146435072 bytes and fits, while 2048 MiB
  // would be 2147483648, one more than a signed 32-bit value holds.
  if (size_mib <= 0 || size_mib > kMaxSizeMib) {
    L->error("shm size out of range: file=", file_name_, " size_mib=", size_mib, " (1 to", kMaxSizeMib, "MiB)");
    return;
  }
  // Set before the file is opened, so a nonzero get_size() does not prove that a mapping exists; a
  // non-null get_buf() does.
  size_ = size_mib * 1048576;
  L->info("mmap filename=", file_name_, " size=", size_);

  // Only a new file: sizing and at the end deleting one that was there
  // (under this name, a hard link or a symbolic link) would destroy someone's
  // data. Never readable by others; the proxy gets the descriptor, so the
  // file is not reopened by name.
  const int fd = ::open(file_name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    if (errno == EEXIST)
      L->error("shared memory file=", file_name_, " already exists: it is not used");
    else
      L->error("could not open file=", file_name_, " error=", std::strerror(errno));
    return;
  }
  struct stat st {};
  // The object does not own the file yet, so this path has to close and delete it itself.
  if (::fstat(fd, &st) != 0) {
    L->error("could not open file=", file_name_, " error=", std::strerror(errno));
    ::close(fd);
    ::unlink(file_name_.c_str());
    return;
  }
  // From here on the destructor closes the descriptor and deletes the file, which is why the later
  // failures simply return.
  fd_ = fd;
  owns_file_ = true;
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  // The creation mode went through the umask.
  if (::fchmod(fd, 0600) != 0) {
    L->error("failed to set permissions to file=", file_name_, " error=", std::strerror(errno));
    return;
  }
  // A file shorter than the mapping would raise SIGBUS on first touch.
  if (::ftruncate(fd_, size_) != 0) {
    L->error("Unable to ftruncate fd=", fd_, " size=", size_);
    return;
  }
  void* mapping = ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapping == MAP_FAILED) {
    L->error("could not mmap file=", file_name_);
    return;
  }
  buffer_ = mapping;
  mapped_bytes_ = static_cast<size_t>(size_);
  L->info("created shm with size=", size_);
  // The whole area starts as one free block: 4 MiB gives the single entry 0 -> 4194304.
  free_blocks_[0] = size_;
}

// Every address handed out by alloc is invalid once the mapping is gone, so users of the blocks
// must be done before this runs.
Shmbuf::~Shmbuf() {
  if (buffer_ != nullptr) ::munmap(buffer_, mapped_bytes_);
  buffer_ = nullptr;
  // Only the file that was opened: the name may meanwhile lead elsewhere.
  if (owns_file_) {
    struct stat st {};
    if (::lstat(file_name_.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_)
      ::unlink(file_name_.c_str());
  }
  // Closed last: while the descriptor is open the inode number cannot be reused, so the identity
  // comparison above cannot match a different, newer file.
  if (fd_ >= 0) ::close(fd_);
}

void* Shmbuf::alloc(int32_t size) {
  L->trace("Shmbuf::alloc");
  if (size <= 0) return nullptr;
  const int32_t page = page_size();
  if (size % page != 0) {
    // Tested first because size + page is computed before the remainder is subtracted and could
    // overflow. With 4096-byte pages, 5000 becomes 5000 + 4096 - 904 = 8192.
    if (size > INT32_MAX - page) return nullptr;
    size = size + page - size % page;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (buffer_ == nullptr) return nullptr;
  auto block = free_blocks_.begin();
  while (block != free_blocks_.end() && block->second < size) ++block;
  if (block == free_blocks_.end()) return nullptr;
  const int32_t offset = block->first;
  // The rest of a larger block becomes a free block of its own: taking 8192 from 0 -> 1048576
  // leaves 8192 -> 1040384. An exact fit adds nothing, so no empty block enters the map. Inserting
  // into a map keeps the iterator valid for the erase that follows.
  if (block->second != size) free_blocks_[offset + size] = block->second - size;
  free_blocks_.erase(block);
  void* address = static_cast<char*>(buffer_) + offset;
  allocations_[address] = size;
  L->debug("allocated pointer=", address, ", for size=", size);
  return address;
}

bool Shmbuf::dealloc(void* address) {
  L->trace("Shmbuf::dealloc");
  std::lock_guard<std::mutex> lock(mutex_);
  // The lookup throws before either map is touched, so a wrong address or a second release leaves
  // the state unchanged.
  int32_t length = allocations_.at(address);
  const auto offset = static_cast<int32_t>(static_cast<char*>(address) - static_cast<char*>(buffer_));
  allocations_.erase(address);
  // Joins with the free block that starts where this one ends. With 4096-byte blocks free at 0 and
  // 8192, releasing the one at 4096 first grows to 8192 bytes here, then extends the block at 0 to
  // 12288, leaving one entry.
  auto next = free_blocks_.find(offset + length);
  if (next != free_blocks_.end()) {
    length += next->second;
    free_blocks_.erase(next);
  }
  // Free blocks never overlap: only the nearest one below can end here.
  auto previous = free_blocks_.lower_bound(offset);
  // The comparison with begin() must come first: without a free block below there is nothing for
  // std::prev to step back to.
  if (previous != free_blocks_.begin() && std::prev(previous)->first + std::prev(previous)->second == offset) {
    std::prev(previous)->second += length;
    return true;
  }
  free_blocks_[offset] = length;
  return true;
}

int32_t Shmbuf::get_offset_of_ptr(void* address) {
  L->trace("Shmbuf::get_offset_of_ptr");
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the first address of a block is a key, so a pointer into its middle counts as unknown. A
  // miss logs every live allocation to help find the mix-up.
  if (allocations_.count(address) != 0)
    return static_cast<int32_t>(static_cast<char*>(address) - static_cast<char*>(buffer_));
  for (const auto& [key, value] : allocations_) L->error("key:", key, "val:", value);
  L->error("unable to find addr in alloc_map=", address);
  return kNotAllocated;
}

int32_t Shmbuf::get_alloc_size(void* address) {
  L->trace("Shmbuf::get_alloc_size");
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = allocations_.find(address);
  if (found != allocations_.end()) return found->second;
  L->error("unable to find addr in alloc_map=", address);
  return kNotAllocated;
}

void Shmbuf::clear() {
  L->trace("Shmbuf::clear");
  allocations_.clear();
  free_blocks_.clear();
  // Addresses given out earlier are now unknown to dealloc and may be handed out again; the
  // mapping and its bytes stay as they are.
  free_blocks_[0] = size_;
}

void* Shmbuf::get_buf() const {
  L->trace("Shmbuf::get_buf");
  return buffer_;
}

int32_t Shmbuf::get_fd() const {
  L->trace("Shmbuf::get_fd");
  return fd_;
}

int32_t Shmbuf::get_buf_id() const {
  L->trace("Shmbuf::get_buf_id");
  return buf_id_;
}

void Shmbuf::set_buf_id(int32_t id) {
  L->trace("Shmbuf::set_buf_id");
  buf_id_ = id;
}

std::map<int32_t, int32_t> Shmbuf::free_blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return free_blocks_;
}

size_t Shmbuf::allocation_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return allocations_.size();
}

}  // namespace tvx::wox::modelrun::utils
