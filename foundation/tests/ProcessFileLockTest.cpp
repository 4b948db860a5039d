/*
 * Tests ProcessFileLock between real processes, since a refused start ends the calling process and
 * a lock must be seen from outside its holder. Calls that may end the process run in a forked
 * child whose exit status and standard error are collected, and a second helper keeps a rival
 * process holding the lock. The tests follow the lock file from creation through refusal, stale
 * leftovers and forking to deletion, each in its own temporary directory. Pipes set the order
 * between processes: closing a write end is the signal to go on.
 */
#include "utils/ProcessFileLock.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "utils/proc.hpp"

using tvx::wox::utils::process_file_lock::ProcessFileLock;
using ::testing::HasSubstr;
using ::testing::Not;
using zel::testing::TempDir;
namespace stdfs = std::filesystem;

namespace {

// Ends with a space, and the full message adds another before the quoted path, so the exact
// comparison below expects two.
constexpr const char* kRunning = "fatal: check tensorgate daemon already running? if not, remove ";

struct ChildResult {
  // Stays -1 if no pipe could be made. A child killed by a signal gives 128 plus its number, for
  // example 137 for signal 9.
  int exit_status = -1;
  std::string err;
};

// Runs `fn` in a forked child with its standard error captured. A child that
// returns from `fn` exits with 0; the helpers under test end it with 1.
ChildResult run_in_child(const std::function<void()>& fn) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  // fork copies unwritten buffers, and a child that ends through exit would print them a second
  // time.
  std::cout.flush();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], STDERR_FILENO);
    close(pipefd[0]);
    fn();
    // _exit flushes no streams. It is used so that the child does not carry on with the rest of
    // the test program.
    std::cerr.flush();
    _exit(0);
  }
  // While the parent keeps its own write end open, the read loop below never sees end of file.
  close(pipefd[1]);
  ChildResult r;
  char buf[256];
  ssize_t n = 0;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  int status = 0;
  // Reaped only after the pipe is drained. Waiting first could deadlock with a child blocked on a
  // full pipe.
  waitpid(pid, &status, 0);
  r.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// A second process that takes the lock, says so through a pipe and holds it
// until released.
class LockHolder {
 public:
  // Returns only after the child has reported, so locked() is final from then on. If the pipes
  // cannot be made, no child exists and locked() is false.
  explicit LockHolder(const stdfs::path& path) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) return;
    std::cout.flush();
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      ProcessFileLock lock(path);
      // If this call ends the child instead of returning, nothing is written, the parent reads end
      // of file and locked_ stays false.
      const char ok = lock.create_proxy_lock() ? 'L' : 'x';
      (void)!write(ready[1], &ok, 1);
      char c;
      // No byte is ever sent. The read blocks until the parent closes its end, which also happens
      // if the parent dies.
      while (read(release[0], &c, 1) > 0) {
      }
      _exit(0);  // without close_file: the file stays behind, stale
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char c = 0;
    locked_ = read(ready[0], &c, 1) == 1 && c == 'L';
    close(ready[0]);
  }
  ~LockHolder() { stop(); }

  bool locked() const { return locked_; }
  // The descriptor must be closed before waiting, or the child would never leave its read. Both
  // fields are reset, so the destructor can call this again without effect.
  void stop() {
    if (release_fd_ >= 0) {
      close(release_fd_);
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

}  // namespace

TEST(ProcessFileLock, LockHeldByAnotherProcessRefusesStart) {
  TempDir tmp;
  const auto path = tmp / "proxy.pid";
  LockHolder holder(path);
  ASSERT_TRUE(holder.locked());

  ProcessFileLock lock(path);
  const auto check = run_in_child([&] { lock.check_proxy_running(); });
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_THAT(check.err, HasSubstr(std::string("[ProcessFileLock] ") + kRunning + " \"" + path.string() + "\"\n"));

  // The check passed (file created between check and lock): the lock decides.
  const auto create = run_in_child([&] { lock.create_proxy_lock(); });
  EXPECT_EQ(create.exit_status, 1);
  EXPECT_THAT(create.err, HasSubstr(kRunning));

  // The attempts ran in children, so this process's object never became the owner.
  EXPECT_EQ(lock.get_current_owner_pid(), -1);
  EXPECT_TRUE(stdfs::exists(path));
}

TEST(ProcessFileLock, StaleFileWithoutHolderDoesNotBlock) {
  TempDir tmp;
  const auto path = tmp / "proxy.pid";
  {
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
  }  // the holder ended without removing the file
  ASSERT_TRUE(stdfs::exists(path));

  ProcessFileLock lock(path);
  // Called directly and not in a child: a refusal here would end the whole test program.
  lock.check_proxy_running();  // returns: nobody holds the lock
  EXPECT_TRUE(lock.create_proxy_lock());
  EXPECT_EQ(lock.get_current_owner_pid(), getpid());
  EXPECT_EQ(stdfs::file_size(path), 0u);  // nothing is written into it

  EXPECT_EQ(lock.close_file(), 0);
  EXPECT_FALSE(stdfs::exists(path));
}

TEST(ProcessFileLock, HolderRefusesOthersAndFreesThePathOnClose) {
  TempDir tmp;
  const auto path = tmp / "proxy.pid";
  ProcessFileLock lock(path);
  lock.check_proxy_running();  // no file yet
  ASSERT_TRUE(lock.create_proxy_lock());

  // A forked child inherits our descriptor, yet a lock of its own is refused.
  const auto other = run_in_child([&] {
    ProcessFileLock second(path);
    second.check_proxy_running();
  });
  EXPECT_EQ(other.exit_status, 1);
  EXPECT_THAT(other.err, HasSubstr(kRunning));

  EXPECT_EQ(lock.close_file(), 0);
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_EQ(lock.get_current_owner_pid(), -1);

  const auto next = run_in_child([&] {
    ProcessFileLock second(path);
    second.check_proxy_running();
    // Separate exit codes tell the failures apart: 2 for no lock, 3 for a file not deleted, 1 for
    // a refusal by the helper itself.
    if (!second.create_proxy_lock()) _exit(2);
    _exit(second.close_file() == 0 ? 0 : 3);
  });
  EXPECT_EQ(next.exit_status, 0) << next.err;
}

TEST(ProcessFileLock, OnlyTheHolderDeletesTheFile) {
  TempDir tmp;
  const auto path = tmp / "proxy.pid";
  std::ofstream(path).put('\n');

  ProcessFileLock never_locked(path);
  // An object that never took the lock must not remove a file it merely points at.
  EXPECT_EQ(never_locked.close_file(), -1);
  EXPECT_TRUE(stdfs::exists(path));

  // The holder's file was removed by hand and another instance made a new one.
  ProcessFileLock lock(path);
  ASSERT_TRUE(lock.create_proxy_lock());
  stdfs::remove(path);
  std::ofstream(path).put('\n');
  // The path now names a different file from the one that was locked, so closing reports -1 and
  // leaves the other instance's file in place.
  EXPECT_EQ(lock.close_file(), -1);
  EXPECT_TRUE(stdfs::exists(path));
}

TEST(ProcessFileLock, LockSurvivesForkIntoADaemonChild) {
  TempDir tmp;
  const auto path = tmp / "proxy.pid";
  int report[2];
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  int release[2];
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  std::cout.flush();
  std::fflush(nullptr);

  const pid_t parent = fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    // The starting process locks, forks the daemon and exits at once.
    close(report[0]);
    // The daemon inherits this process's descriptors. With a write end still open among them, its
    // read below would never end.
    close(release[1]);
    ProcessFileLock lock(path);
    lock.create_proxy_lock();
    if (fork() == 0) {
      char c;
      while (read(release[0], &c, 1) > 0) {
      }
      const char result = lock.close_file() == 0 ? 'D' : 'x';
      (void)!write(report[1], &result, 1);
      _exit(0);
    }
    // Exits without close_file. The lock lives on through the descriptor the daemon inherited.
    _exit(0);
  }
  close(report[1]);
  close(release[0]);
  waitpid(parent, nullptr, 0);

  // Only the daemon child is left, and it still keeps others out.
  ProcessFileLock lock(path);
  const auto check = run_in_child([&] { lock.check_proxy_running(); });
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_THAT(check.err, HasSubstr(kRunning));

  close(release[1]);
  char result = 0;
  // The daemon is not a direct child and cannot be waited for, so its report is what shows that it
  // has finished with the file.
  EXPECT_EQ(read(report[0], &result, 1), 1);
  close(report[0]);
  EXPECT_EQ(result, 'D') << "the daemon child could not delete its lock file";
  EXPECT_FALSE(stdfs::exists(path));
}

TEST(ProcessFileLock, SymbolicLinkIsNotFollowed) {
  TempDir tmp;
  const auto target = tmp / "target";
  const auto path = tmp / "proxy.pid";
  // The target does not exist, so following the link while creating the lock file would bring it
  // into being. The last check looks for exactly that.
  stdfs::create_symlink(target, path);

  ProcessFileLock lock(path);
  const auto r = run_in_child([&] {
    lock.check_proxy_running();
    lock.create_proxy_lock();
  });
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("fatal: failed to open lock file: "));
  EXPECT_FALSE(stdfs::exists(target));
}

TEST(ProcessFileLock, DescriptorIsNotInheritedByCommands) {
  TempDir tmp;
  const auto path = tmp / "proxy.pid";
  ProcessFileLock lock(path);
  ASSERT_TRUE(lock.create_proxy_lock());
  // Here /proc/self is the listing command itself, so this shows which descriptors it was started
  // with.
  const auto listing = tvx::wox::utils::proc::exec_and_get_output("ls -l /proc/self/fd/");
  // Proves that the listing has entries. An empty one would pass the next check for the wrong
  // reason.
  EXPECT_THAT(listing, HasSubstr("->"));
  EXPECT_THAT(listing, Not(HasSubstr(path.string())));
  EXPECT_EQ(lock.close_file(), 0);
}
