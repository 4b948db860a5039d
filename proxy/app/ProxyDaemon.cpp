// Detaching into the background, and the pid in the pid file.
//
// The parent waits until the child has become a session leader, moved its
// standard descriptors to the null device and written its pid, then exits 0;
// a child that ends before writing the marker makes the parent fail. The
// pid-file lock is an open-file lock that the child inherits, so the process
// that stays running holds it once the parent has gone.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/ProxyApp.hpp"
#include "concurrent/ThreadName.hpp"
#include "logger/Logger.hpp"
#include "protocol/proxy_proto.hpp"

namespace tvx::wox::proxy {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("daemon-helper");

// How long the parent waits for a child that closed the pipe without the marker.
constexpr auto kChildReapWait = std::chrono::seconds(2);

size_t count_threads() {
  std::error_code ec;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

// No later file or socket may take the numbers of the standard descriptors,
// or output meant for them would land there.
bool standard_descriptors_to_null() {
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return false;
  bool ok = true;
  for (int fd = 0; fd <= 2; ++fd) {
    if (null_fd != fd && ::dup2(null_fd, fd) < 0) ok = false;
  }
  if (null_fd > 2) ::close(null_fd);
  return ok;
}

bool read_marker(int fd, uint64_t& marker) {
  uint8_t buffer[sizeof(uint64_t)] = {};
  size_t filled = 0;
  for (;;) {
    uint8_t scratch[sizeof(uint64_t)];
    const ssize_t got = ::read(fd, scratch, sizeof(scratch));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (ssize_t i = 0; i < got && filled < sizeof(buffer); ++i) buffer[filled++] = scratch[i];
  }
  std::memcpy(&marker, buffer, sizeof(marker));
  return filled == sizeof(buffer);
}

std::string describe_child_end(pid_t child) {
  const auto deadline = std::chrono::steady_clock::now() + kChildReapWait;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t reaped = ::waitpid(child, &status, WNOHANG);
    if (reaped == child) {
      if (WIFEXITED(status)) return fmt::format("child {} exited with status {}", child, WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return fmt::format("child {} was killed by signal {}", child, WTERMSIG(status));
      return fmt::format("child {} ended", child);
    }
    if (reaped < 0 && errno != EINTR) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fmt::format("child {} closed the pipe without its marker", child);
}

}  // namespace

void ProxyApp::ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", O_RDWR);
    // open takes the lowest free number, which is this one; anything else is not ours to keep.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

void ProxyApp::daemonize() {
  const size_t threads = count_threads();
  if (threads > 1) L->warn("forking while other threads run; they will not exist in the daemon, threads:", threads);

  int fds[2] = {-1, -1};
  const int ret = ::pipe2(fds, 0);
  if (ret != 0) {
    L->warn(fmt::format("failed to create pipe, cannot fork, errno={} ret={}", errno, ret));
    end_process(1);
  }

  const pid_t child = ::fork();
  if (child < 0) {
    const int err = errno;
    L->error(fmt::format("fatal: failed to fork the daemon, err: {}, {}", err, std::strerror(err)));
    end_process(1);
  }

  if (child > 0) {
    L->debug("parent waiting for child to setup");
    ::close(fds[1]);
    uint64_t marker = 0;
    const bool complete = read_marker(fds[0], marker);
    ::close(fds[0]);
    if (complete && marker == vermagic) {
      L->debug(fmt::format("parent has received notification from child, letting go {:#x}", marker));
      end_process(0);
    }
    L->error("fatal: the daemon did not complete its start-up:", describe_child_end(child));
    end_process(1);
  }

  ::close(fds[0]);
  // The kernel id of the main thread changed with the fork: log lines carry it.
  {
    std::string name;
    int32_t tid = -1;
    concurrent::task_get_current_name_pid(name, tid);
    concurrent::task_setup_current_name_pid(name == "n/a" ? "telvix_main" : name);
  }
  ::umask(022);
  if (::setsid() < 0) {
    const int err = errno;
    L->error(fmt::format("fatal: failed to set sid, err: {}, {}", err, std::strerror(err)));
    end_process(1);
  }
  // The pid file names the process that stays running before the parent
  // lets go; written while the standard descriptors are still the starter's,
  // so that a pid file that cannot be written is reported where it started.
  write_pid();
  if (!standard_descriptors_to_null()) {
    L->error("fatal: cannot move the standard descriptors to /dev/null:", std::strerror(errno));
    end_process(1);
  }
  const uint64_t marker = vermagic;
  ssize_t written = -1;
  do {
    written = ::write(fds[1], &marker, sizeof(marker));
  } while (written < 0 && errno == EINTR);
  ::close(fds[1]);
}

void ProxyApp::write_pid() {
  const std::filesystem::path path = pid_file_path();
  // A pid file that cannot be written is refused as one that cannot be
  // opened: the start fails, and fatal removes the file while it is ours.
  const auto refuse = [&](const std::string& why) {
    fatal(1, "fatal: cannot write the pid into " + path.string() + " : " + why);
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) refuse(std::strerror(errno));
  // Only into the file that our lock covers: another description of it sees
  // the lock as held, a file that replaced it does not.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  const bool ours = fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
  if (!ours) {
    ::close(fd);
    refuse("the pid file is no longer the locked one");
  }
  const std::string text = std::to_string(::getpid()) + "\n";
  int err = 0;
  if (::ftruncate(fd, 0) != 0) err = errno;
  size_t done = 0;
  while (err == 0 && done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      err = wrote < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<size_t>(wrote);
  }
  // Some file systems report a write that did not reach them only here.
  if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
  if (err != 0) refuse(std::strerror(err));
}

}  // namespace tvx::wox::proxy
