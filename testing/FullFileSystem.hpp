#pragma once
// A small tmpfs mounted on a folder and filled up, for writers that must
// report a full disk. Mounting needs root (or CAP_SYS_ADMIN): without it
// `mounted()` is false and `why_not()` says why, for the test's skip message.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace zel::testing {

class FullFileSystem {
 public:
  // `free_bytes` stay free after the filling (a multiple of the page size
  // leaves exactly that room on tmpfs).
  explicit FullFileSystem(const std::filesystem::path& dir, size_t free_bytes = 0) : dir_(dir) {
    std::filesystem::create_directories(dir_);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") != 0) {
      why_not_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    const std::string filler = (dir_ / "filler").string();
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::vector<char> block(4096, 'f');
    off_t size = 0;
    while (fd >= 0) {
      const ssize_t n = ::write(fd, block.data(), block.size());
      if (n <= 0) break;
      size += n;
    }
    if (fd >= 0) {
      if (free_bytes > 0 && static_cast<off_t>(free_bytes) <= size)
        (void)::ftruncate(fd, size - static_cast<off_t>(free_bytes));
      ::close(fd);
    }
  }
  ~FullFileSystem() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullFileSystem(const FullFileSystem&) = delete;
  FullFileSystem& operator=(const FullFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return dir_; }

  // Every entry below the folder but the filler, folders included.
  std::vector<std::filesystem::path> left_behind() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_))
      if (entry.path().filename() != "filler") found.push_back(entry.path());
    return found;
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace zel::testing
