#include "fw_log/SafeFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tvx::wox::fw_log {

UniqueFd open_directory(const std::string& path, bool create, unsigned mode) {
  UniqueFd dir(::open(!path.empty() && path[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  size_t pos = 0;
  while (dir && pos < path.size()) {
    const size_t end = path.find('/', pos);
    const std::string part = path.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? path.size() : end + 1;
    if (part.empty() || part == ".") continue;
    const bool made = create && ::mkdirat(dir.get(), part.c_str(), mode) == 0;
    if (create && !made && errno != EEXIST) return UniqueFd();
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return next;
    if (made) {
      // The umask may have narrowed the mode. Changed through the descriptor:
      // by name, a link swapped in after mkdirat would pass the change on to
      // whatever it points at. Only a directory of our own is changed.
      struct stat st {};
      if (::fstat(next.get(), &st) == 0 && st.st_uid == ::geteuid()) ::fchmod(next.get(), mode);
    }
    dir = std::move(next);
  }
  return dir;
}

namespace {

// A log file is a regular file: a FIFO or a device planted at its name would
// block the writer or send the lines elsewhere.
UniqueFd regular_only(UniqueFd fd) {
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return UniqueFd();
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

UniqueFd open_for_append(const std::string& path, unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string dir_path = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dir = open_directory(dir_path, false, 0);
  if (!dir || name.empty()) return UniqueFd();
  // Non-blocking: opening a FIFO for writing would wait for a reader.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(::openat(dir.get(), name.c_str(), kFlags | O_CREAT | O_EXCL, mode));
  if (fd) {
    ::fchmod(fd.get(), mode);  // exactly `mode`, whatever the umask
    return regular_only(std::move(fd));
  }
  if (errno != EEXIST) return fd;
  return regular_only(UniqueFd(::openat(dir.get(), name.c_str(), kFlags)));
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tvx::wox::fw_log
