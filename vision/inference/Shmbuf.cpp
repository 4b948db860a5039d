#include "Shmbuf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tvx::wox::vision {

namespace {

// Removes the file only while the path still names the one that was made:
// the name may meanwhile lead elsewhere.
void remove_if_same(const std::string& path, dev_t dev, ino_t ino) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino) ::unlink(path.c_str());
}

}  // namespace

Shmbuf::Shmbuf(std::string path, uint32_t size_mib) : path_(std::move(path)) {
  // Checked before anything is created: 0 MiB cannot be mapped, and from
  // 2048 MiB on the size no longer fits the signed count its users compare.
  if (size_mib == 0 || size_mib > kMaxSizeMib) {
    error_ = "size of " + std::to_string(size_mib) + " MiB not within 1.." + std::to_string(kMaxSizeMib);
    return;
  }
  size_ = size_mib << 20;

  // Only a new file: resizing and later removing one that was there would
  // destroy someone's data, and a link (even a dangling one) counts as there.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    name_taken_ = errno == EEXIST;
    fail("open");
    return;
  }
  fd_ = fd;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    fail("fstat");
    return;
  }
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  named_ = true;
  // The creation mode went through the umask.
  if (::fchmod(fd_, 0600) != 0) {
    fail("fchmod");
    return;
  }
  // A file shorter than the mapping would raise SIGBUS on first touch.
  if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
    fail("ftruncate");
    return;
  }
  void* mapping = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (mapping == MAP_FAILED) {
    fail("mmap");
    return;
  }
  base_ = mapping;
}

void Shmbuf::fail(const char* what) {
  error_ = std::string(what) + ": " + std::strerror(errno);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // The file this set-up made is not left behind.
  remove_name();
}

void Shmbuf::remove_name() {
  if (!named_) return;
  named_ = false;
  remove_if_same(path_, dev_, ino_);
}

Shmbuf::~Shmbuf() {
  if (base_ != nullptr) {
    ::munmap(base_, size_);
    base_ = nullptr;
    ::close(fd_);
    fd_ = -1;
  }
  remove_name();
}

void Shmbuf::add_block(void* start, uint64_t size) {
  std::lock_guard<std::mutex> guard(lock_);
  blocks_[start] = size;
}

uint32_t Shmbuf::get_offset_of_ptr(void* address) {
  const auto block = find_block(address);
  return block ? static_cast<uint32_t>(block->offset) : 0;
}

std::optional<Shmbuf::Block> Shmbuf::find_block(void* address) {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = blocks_.find(address);
  if (found == blocks_.end()) return std::nullopt;
  return Block{static_cast<uint64_t>(static_cast<char*>(address) - static_cast<char*>(base_)), found->second};
}

}  // namespace tvx::wox::vision
