/*
 * Sets up a listening Unix socket in two steps and cleans up after it. The first step, init(),
 * checks the path length, clears away a dead socket file, creates and binds the pipe, records what
 * it bound and sets the file mode; listen() then starts accepting and refuses to run if the pipe
 * was not created. The recorded sockets sit in one list for the whole process, guarded by a mutex,
 * which remove_bound_sockets() walks to unlink the files.
 */
#include "transporter/UVUnixInterface.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

#include "common/zt_status_code.h"
#include "logger/Logger.hpp"
#include "transporter/UVConnectionInfo.hpp"

namespace tvx::wox::proxy::transporter {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("UVUnixInterface");

// Device and inode identify the file itself, so a different socket later bound at the same path
// can be told apart from ours.
struct BoundSocket {
  std::string path;
  dev_t device;
  ino_t inode;
};

// Held around each access to the list from bound_sockets(), since instances may add to it while
// remove_bound_sockets() reads it.
std::mutex& bound_mutex() {
  static std::mutex m;
  return m;
}

std::vector<BoundSocket>& bound_sockets() {
  static std::vector<BoundSocket> sockets;
  return sockets;
}

}  // namespace

UVUnixInterface::UVUnixInterface(uv_loop_t* loop, std::shared_ptr<conf_mgmnt::proxy::UnixInterface> record,
                                 std::shared_ptr<IServerTransporter> transporter, std::string name)
    : UVListeningInterface(loop, std::move(transporter), std::move(name), UVConnectionInfo::kUnix, L),
      record_(std::move(record)) {}

// Without a record this is empty, which init() refuses; past that check record_ is therefore not
// null.
std::string UVUnixInterface::describe() { return record_ ? record_->socket_path.string() : std::string(); }

// Probes with a real connection attempt. The copy into sun_path includes the terminating zero and
// has no length check of its own, so init() must have bounded the path first.
bool UVUnixInterface::someone_accepts_on(const std::string& path) {
  // Non-blocking, so a listener with a full backlog yields EAGAIN at once instead of holding up
  // the start.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A listener answers at once, or is busy (its backlog full); a socket file
  // that nobody listens on refuses.
  const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 || errno == EAGAIN ||
                    errno == EINPROGRESS;
  ::close(fd);
  // The result was worked out before close, which may overwrite errno.
  return live;
}

// Returns true when the path is free for bind, which fails if any file is already there.
bool UVUnixInterface::remove_stale_socket(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path counts as something other than a
  // socket and is refused, even if it points to one.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    L->error(name_ + ":", "fatal: cannot inspect the socket path", path, ":", std::strerror(errno));
    return false;
  }
  if (!S_ISSOCK(st.st_mode)) {
    L->error(name_ + ":", "fatal: refusing to replace", path, ": it exists and is not a socket");
    return false;
  }
  if (someone_accepts_on(path)) {
    L->error(name_ + ":", "fatal: a running daemon accepts connections on", path,
             ": stop it first or configure another socket path");
    return false;
  }
  // ENOENT here means the file vanished after the lstat, which is the wanted outcome.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    L->error(name_ + ":", "fatal: cannot remove the stale socket", path, ":", std::strerror(errno));
    return false;
  }
  L->debug(name_ + ":", "removed the socket left at", path);
  return true;
}

int32_t UVUnixInterface::init() {
  const std::string path = describe();
  // The array must also hold the terminating zero: on Linux sun_path has 108 bytes, so a path of
  // 107 passes and one of 108 is refused.
  if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) {
    L->error(name_ + ":", "fatal: socket path", path.empty() ? "(empty)" : path, "must be 1 to",
             sizeof(sockaddr_un{}.sun_path) - 1, "bytes long");
    return ZT_CONNECTION_ERROR;
  }
  if (!remove_stale_socket(path)) return ZT_CONNECTION_ERROR;

  int rc = uv_pipe_init(loop_, &handle_, 0);
  L->debug(name_ + ":", "uv_pip_init:", rc);
  if (rc < 0) {
    L->error(name_ + ":", "fatal: cannot create the socket for", path, ":", uv_strerror(rc));
    return ZT_CONNECTION_ERROR;
  }
  // Set before the bind, so it tells listen() that the handle exists, not that it has an address.
  initialised_ = true;
  rc = uv_pipe_bind(&handle_, path.c_str());
  L->debug(name_ + ":", "uv_pip_bid:", rc, "path:", path);
  if (rc < 0) {
    // libuv reports a missing folder as "permission denied".
    std::error_code ec;
    // A bare file name has an empty parent path; then no folder can be missing and libuv's own
    // text is logged.
    const auto folder = std::filesystem::path(path).parent_path();
    const bool no_folder = rc == UV_EACCES && !folder.empty() && !std::filesystem::exists(folder, ec);
    L->error(name_ + ":", "fatal: cannot bind the socket", path, ":",
             no_folder ? "the folder " + folder.string() + " does not exist" : std::string(uv_strerror(rc)));
    return ZT_CONNECTION_ERROR;
  }
  struct stat bound {};
  // Recorded before the mode is set, so the file is still removed at the end if chmod fails.
  if (::lstat(path.c_str(), &bound) == 0 && S_ISSOCK(bound.st_mode)) {
    std::lock_guard<std::mutex> lock(bound_mutex());
    bound_sockets().push_back({path, bound.st_dev, bound.st_ino});
  }
  // Set explicitly: the mode bind gives depends on the umask.
  if (::chmod(path.c_str(), static_cast<mode_t>(record_->socket_mode)) != 0) {
    L->error(name_ + ":", "fatal: cannot set the mode of", path, ":", std::strerror(errno));
    return ZT_CONNECTION_ERROR;
  }
  return ZT_SUCCESS;
}

// Clearing the list at the end makes a second call do nothing; an entry whose unlink failed is
// dropped too.
void UVUnixInterface::remove_bound_sockets() {
  std::lock_guard<std::mutex> lock(bound_mutex());
  for (const auto& s : bound_sockets()) {
    struct stat st {};
    if (::lstat(s.path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != s.device ||
        st.st_ino != s.inode) {
      L->debug("not removing", s.path, ": it is no longer the socket this daemon bound");
      continue;
    }
    if (::unlink(s.path.c_str()) != 0) {
      L->warn("cannot remove the socket", s.path, ":", std::strerror(errno));
    } else {
      L->debug("removed the socket", s.path);
    }
  }
  bound_sockets().clear();
}

// Returns libuv codes, unlike init(), which returns ZT codes.
int32_t UVUnixInterface::listen() {
  if (!initialised_) return UV_EINVAL;
  const int rc = start_listening();
  L->debug(name_ + ":", "uv_listen:", rc);
  if (rc < 0) L->error(name_ + ":", "fatal: cannot listen on", describe(), ":", uv_strerror(rc));
  return rc;
}

}  // namespace tvx::wox::proxy::transporter
