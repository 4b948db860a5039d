/*
 * Checks the life of a Task from make through run to completion, and the names given to threads. A
 * body runs on its own thread and talks to the test through atomics, promises or the task's
 * progress and abort flag. The completion future is valid only after run, and is_done uses it up
 * once the body has finished. Waits on running bodies mostly carry time limits, so that a stuck
 * task fails the test instead of hanging it.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "concurrent/Task.hpp"
#include "concurrent/ThreadName.hpp"

using namespace std::chrono_literals;
using tvx::wox::concurrent::Task;
using tvx::wox::concurrent::task_get_current_name_pid;
using tvx::wox::concurrent::task_setup_current_name_pid;

namespace {

using IntTask = Task<int>;

std::string system_thread_name() {
  // Linux thread names take at most 16 bytes with the terminator, so this buffer is large enough.
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Polls until the condition holds or the time is up.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds limit = 3000ms) {
  // A steady clock keeps the limit unaffected by changes to the system time. The condition is
  // evaluated at least once, whatever the limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TaskTest, BodyAdvancesProgressUntilAborted) {
  // The body writes these from its own thread while the test reads them, hence atomics.
  std::atomic<int> seen_value{0};
  std::atomic<int32_t> body_tid{0};
  auto task = IntTask::make("progress", [&](IntTask::Ptr self, int value) {
    seen_value = value;
    body_tid = static_cast<int32_t>(gettid());
    // Aborting is cooperative: the body has to poll the flag and return by itself.
    while (!self->is_aborted()) {
      self->advance();
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(task->get_name(), "task_progress");
  EXPECT_EQ(task->get_pid(), -1);
  EXPECT_FALSE(task->get_completion().valid());
  task->run(17);

  bool flag = true;
  ASSERT_TRUE(eventually([&] { return task->get_progress(flag) >= 5; }));
  EXPECT_FALSE(flag);
  EXPECT_EQ(seen_value.load(), 17);
  // The reported pid is the id of the thread running the body, not of the process, so it differs
  // from the test thread's id.
  EXPECT_EQ(task->get_pid(), body_tid.load());
  EXPECT_NE(task->get_pid(), static_cast<int32_t>(gettid()));

  task->abort();
  auto completion = task->get_completion();
  ASSERT_EQ(completion.wait_for(2s), std::future_status::ready);
  // A body that returns nothing completes with status 0.
  EXPECT_EQ(completion.get(), 0);
  const uint64_t final_progress = task->get_progress(flag);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(task->get_progress(flag), final_progress);
}

TEST(TaskTest, UnnamedThreadReportsNothing) {
  // Both variables start with values other than the expected ones, so the call must really write
  // them.
  std::string name = "x";
  int32_t pid = 0;
  std::thread([&] { task_get_current_name_pid(name, pid); }).join();
  EXPECT_EQ(name, "n/a");
  EXPECT_EQ(pid, -1);
}

TEST(TaskTest, NamingKeepsFullNameAndGivesTheSystemFifteenCharacters) {
  std::string name, system_name;
  int32_t pid = 0, tid = 0;
  std::thread([&] {
    task_setup_current_name_pid("abcdefghijklmnopqrst");
    task_get_current_name_pid(name, pid);
    system_name = system_thread_name();
    // Taken on the named thread itself, since gettid answers for its caller.
    tid = static_cast<int32_t>(gettid());
  }).join();
  EXPECT_EQ(name, "abcdefghijklmnopqrst");
  EXPECT_EQ(pid, tid);
  EXPECT_EQ(system_name, "abcdefghijklmno");
}

TEST(TaskTest, TaskThreadCarriesTaskName) {
  const struct {
    const char* given;
    const char* system;
  } cases[] = {
      {"abcdefghijklmnopqrst", "task_abcdefghij"},
      {"sender_task", "task_sender_tas"},
      {"abc", "task_abc"},
  };
  for (const auto& c : cases) {
    std::promise<std::pair<std::string, std::string>> seen;
    auto task = IntTask::make(c.given, [&](IntTask::Ptr, int) {
      std::string name;
      int32_t pid = 0;
      task_get_current_name_pid(name, pid);
      seen.set_value({name, system_thread_name()});
    });
    task->run(0);
    const auto [name, system] = seen.get_future().get();
    EXPECT_EQ(name, std::string("task_") + c.given);
    EXPECT_EQ(system, c.system);
    // The body refers to the local promise, so it must have finished before this iteration
    // destroys it.
    task->get_completion().wait();
  }
}

TEST(TaskTest, IsDoneAnswersTrueExactlyOnce) {
  std::promise<void> release;
  // A shared future can be copied into the lambda and keeps the body blocked until the test
  // releases it, which makes the "still running" check reliable.
  auto released = release.get_future().share();
  auto task = IntTask::make("done_once", [released](IntTask::Ptr, int) { released.wait(); });
  EXPECT_FALSE(task->is_done());  // never run
  task->run(0);
  EXPECT_FALSE(task->is_done());  // still running
  release.set_value();
  int trues = 0;
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < deadline && trues == 0) trues += task->is_done() ? 1 : 0;
  // After the first true, a hundred more calls must add nothing.
  for (int i = 0; i < 100; ++i) trues += task->is_done() ? 1 : 0;
  EXPECT_EQ(trues, 1);
  EXPECT_FALSE(task->get_completion().valid());
}

TEST(TaskTest, BodyStatusBecomesTheCompletion) {
  auto task = IntTask::make("status", [](IntTask::Ptr, int value) { return value + 1; });
  task->run(404);
  EXPECT_EQ(task->get_completion().get(), 405);
}

// Captures what is written through the standard error stream object.
class CerrCapture {
 public:
  CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
  ~CerrCapture() { std::cerr.rdbuf(previous_); }
  std::string text() const { return buffer_.str(); }

 private:
  // Declared before previous_ because that member's initializer already uses this stream's buffer.
  std::ostringstream buffer_;
  std::streambuf* previous_;
};

TEST(TaskTest, StandardExceptionIsLoggedAndTheTaskCompletes) {
  auto task = IntTask::make("thrower", [](IntTask::Ptr, int) { throw std::runtime_error("x"); });
  std::string text;
  {
    // The capture is in place before run because the body logs from another thread, and the text
    // is read only once the completion is ready.
    CerrCapture capture;
    task->run(0);
    auto completion = task->get_completion();
    ASSERT_EQ(completion.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(completion.get(), 0);
    text = capture.text();
  }
  EXPECT_NE(text.find("E:DIDEDI["), std::string::npos) << text;
  // The braces stay in the output literally, with the task name and the exception text appended.
  EXPECT_NE(text.find("] [task_thrower] caught exception while running task: {}, exception: {} task_thrower x\n"),
            std::string::npos)
      << text;
  bool done = false;
  EXPECT_NO_THROW(done = task->is_done());
  EXPECT_TRUE(done);
}

TEST(TaskTest, OtherExceptionIsRaisedByIsDone) {
  auto task = IntTask::make("odd_thrower", [](IntTask::Ptr, int) { throw 42; });
  task->run(0);
  ASSERT_EQ(task->get_completion().wait_for(3s), std::future_status::ready);
  // An int is not a std::exception, so it is kept in the completion and rethrown here. That also
  // uses up the completion, so the next call answers false.
  EXPECT_THROW(task->is_done(), int);
  EXPECT_FALSE(task->is_done());
}

}  // namespace
