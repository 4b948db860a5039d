// A daemon that a test or bench starts never outlives its starter: when the
// starter is killed (here by SIGKILL, which runs no destructor) the daemon
// is stopped and the folder handed to the reaper is removed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "DaemonProcess.hpp"
#include "OrphanReaper.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;

// Gone, or a zombie nobody reaped: it runs no more.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ended(pid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return ended(pid);
}

// A child that sleeps until this process, its starter, ends.
pid_t fork_sleeper() {
  const pid_t test = ::getpid();
  const pid_t sleeper = ::fork();
  if (sleeper == 0) {
    if (zel::testing::end_with_starter(test))
      for (;;) ::pause();
    ::_exit(0);
  }
  return sleeper;
}

// Whether `folder` is gone within 10 s (its watcher removes it).
bool gone_soon(const std::filesystem::path& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !std::filesystem::exists(folder);
}
// Every descendant of `pid`, deepest first, the way ctest ends a test at
// its time-out: the process stopped, then its tree killed.
void kill_tree(pid_t pid) {
  ::kill(pid, SIGSTOP);
  std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t child = 0; list >> child;) kill_tree(child);
  ::kill(pid, SIGKILL);
}

// Runs `body` in a child that reports what it returns (pids) through a pipe
// and then waits to be killed; returns the report after the child was
// SIGKILLed (with every process under it when `whole_tree`).
template <typename Body>
auto kill_starter_after(Body body, bool whole_tree = false) {
  using Report = decltype(body());
  int fds[2];
  if (::pipe(fds) != 0) return Report{};
  const pid_t test = ::getpid();
  const pid_t starter = ::fork();
  if (starter == 0) {
    if (!zel::testing::end_with_starter(test)) ::_exit(1);
    ::close(fds[0]);
    const Report reported = body();
    (void)!::write(fds[1], &reported, sizeof reported);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  Report reported{};
  if (::read(fds[0], &reported, sizeof reported) != sizeof reported) reported = Report{};
  ::close(fds[0]);
  if (whole_tree) kill_tree(starter);
  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  return reported;
}

TEST(StartedDaemonTest, AKilledStarterTakesItsDaemonAlong) {
  zel::testing::TempDir dir;
  const pid_t daemon = kill_starter_after([&] {
    // The killed daemon's own leftovers stay in the test's folder.
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    auto* process = new tgtest::DaemonProcess(TENSORGATE_EMULATED_BINARY, dir.path(), "WARNING");
    process->mock_client = false;
    process->extra_args = {"--chips", "1"};
    return process->start() ? process->pid() : -1;
  });
  ASSERT_GT(daemon, 0);
  EXPECT_TRUE(ends_within(daemon, std::chrono::seconds(10)));
  if (!ended(daemon)) ::kill(daemon, SIGKILL);  // not left behind by a failure either
}

// A harness that ends the starter's whole tree leaves the reaper to act.
TEST(StartedDaemonTest, AStarterKilledWithItsWholeTreeLeavesNoFolder) {
  zel::testing::TempDir dir;
  const fs::path folder = dir / "removed";
  fs::create_directories(folder / "deep");
  std::ofstream(folder / "deep" / "file") << "x";
  const pid_t started = kill_starter_after(
      [&] {
        new zel::testing::OrphanReaper(0, folder.string());
        return ::getpid();
      },
      true);
  EXPECT_GT(started, 0);
  EXPECT_TRUE(gone_soon(folder));
}

// A child forked without exec that ends through exit() (a death test) runs
// the destructors of the starter's static reapers on its copies.
TEST(StartedDaemonTest, AForkedChildsCopyOfTheReaperDoesNotDisarmIt) {
  zel::testing::TempDir dir;
  const fs::path folder = dir / "removed";
  fs::create_directories(folder);
  const pid_t started = kill_starter_after([&] {
    auto* reaper = new zel::testing::OrphanReaper(0, folder.string());
    const pid_t child = ::fork();
    if (child == 0) {
      reaper->disarm();
      ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return ::getpid();
  });
  EXPECT_GT(started, 0);
  EXPECT_TRUE(gone_soon(folder));
}

TEST(StartedDaemonTest, TheReaperStopsAndRemovesOnlyWhenItsStarterIsGone) {
  zel::testing::TempDir dir;
  for (const bool disarmed : {false, true}) {
    SCOPED_TRACE(disarmed ? "disarmed" : "starter killed");
    const fs::path folder = dir / (disarmed ? "kept" : "removed");
    fs::create_directories(folder / "deep");
    std::ofstream(folder / "deep" / "file") << "x";
    const pid_t sleeper = fork_sleeper();
    const pid_t reported = kill_starter_after([&] {
      auto* reaper = new zel::testing::OrphanReaper(sleeper, folder.string());
      if (disarmed) reaper->disarm();
      return sleeper;
    });
    EXPECT_EQ(reported, sleeper);
    if (disarmed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_FALSE(ended(sleeper));
      EXPECT_TRUE(fs::exists(folder / "deep" / "file"));
      ::kill(sleeper, SIGKILL);
    } else {
      EXPECT_TRUE(ends_within(sleeper, std::chrono::seconds(10)));
      EXPECT_TRUE(gone_soon(folder));
    }
    ::waitpid(sleeper, nullptr, 0);
  }
}

// Children that the starter forked itself, without exec: one that ends with
// it, and one that does not and holds every descriptor the starter had (a
// spinner, a client under another user), the reaper's pipe included. The
// reaper acts when the starter is gone, not when the last holder of its pipe
// is.
TEST(StartedDaemonTest, ChildrenOfAKilledStarterEndWithItOrDoNotHoldItsReaperBack) {
  zel::testing::TempDir dir;
  const fs::path folder = dir / "removed";
  fs::create_directories(folder);
  std::ofstream(folder / "file") << "x";
  const pid_t sleeper = fork_sleeper();
  struct Children {
    pid_t follower = -1;
    pid_t holder = -1;
  };
  const Children children = kill_starter_after([&] {
    auto* reaper = new zel::testing::OrphanReaper(sleeper, folder.string());
    (void)reaper;
    const pid_t starter = ::getpid();
    Children forked;
    forked.follower = ::fork();
    if (forked.follower == 0) {
      if (zel::testing::end_with_starter(starter))
        for (;;) ::pause();
      ::_exit(0);
    }
    forked.holder = ::fork();
    if (forked.holder == 0) {
      // Ends by itself a while after the test looked.
      ::alarm(60);
      for (;;) ::pause();
    }
    return forked;
  });
  ASSERT_GT(children.follower, 0);
  ASSERT_GT(children.holder, 0);
  EXPECT_TRUE(ends_within(children.follower, std::chrono::seconds(10)));
  EXPECT_TRUE(ends_within(sleeper, std::chrono::seconds(10)));
  EXPECT_TRUE(gone_soon(folder));
  EXPECT_FALSE(ended(children.holder));
  ::kill(children.holder, SIGKILL);
  if (!ended(children.follower)) ::kill(children.follower, SIGKILL);
  if (!ended(sleeper)) ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, nullptr, 0);
}

}  // namespace
