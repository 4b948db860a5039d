// The timing seam: the bridge's sleep through it, resumption after signals,
// the production clock, and the two process-wide settings.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "VirtualClock.hpp"
#include "io/ZelioTiming.hpp"

namespace {

using namespace std::chrono_literals;
using tvx::wox::emulator::ScopedVirtualClock;
namespace io = tvx::wox::zeldevice::io;

// Checks the millisecond sleep, the replaceable clock beneath it, and the process-wide wait
// ceiling and dump folder. Most tests install a fake clock, call the code, and read back what the
// clock was asked to do, so no real time passes; the signal test sleeps for real. The installed
// clock and both settings are shared by the whole process, so a test that changes one must put it
// back before it ends.
TEST(ZelioSleep, CountsBelowOneReturnAtOnce) {
  ScopedVirtualClock scoped;
  EXPECT_EQ(zelio_sleep_ms(0), 0);
  EXPECT_EQ(zelio_sleep_ms(-5), -5);
  EXPECT_EQ(scoped.clock().sleeps(), 0u);
}

TEST(ZelioSleep, SleepsItsTimeOnTheSeam) {
  ScopedVirtualClock scoped;
  EXPECT_EQ(zelio_sleep_ms(1500), 0);
  EXPECT_EQ(scoped.clock().sleeps(), 1u);
  EXPECT_EQ(scoped.clock().slept(), 1500ms);
}

// Interrupted twice, then done: every retry asks for what was left.
class InterruptedClock final : public io::IZelClock {
 public:
  std::chrono::nanoseconds now() override { return 0ns; }
  // Logs the request before choosing the outcome, so failed attempts count too. The remainder is
  // half of the nanosecond part with the seconds dropped: 1.2 s leaves 100 ms, and that leaves 50
  // ms. It writes through remain on each failure, so the caller must pass a valid pointer.
  int nanosleep(const timespec* request, timespec* remain) override {
    requests.push_back(*request);
    if (failures_left == 0) return 0;
    --failures_left;
    remain->tv_sec = 0;
    remain->tv_nsec = request->tv_nsec / 2;
    errno = error;
    return -1;
  }
  int failures_left = 2;
  int error = EINTR;
  std::vector<timespec> requests;
};

TEST(ZelioSleep, ResumesWithTheRemainderAfterASignal) {
  InterruptedClock clock;
  auto* previous = io::zelio_set_clock(&clock);
  const int32_t rc = zelio_sleep_ms(1200);
  // Restored before any assertion, because a failed ASSERT returns from the test and would leave
  // the process pointing at a destroyed local clock.
  io::zelio_set_clock(previous);
  EXPECT_EQ(rc, 0);
  ASSERT_EQ(clock.requests.size(), 3u);
  EXPECT_EQ(clock.requests[0].tv_sec, 1);
  EXPECT_EQ(clock.requests[0].tv_nsec, 200000000);
  EXPECT_EQ(clock.requests[1].tv_nsec, 100000000);
  EXPECT_EQ(clock.requests[2].tv_nsec, 50000000);
}

// failures_left is still 2, so a retry would show up as a second request. A single one proves that
// errors other than EINTR end the sleep at once.
TEST(ZelioSleep, OtherFailuresReturnTheirErrorNumber) {
  InterruptedClock clock;
  clock.error = EINVAL;
  auto* previous = io::zelio_set_clock(&clock);
  const int32_t rc = zelio_sleep_ms(10);
  io::zelio_set_clock(previous);
  EXPECT_EQ(rc, EINVAL);
  EXPECT_EQ(clock.requests.size(), 1u);
}

std::atomic<int> signals_seen{0};
void count_signal(int) { signals_seen.fetch_add(1); }

TEST(ZelioSleep, ARealSleepHitBySignalsLastsItsTime) {
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep sees EINTR
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);

  // Taken before the sender starts and used with pthread_kill, so the signal reaches the sleeping
  // thread and not the sender. At one signal per 20 ms, a 300 ms sleep is hit about 15 times.
  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread sender([&] {
    while (!done.load()) {
      pthread_kill(sleeper, SIGUSR1);
      std::this_thread::sleep_for(20ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  const int32_t rc = zelio_sleep_ms(300);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The sender must be stopped and joined before the old handler returns. A late SIGUSR1 under the
  // default action would end the whole test process.
  done = true;
  sender.join();
  sigaction(SIGUSR1, &old, nullptr);

  EXPECT_EQ(rc, 0);
  // Only a lower bound: a loaded machine may stretch the sleep, never shorten it.
  EXPECT_GE(elapsed, 300ms);
  EXPECT_GT(signals_seen.load(), 0);
}

TEST(ZelioClock, ProductionClockUnlessOneIsInstalled) {
  EXPECT_NE(dynamic_cast<io::SteadyZelClock*>(&io::zelio_clock()), nullptr);
  {
    ScopedVirtualClock scoped;
    EXPECT_EQ(&io::zelio_clock(), &scoped.clock());
  }
  EXPECT_NE(dynamic_cast<io::SteadyZelClock*>(&io::zelio_clock()), nullptr);
  const auto a = io::zelio_clock().now();
  const auto b = io::zelio_clock().now();
  EXPECT_LE(a, b);
}

// A reading returns the current time and then moves it on by the step, so the first gives 0 and
// two readings leave the clock at 10 ms.
TEST(ZelioClock, VirtualClockStepsOnEveryReading) {
  tvx::wox::emulator::VirtualClock clock(5ms);
  EXPECT_EQ(clock.now(), 0ns);
  EXPECT_EQ(clock.now(), 5ms);
  EXPECT_EQ(clock.peek(), 10ms);
}

TEST(ZelioSettings, DefaultsAndChanges) {
  EXPECT_EQ(io::zelio_wait_ceiling(), 10s);
  EXPECT_EQ(io::zelio_dump_dir(), std::filesystem::path("."));
  io::zelio_set_wait_ceiling(250ms);
  io::zelio_set_dump_dir("/tmp/dumps");
  EXPECT_EQ(io::zelio_wait_ceiling(), 250ms);
  EXPECT_EQ(io::zelio_dump_dir(), std::filesystem::path("/tmp/dumps"));
  // Later tests in this process would otherwise wait with a 250 ms ceiling and dump into another
  // folder.
  io::zelio_set_wait_ceiling(10s);
  io::zelio_set_dump_dir(".");
}

// The deadline takes its start at 0. The loop then reads 10 to 90 ms as not passed, nine times,
// and 100 ms as passed, so reaching the ceiling exactly already counts.
TEST(ZelioSettings, DeadlineEndsAfterTheCeilingOnTheSeam) {
  ScopedVirtualClock scoped(100ms, 10ms);
  const io::ZelioDeadline deadline;
  int readings = 0;
  while (!deadline.passed()) ++readings;
  // Each test of the deadline reads the clock once: 10 steps of 10 ms.
  EXPECT_EQ(readings, 9);
}

}  // namespace
