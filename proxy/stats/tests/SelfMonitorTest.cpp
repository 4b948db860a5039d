/*
 * Checks the self-monitor against hand-made stat lines and against the live /proc of the test
 * process. The parsing tests use stat_line, whose values reveal which field was read. The others
 * open descriptors or start threads, run passes directly or through the monitor's task, and look
 * at the collectors' keys and sample counts. Tests with threads poll until those threads are
 * really there, because starting one does not mean that it has run yet.
 */
#include "stats/SelfMonitor.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "concurrent/Monitor.hpp"
#include "concurrent/Task.hpp"

namespace {

using tvx::wox::common::stats::SelfMonitor;
using Key = std::vector<std::string>;

// A stat line with fields 1 .. 52: field n holds n * 10 except where given.
std::string stat_line(const std::string& comm) {
  std::string line = "4242 (" + comm + ") S";
  // The value names its field: field 10 holds 100 and field 24 holds 240, so reading a
  // neighbouring field shows up as a difference of 10.
  for (int n = 4; n <= 52; ++n) line += " " + std::to_string(n * 10);
  return line + "\n";
}

TEST(SelfMonitorTest, StatLinesAreReadAfterTheLastParenthesis) {
  // Names with blanks or parentheses would shift the fields if the line were split at blanks or
  // cut at the first ')'.
  for (const std::string comm : {"plain", "two words", "a) b) (c", ")", "x (y) z"}) {
    SCOPED_TRACE(comm);
    const auto f = SelfMonitor::parse_stat(stat_line(comm));
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->minflt, 100u);
    EXPECT_EQ(f->majflt, 120u);
    EXPECT_EQ(f->utime, 140u);
    EXPECT_EQ(f->stime, 150u);
    EXPECT_EQ(f->vsize, 230u);
    EXPECT_EQ(f->rss, 240u);
  }
}

TEST(SelfMonitorTest, UnparsableStatLinesGiveNothing) {
  auto with_field_10 = [](const std::string& value) {
    std::string line = stat_line("t");
    // The five characters replaced are " 100 " with both blanks; only field 10 holds 100.
    return line.replace(line.find(" 100 "), 5, " " + value + " ");
  };
  const std::string cases[] = {
      "",
      "4242 no parenthesis S 1 2 3",
      "4242 (short) S 40 50 60 70 80 90 100",  // stops before field 10 is complete
      with_field_10("1x0"),
      with_field_10("-100"),
      with_field_10("18446744073709551616"),  // past 64 bits
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SelfMonitor::parse_stat(text).has_value());
  }
}

TEST(SelfMonitorTest, ADirectoryDescriptorIsNotCounted) {
  zel::testing::TempDir dir;
  const auto before = SelfMonitor::count_open_fds("/proc/self/fd");
  ASSERT_TRUE(before.has_value());
  const int dir_fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  // The directory descriptor is open now, yet the count must not move; the regular file opened
  // next must raise it by exactly one.
  EXPECT_EQ(SelfMonitor::count_open_fds("/proc/self/fd"), before);
  const int file_fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file_fd, 0);
  EXPECT_EQ(SelfMonitor::count_open_fds("/proc/self/fd"), *before + 1);
  ::close(file_fd);
  ::close(dir_fd);
  EXPECT_FALSE(SelfMonitor::count_open_fds((dir / "missing").string()).has_value());
}

bool has(const std::vector<Key>& keys, const Key& key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

TEST(SelfMonitorTest, APassTagsThreadsByWatchdogNameAndSkipsTheMainThread) {
  tvx::wox::concurrent::Monitor::enableObserver();
  (void)tvx::wox::concurrent::Monitor::get_instance();

  // Keeps both threads alive until the pass is over, because a thread that has ended no longer has
  // an entry under /proc.
  std::atomic<bool> release{false};
  std::atomic<int> plain_tid{0};
  std::thread plain([&] {
    // The thread reports its kernel id itself, as std::thread offers no portable way to ask for
    // it, and that id is what the pid tag holds.
    plain_tid = static_cast<int>(::syscall(SYS_gettid));
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  using ProbeTask = tvx::wox::concurrent::Task<int>;
  auto task = ProbeTask::make("self_monitor_probe", [&](ProbeTask::Ptr, int) {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  task->run(0);
  while (plain_tid == 0 || task->get_pid() <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  auto monitor = std::make_shared<SelfMonitor>();
  monitor->sample();
  const auto keys = monitor->collector_keys();
  release = true;
  plain.join();
  task->get_completion().wait();

  for (const char* name : {"fds_open", "minor_faults", "major_faults", "vmsize", "rss"}) {
    EXPECT_TRUE(has(keys, {name})) << name;
  }
  const std::string task_tid = std::to_string(task->get_pid());
  const std::string other_tid = std::to_string(plain_tid.load());
  for (const char* name : {"user_time", "system_time"}) {
    EXPECT_TRUE(has(keys, {"pid", task_tid, "pname", "task_self_monitor_probe", name})) << name;
    EXPECT_TRUE(has(keys, {"pid", other_tid, "pname", "unknown", name})) << name;
  }
  const std::string main_tid = std::to_string(::getpid());
  // For thread collectors key[1] is the thread id, and on Linux the main thread's id equals the
  // process id. The size check passes over one-element keys such as {"fds_open"}.
  for (const auto& key : keys) EXPECT_FALSE(key.size() > 1 && key[1] == main_tid) << "main thread sampled";

  // A second pass reuses every collector: one more sample each, no new keys for live threads.
  const auto fds = monitor->get_collector("fds_open", {});
  EXPECT_EQ(fds->snapshot().count, 1u);
  monitor->sample();
  EXPECT_EQ(fds->snapshot().count, 2u);
  // The ended threads keep their collectors.
  const auto after = monitor->collector_keys();
  EXPECT_TRUE(has(after, {"pid", other_tid, "pname", "unknown", "user_time"}));
}

int threads_named(const std::string& comm) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    // If a thread ends during the walk, its name reads as empty and does not match.
    std::getline(in, name);
    if (name == comm) ++n;
  }
  return n;
}

TEST(SelfMonitorTest, TwoGetInstanceCallsShareOneObjectAndOneTask) {
  const auto first = SelfMonitor::get_instance();
  const auto second = SelfMonitor::get_instance();
  EXPECT_EQ(first, second);
  // The thread's system name is the first 15 characters of "task_statsd_publisher".
  for (int i = 0; i < 30000 && threads_named("task_statsd_pub") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The publishing service's task "statsd_publish" would be cut to the same 15 characters, so a
  // count of one also relies on that task not running in this test process.
  EXPECT_EQ(threads_named("task_statsd_pub"), 1);
  // The instance is shared by the whole process, so its task would otherwise go on sampling during
  // later tests.
  first->stop();
}

TEST(SelfMonitorTest, TheTaskSamplesEveryIntervalUntilStopped) {
  auto monitor = std::make_shared<SelfMonitor>(std::chrono::milliseconds(1));
  const auto fds = monitor->get_collector("fds_open", {});
  monitor->run();
  // Bounded polling: up to 30000 sleeps of at least 1 ms, so a monitor that never samples fails
  // the test after about half a minute instead of hanging it.
  for (int i = 0; i < 30000 && fds->snapshot().count < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  monitor->stop();
  const auto count = fds->snapshot().count;
  EXPECT_GE(count, 3u);
  // Twenty intervals of 1 ms pass here; a loop still running would raise the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fds->snapshot().count, count);
}

}  // namespace
