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
    if (create && ::mkdirat(dir.get(), part.c_str(), mode) == 0) {
      // The umask may have narrowed the mode; the directory is ours and new.
      ::fchmodat(dir.get(), part.c_str(), mode, 0);
    } else if (create && errno != EEXIST) {
      return UniqueFd();
    }
    dir = UniqueFd(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return dir;
}

UniqueFd open_for_append(const std::string& path, unsigned mode) {
  const size_t slash = path.rfind('/');
  const std::string dir_path = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dir = open_directory(dir_path, false, 0);
  if (!dir || name.empty()) return UniqueFd();
  UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       mode));
  if (fd) {
    ::fchmod(fd.get(), mode);  // exactly `mode`, whatever the umask
    return fd;
  }
  if (errno != EEXIST) return fd;
  return UniqueFd(::openat(dir.get(), name.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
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
