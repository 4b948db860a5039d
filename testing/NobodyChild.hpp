#pragma once
// A child process that dropped to the unprivileged user "nobody" (uid 65534
// where the name is unknown), for tests of what another local user can do
// to the daemon. Needs root to drop.
#include <poll.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "OrphanReaper.hpp"

namespace tgtest {

// Runs `body` in a child that dropped to the unprivileged user; its result
// (0 for success) is the child's exit status. `to_child` lets the parent
// hold the child until it closes its end.
struct Nobody {
  pid_t pid = -1;
  int ready_fd = -1;    // the child writes one byte here when it is ready
  int release_fd = -1;  // the parent closes this to let the child end

  // `as_uid`, when not 0, is another unprivileged user to drop to (its own
  // uid as group), for tests of two users beside each other.
  static Nobody start(const std::function<int(int ready, int release)>& body, uid_t as_uid = 0) {
    Nobody n;
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return n;
    const pid_t parent = ::getpid();
    n.pid = ::fork();
    if (n.pid == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      passwd* nobody = ::getpwnam("nobody");
      const uid_t uid = as_uid != 0 ? as_uid : nobody != nullptr ? nobody->pw_uid : 65534;
      const gid_t gid = as_uid != 0 ? static_cast<gid_t>(as_uid) : nobody != nullptr ? nobody->pw_gid : 65534;
      if ((as_uid != 0 && ::setgroups(0, nullptr) != 0) || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(90);
      // After the drop, which clears it: the child ends with the test.
      if (!zel::testing::end_with_starter(parent)) ::_exit(91);
      ::_exit(body(ready[1], release[0]));
    }
    ::close(ready[1]);
    ::close(release[0]);
    n.ready_fd = ready[0];
    n.release_fd = release[1];
    return n;
  }

  // Waits for the child's byte; false when it ended first.
  bool wait_ready() {
    char byte = 0;
    pollfd p{ready_fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return false;
    return ::read(ready_fd, &byte, 1) == 1;
  }

  // Lets the child end; its exit status (200 + signal when killed).
  int finish() {
    if (release_fd >= 0) ::close(release_fd);
    if (ready_fd >= 0) ::close(ready_fd);
    release_fd = ready_fd = -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
  }
};

inline void signal_ready(int ready) { (void)!::write(ready, "r", 1); }

inline void wait_release(int release) {
  char byte;
  (void)!::read(release, &byte, 1);
}

}  // namespace tgtest
