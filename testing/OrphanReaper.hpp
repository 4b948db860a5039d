#pragma once
// Stops a daemon (and removes its folder) that a test or bench started, also
// when the starter ends without its destructors: a failed assertion that
// aborts, std::exit, an unhandled exception, a signal, SIGKILL included.
//
// A small watcher process holds one end of a socket pair whose other end is
// the starter's, and a pidfd of the starter. It waits on both: a byte means
// the starter stopped the daemon itself (`disarm`); end of file, or the
// starter's pidfd becoming readable, means the starter is gone; then it
// kills the daemon, waits for it to end and removes the folder. The pidfd is
// what counts when a child the starter forked without exec still holds the
// starter's end (a spinner, a client under another user): end of file would
// come only with that child.
//
// The watcher is no child of the starter (forked from a child that ends at
// once): a harness that ends the starter's whole tree at a time-out (ctest
// kills every descendant of the test first) would end it too, before it
// could act. It runs in a process group of its own, so that a ^C meant for
// the starter reaches it only through the starter's end. It signals the
// daemon through a pidfd opened at arm time: once the daemon is gone (reaped
// by its starter), that pid may be another process's, and the pidfd then
// refers to nothing. The starter learns that the watcher is done from the end
// of file of a second pipe, whose write end only the watcher (and the rm it
// becomes) holds.
//
// Each reaper's watcher serves that reaper alone; it is released by
// `disarm` or `reap_now` (the destructor disarms), or ends by itself once it
// has acted on the starter's end.
//
// A child that the starter forks itself ends with it through
// `end_with_starter`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace zel::testing {

// First thing in a child forked by a test or bench: `sig` comes to it when
// the thread that forked it ends, however it ends (SIGKILL included). False
// when the starter (`starter`, its pid taken before the fork) is already
// gone: the child ends at once then. A change of user clears the setting,
// so a child that drops to another user calls this again after the drop.
inline bool end_with_starter(pid_t starter, int sig = SIGKILL) {
  return ::prctl(PR_SET_PDEATHSIG, sig) == 0 && ::getppid() == starter;
}

// The tree of emulated chips that an emulated daemon or utility makes in the
// temporary folder it inherits, named after its pid: one that is killed
// leaves it behind.
inline std::string emulated_chip_tree(pid_t pid) {
  std::error_code ec;
  const auto parent = std::filesystem::temp_directory_path(ec);
  return ec ? std::string() : (parent / ("tensorgate_emulated_sysfs." + std::to_string(pid))).string();
}

class OrphanReaper {
 public:
  OrphanReaper() = default;
  // `pid`: the daemon to kill (0 for none); `dir`: a folder to remove after
  // it ("" for none).
  OrphanReaper(pid_t pid, const std::string& dir) { arm(pid, dir); }
  ~OrphanReaper() { disarm(); }
  OrphanReaper(const OrphanReaper&) = delete;
  OrphanReaper& operator=(const OrphanReaper&) = delete;

  void arm(pid_t pid, const std::string& dir) {
    disarm();
    // Never a bare pid: without a pidfd the daemon is not signalled.
    const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)) : -1;
    const int starter = static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0u));
    int control[2] = {-1, -1};
    int done[2] = {-1, -1};
    const bool made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, control) == 0 &&
                      ::pipe2(done, O_CLOEXEC) == 0;
    // Built before the fork: the watcher only makes calls that are safe in
    // the child of a process with threads.
    const std::string rm = "/bin/rm";
    std::vector<const char*> argv{"rm", "-rf", "--", dir.c_str(), nullptr};
    char* const envp[] = {nullptr};
    const pid_t middle = made ? ::fork() : -1;
    if (middle == 0) {
      if (::fork() != 0) ::_exit(0);
      ::setpgid(0, 0);
      constexpr int kPidfd = 3;
      constexpr int kStarter = 4;
      constexpr int kDone = 5;
      // Each to a number none of them lands on first.
      const int control_copy = ::fcntl(control[1], F_DUPFD, kDone + 1);
      const int done_copy = ::fcntl(done[1], F_DUPFD, kDone + 1);
      const int pidfd_copy = pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD, kDone + 1) : -1;
      const int starter_copy = starter >= 0 ? ::fcntl(starter, F_DUPFD, kDone + 1) : -1;
      if (control_copy < 0 || done_copy < 0) ::_exit(0);
      ::dup2(control_copy, STDIN_FILENO);
      ::close(STDOUT_FILENO);
      ::close(STDERR_FILENO);
      if (pidfd_copy >= 0) ::dup2(pidfd_copy, kPidfd); else ::close(kPidfd);
      if (starter_copy >= 0) ::dup2(starter_copy, kStarter); else ::close(kStarter);
      // The starter waits for the byte written here once all is done, not
      // for the end of file: a child another of its threads forked while
      // this one was set up holds a copy of this end and would put it off.
      ::dup2(done_copy, kDone);
      // Nothing else of the starter stays open here: a socket or a pipe
      // held by the watcher would outlive its owner.
      if (::syscall(SYS_close_range, kDone + 1u, ~0u, 0u) != 0)
        for (int fd = kDone + 1; fd < 4096; ++fd) ::close(fd);
      pollfd watched[2] = {{STDIN_FILENO, POLLIN, 0}, {starter_copy >= 0 ? kStarter : -1, POLLIN, 0}};
      while (::poll(watched, 2, -1) < 0 && errno == EINTR) {
      }
      if ((watched[0].revents & POLLIN) != 0) {
        char byte = 0;
        ssize_t n;
        while ((n = ::read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
        }
        if (n == 1) {
          const char finished = 'f';
          while (::write(kDone, &finished, 1) < 0 && errno == EINTR) {
          }
          ::_exit(0);
        }
      }
      if (pidfd_copy >= 0 && ::syscall(SYS_pidfd_send_signal, kPidfd, SIGKILL, nullptr, 0u) == 0) {
        // Gone before its folder goes: a daemon still in a call could make
        // an entry in it after the removal. Readable once it has ended.
        pollfd gone{kPidfd, POLLIN, 0};
        while (::poll(&gone, 1, 2000) < 0 && errno == EINTR) {
        }
      }
      // Daemons in the folder that other watchers kill have a moment to go.
      timespec pause{0, 200'000'000};
      if (pid <= 0) ::nanosleep(&pause, nullptr);
      if (!dir.empty()) {
        const pid_t remover = ::fork();
        if (remover == 0) {
          ::close(kDone);
          ::execve(rm.c_str(), const_cast<char* const*>(argv.data()), envp);
          ::_exit(127);
        }
        if (remover > 0)
          while (::waitpid(remover, nullptr, 0) < 0 && errno == EINTR) {
          }
      }
      const char finished = 'f';
      while (::write(kDone, &finished, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    for (int fd : {pidfd, starter, control[1], done[1]})
      if (fd >= 0) ::close(fd);
    if (middle > 0) {
      while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
      }
      control_ = control[0];
      done_ = done[0];
      owner_ = ::getpid();
      return;
    }
    for (int fd : {control[0], done[0]})
      if (fd >= 0) ::close(fd);
  }

  // What the watcher does when the starter is gone, done now: the daemon
  // killed, the folder removed (for a daemon that had to be killed, or a
  // test that stops at a failed assertion).
  void reap_now() {
    if (control_ < 0) return;
    ::close(control_);
    control_ = -1;
    wait_done();
  }

  // The starter stopped the daemon and cleans up itself.
  void disarm() {
    if (control_ < 0) return;
    // A child forked without exec that ends through exit() (a death test)
    // runs this on its copy: only the starter's own disarm counts.
    const char byte = 'd';
    while (::getpid() == owner_ && ::send(control_, &byte, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    ::close(control_);
    control_ = -1;
    wait_done();
  }

 private:
  // The watcher's byte, or the end of file if it ended without one.
  void wait_done() {
    char byte = 0;
    while (::getpid() == owner_ && ::read(done_, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(done_);
    done_ = -1;
  }

  int control_ = -1;
  int done_ = -1;
  pid_t owner_ = -1;
};

}  // namespace zel::testing
