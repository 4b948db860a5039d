#pragma once
// Stops a daemon (and removes its folder) that a test or bench started, also
// when the starter ends without its destructors: a failed assertion that
// aborts, std::exit, an unhandled exception, a signal, SIGKILL included.
//
// A small watcher process holds the read end of a pipe whose only write end
// is the starter's. It blocks in read(): a byte means the starter stopped the
// daemon itself (`disarm`), end of file means the starter is gone; then it
// kills the daemon and removes the folder. The watcher runs in a process
// group of its own, so that a ^C meant for the starter reaches it only
// through the end of file. It signals through a pidfd opened at arm time:
// once the daemon is gone (reaped by its starter), that pid may be another
// process's, and the pidfd then refers to nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace zel::testing {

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
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      if (pidfd >= 0) ::close(pidfd);
      return;
    }
    // Built before the fork: the watcher only makes calls that are safe in
    // the child of a process with threads.
    const std::string rm = "/bin/rm";
    std::vector<const char*> argv{"rm", "-rf", "--", dir.c_str(), nullptr};
    char* const envp[] = {nullptr};
    watcher_ = ::fork();
    if (watcher_ == 0) {
      ::setpgid(0, 0);
      ::dup2(fds[0], STDIN_FILENO);
      constexpr int kPidfd = 3;
      if (pidfd >= 0 && pidfd != kPidfd) ::dup2(pidfd, kPidfd);
      ::close(1);
      ::close(2);
      if (pidfd < 0) ::close(kPidfd);
      // Nothing else of the starter stays open here: a socket or a pipe
      // held by the watcher would outlive its owner.
      if (::syscall(SYS_close_range, kPidfd + 1u, ~0u, 0u) != 0)
        for (int fd = kPidfd + 1; fd < 4096; ++fd) ::close(fd);
      char byte = 0;
      ssize_t n;
      while ((n = ::read(STDIN_FILENO, &byte, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1) ::_exit(0);
      if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, kPidfd, SIGKILL, nullptr, 0u);
      // Daemons in the folder that other watchers kill have a moment to go.
      timespec pause{0, 200'000'000};
      if (pid <= 0) ::nanosleep(&pause, nullptr);
      if (!dir.empty()) ::execve(rm.c_str(), const_cast<char* const*>(argv.data()), envp);
      ::_exit(0);
    }
    ::close(fds[0]);
    if (pidfd >= 0) ::close(pidfd);
    if (watcher_ < 0) {
      ::close(fds[1]);
      return;
    }
    write_end_ = fds[1];
  }

  // The starter stopped the daemon and cleans up itself.
  void disarm() {
    if (watcher_ <= 0) return;
    const char byte = 'd';
    while (::write(write_end_, &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(write_end_);
    while (::waitpid(watcher_, nullptr, 0) < 0 && errno == EINTR) {
    }
    watcher_ = -1;
    write_end_ = -1;
  }

 private:
  pid_t watcher_ = -1;
  int write_end_ = -1;
};

}  // namespace zel::testing
