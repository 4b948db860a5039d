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

// Runs `body` in a child that reports a pid through a pipe and then waits
// to be killed; returns the reported pid after the child was SIGKILLed.
template <typename Body>
pid_t kill_starter_after(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t starter = ::fork();
  if (starter == 0) {
    ::close(fds[0]);
    const pid_t reported = body();
    (void)!::write(fds[1], &reported, sizeof reported);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t reported = -1;
  if (::read(fds[0], &reported, sizeof reported) != sizeof reported) reported = -1;
  ::close(fds[0]);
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

TEST(StartedDaemonTest, TheReaperStopsAndRemovesOnlyWhenItsStarterIsGone) {
  zel::testing::TempDir dir;
  for (const bool disarmed : {false, true}) {
    SCOPED_TRACE(disarmed ? "disarmed" : "starter killed");
    const fs::path folder = dir / (disarmed ? "kept" : "removed");
    fs::create_directories(folder / "deep");
    std::ofstream(folder / "deep" / "file") << "x";
    const pid_t sleeper = ::fork();
    if (sleeper == 0) {
      for (;;) ::pause();
    }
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
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (fs::exists(folder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(fs::exists(folder));
    }
    ::waitpid(sleeper, nullptr, 0);
  }
}

}  // namespace
