// The request runner over recorded operations: order and threads of the two
// stages, barriers and completion waits, names, indexes, requests that throw,
// and stopping with work still queued.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.hpp"
#include "exit/ProcessExit.hpp"
#include "logger/Logger.hpp"
#include "requests/BaseHostRequest.hpp"
#include "runner/DeviceRunner.hpp"
#include "runner/RequestProcessor.hpp"

namespace {

using namespace std::chrono_literals;
using tvx::wox::runner::BaseHostRequest;
using tvx::wox::runner::DeviceRunner;
using tvx::wox::runner::IRequest;
using tvx::wox::runner::RequestProcessor;

// A one-shot signal; the bound on waiting is only a hang guard.
class Latch {
 public:
  // The flag is set under the mutex, so a waiter that has just found it closed can't miss the
  // notification. It stays set for good, which makes a repeated open harmless; the pause callback
  // below opens its latch on each pause.
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  // Returns true at once when the latch is already open and false once 60 s have passed, so
  // callers have to check the result to tell a signal from a hang.
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 60s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Op {
  std::string request;
  std::string step;
  std::thread::id thread;
};

// The requests write here from the runner's threads while the test thread reads. The position in
// the list is the only notion of time: a step with a lower index was recorded earlier, on whatever
// thread it ran.
class Record {
 public:
  void add(const std::string& request, const std::string& step) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is that of the calling thread, so a step has to record itself on the thread that runs
    // it.
    ops_.push_back({request, step, std::this_thread::get_id()});
  }
  // Hands out a copy, so index() and steps_of() can walk it without the lock. They must not hold
  // the mutex themselves when they call this, because it isn't recursive.
  std::vector<Op> ops() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ops_;
  }
  // Position of the step in the record; -1 when it never ran.
  int index(const std::string& request, const std::string& step) const {
    const auto all = ops();
    for (size_t i = 0; i < all.size(); ++i)
      if (all[i].request == request && all[i].step == step) return static_cast<int>(i);
    return -1;
  }
  std::vector<std::string> steps_of(const std::string& request) const {
    std::vector<std::string> steps;
    for (const auto& op : ops())
      if (op.request == request) steps.push_back(op.step);
    return steps;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Op> ops_;
};

// Logs each stage call under the request's label and can block or fail in a chosen step. The
// record is held by reference and must outlive every step that may still run.
class RecordingRequest final : public BaseHostRequest {
 public:
  RecordingRequest(uint64_t id, std::string label, Record& record)
      : BaseHostRequest(id, nullptr), label(std::move(label)), record(record) {}

  void prepare() override { step("prepare"); }
  void execute() override { step("execute"); }
  void finalize() override { step("finalize"); }
  // The base class still decides the result; the override only puts the recording, the hook and
  // the throw in front of it.
  bool check() override {
    step("check");
    return BaseHostRequest::check();
  }

  // Runs inside the step, after it is recorded.
  std::string hook_step;
  // The hook and the two step names are read on the runner's threads without a lock, so they have
  // to be set before the request is submitted.
  std::function<void()> hook;
  std::string throw_in;

 private:
  // The order matters: recording comes first, so a step that then blocks or throws still shows up.
  // With throw_in set to "execute", the record holds prepare and execute.
  void step(const std::string& name) {
    record.add(label, name);
    if (name == hook_step && hook) hook();
    if (name == throw_in) throw std::runtime_error(label + " failed on purpose in " + name);
  }

  std::string label;
  Record& record;
};

std::shared_ptr<RecordingRequest> make(uint64_t id, const std::string& label, Record& record) {
  return std::make_shared<RecordingRequest>(id, label, record);
}

// The cast from the runner's general processor type gives the tests access to the queues, the
// tasks and the pause callback.
std::shared_ptr<RequestProcessor> processor_of(const DeviceRunner& runner, size_t index) {
  return std::dynamic_pointer_cast<RequestProcessor>(runner.get_processors().at(index));
}

// init() has to come before run(), because the processors have no queues until then.
std::shared_ptr<DeviceRunner> running(const std::string& name, int32_t count) {
  auto runner = std::make_shared<DeviceRunner>(name, count);
  runner->init();
  runner->run();
  return runner;
}

// Polls without blocking. Validity is tested first because waiting on a future without shared
// state is undefined; such a future counts as ended.
bool task_ended(const std::shared_ptr<RequestProcessor::TaskT>& task) {
  const auto done = task->get_completion();
  return !done.valid() || done.wait_for(0s) == std::future_status::ready;
}

// The two stages overlap, so the record as a whole has no fixed order: B.prepare may come before
// or after A.finalize. Only the order within each stage is fixed, hence the two separate lists.
TEST(RequestRunner, RequestsStartAndFinishInSubmissionOrderOnTheirTwoThreads) {
  Record record;
  auto runner = running("order", 1);
  for (const auto& [id, label] : std::vector<std::pair<uint64_t, std::string>>{{1, "A"}, {2, "B"}, {3, "C"}})
    runner->submit(0, make(id, label, record));
  // Without this wait the record could be read while later steps are still missing.
  runner->wait_for_queue_completion(0);

  std::vector<std::string> request_stage;
  std::vector<std::string> completion_stage;
  std::thread::id request_thread;
  std::thread::id completion_thread;
  for (const auto& op : record.ops()) {
    const bool first_stage = op.step == "prepare" || op.step == "execute";
    (first_stage ? request_stage : completion_stage).push_back(op.request + "." + op.step);
    // Binds to the slot of the op's own stage. The first op of a stage fills it, and each later op
    // is compared with it; a default-constructed id stands for no thread, so it marks an unfilled
    // slot.
    std::thread::id& expected = first_stage ? request_thread : completion_thread;
    if (expected == std::thread::id()) expected = op.thread;
    EXPECT_EQ(op.thread, expected) << op.request << "." << op.step;
  }
  EXPECT_EQ(request_stage, (std::vector<std::string>{"A.prepare", "A.execute", "B.prepare", "B.execute", "C.prepare",
                                                     "C.execute"}));
  EXPECT_EQ(completion_stage, (std::vector<std::string>{"A.finalize", "A.check", "B.finalize", "B.check",
                                                        "C.finalize", "C.check"}));
  // Together with the next two checks this shows three different threads: one per stage, and
  // neither of them the submitting one.
  EXPECT_NE(request_thread, completion_thread);
  EXPECT_NE(request_thread, std::this_thread::get_id());
  EXPECT_NE(completion_thread, std::this_thread::get_id());
}

TEST(RequestRunner, OrderingPointsHoldTheNextRequestUntilTheEarlierOnesAreFinished) {
  // A's finalize lingers so that a missing ordering point would let B start
  // in the meantime.
  const struct {
    const char* what;
    std::function<void(DeviceRunner&, std::shared_ptr<IRequest>, std::shared_ptr<IRequest>)> submit;
  } cases[] = {
      {"submit_and_wait A, submit B",
       [](DeviceRunner& r, auto a, auto b) {
         r.submit_and_wait(0, a);
         r.submit(0, b);
       }},
      {"submit A, wait_and_submit B",
       [](DeviceRunner& r, auto a, auto b) {
         r.submit(0, a);
         r.wait_and_submit(0, b);
       }},
      {"submit A on 0, wait_for_all_and_submit B on 1",
       [](DeviceRunner& r, auto a, auto b) {
         // Here and in the next case A and B sit on different processors, so the order within one
         // queue can't explain the result; the wait has to span all processors.
         r.submit(0, a);
         r.wait_for_all_and_submit(1, b);
       }},
      {"submit_and_wait_for_all A on 0, submit B on 1",
       [](DeviceRunner& r, auto a, auto b) {
         r.submit_and_wait_for_all(0, a);
         r.submit(1, b);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Record record;
    auto runner = running("barrier", 2);
    auto a = make(1, "A", record);
    a->hook_step = "finalize";
    a->hook = [] { std::this_thread::sleep_for(50ms); };
    auto b = make(2, "B", record);
    c.submit(*runner, a, b);
    runner->wait_for_all_queues();
    // index() gives -1 for a step that never ran, and the comparison below would then hold without
    // A's check. Both steps must therefore be present first.
    ASSERT_NE(record.index("A", "check"), -1);
    ASSERT_NE(record.index("B", "check"), -1);
    // Compares A's last step with B's first. A records four steps, at 0 to 3, so B.prepare can be
    // at 4 at the earliest.
    EXPECT_GT(record.index("B", "prepare"), record.index("A", "check"));
  }
}

TEST(RequestRunner, CompletionWaitsPauseOnlyAfterAFullLook) {
  auto runner = running("pause", 1);
  auto processor = processor_of(*runner, 0);
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> pauses;
  Latch paused;
  // The callback notes the requested duration and returns at once, so the test sees the length of
  // a pause without sleeping through it.
  processor->set_pause([&](std::chrono::milliseconds d) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      pauses.push_back(d);
    }
    paused.open();
  });

  auto pause_count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return pauses.size();
  };
  // Idle, and idle again once a quick request is done: no pause.
  runner->wait_for_queue_completion(0);
  EXPECT_EQ(pause_count(), 0u);
  Record record;
  runner->submit(0, make(1, "quick", record));
  runner->wait_for_queue_completion(0);
  // The wait for the quick request may or may not have paused, depending on timing. The count is
  // therefore taken afterwards, and only the following idle wait must leave it unchanged.
  const size_t after_quick = pause_count();
  runner->wait_for_queue_completion(0);
  EXPECT_EQ(pause_count(), after_quick);

  // A finalize that lasts until the waiter has given up one look: the waiter
  // pauses 20 ms, looks again and then sees the queue empty.
  auto slow = make(2, "slow", record);
  slow->hook_step = "finalize";
  // Finalize holds the queue busy until the waiting test thread calls the pause callback, which
  // opens the latch. If the quick request already caused a pause, the latch is open and the hook
  // returns at once; the list then has its entry already.
  slow->hook = [&] { EXPECT_TRUE(paused.wait()); };
  runner->submit(0, slow);
  runner->wait_for_queue_completion(0);
  EXPECT_NE(record.index("slow", "check"), -1);
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(pauses.empty());
  EXPECT_EQ(pauses.front(), 20ms);
}

TEST(RequestRunner, ProcessorsQueuesAndTasksAreNamedAfterTheRunner) {
  DeviceRunner runner("runner", 2);
  ASSERT_EQ(runner.get_processors().size(), 2u);
  // The processors exist from construction on, but their queues only appear with init(), which is
  // why this test builds the runner itself instead of calling running().
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(processor_of(runner, i)->get_request_queue(), nullptr);
  runner.init();
  for (size_t i = 0; i < 2; ++i) {
    const auto processor = processor_of(runner, i);
    // The processor's index is appended to the runner's name: the second one is "runner1" and its
    // request queue "queue_req_q_runner1".
    const std::string name = "runner" + std::to_string(i);
    EXPECT_EQ(processor->get_name(), name);
    // The queues and tasks keep their own prefixes.
    EXPECT_EQ(processor->get_request_queue()->get_name(), "queue_req_q_" + name);
    EXPECT_EQ(processor->get_completion_queue()->get_name(), "queue_comp_q_" + name);
    EXPECT_EQ(processor->get_request_task()->get_name(), "task_request_queue_processing_task_" + name);
    EXPECT_EQ(processor->get_completion_task()->get_name(), "task_completion_queue_processing_task_" + name);
  }
}

TEST(RequestRunner, AnIndexBeyondTheProcessorsQueuesNothing) {
  Record record;
  auto runner = running("index", 1);
  auto none = running("none", 0);
  EXPECT_TRUE(none->get_processors().empty());
  // Each index equals the processor count, the smallest one that is out of range: 1 with one
  // processor, and 0 with none.
  const std::vector<std::pair<DeviceRunner*, uint32_t>> targets{{runner.get(), 1}, {none.get(), 0}};
  for (const auto& [r, index] : targets) {
    auto request = make(7, "never", record);
    EXPECT_THROW(r->submit(index, request), std::out_of_range);
    EXPECT_THROW(r->wait_and_submit(index, request), std::out_of_range);
    EXPECT_THROW(r->submit_and_wait(index, request), std::out_of_range);
    EXPECT_THROW(r->wait_for_all_and_submit(index, request), std::out_of_range);
    EXPECT_THROW(r->submit_and_wait_for_all(index, request), std::out_of_range);
    EXPECT_THROW(r->wait_for_queue_completion(index), std::out_of_range);
    // Takes no index, so it must simply return, even for the runner that has no processors to wait
    // for.
    r->wait_for_all_queues();
  }
  // Stopping ends the tasks before the record is read, so a request queued by mistake can't run
  // after the check.
  runner->stop();
  EXPECT_TRUE(record.ops().empty());
}

TEST(RequestRunner, BarrierIsNamedAfterTheRequestItFollows) {
  // The processor is never initialised: a barrier's name, id and check() don't depend on its
  // queues.
  auto processor = std::make_shared<RequestProcessor>("p");
  auto barrier = std::make_shared<RequestProcessor::BarrierRequest>(42, processor);
  EXPECT_EQ(barrier->get_instance_name(), "BarrierRequest42");
  EXPECT_EQ(barrier->get_text(), "BarrierRequest42");
  EXPECT_EQ(barrier->get_request_id(), 42u);
  EXPECT_TRUE(barrier->check());
}

TEST(RequestRunner, AThrowingStepSkipsTheRestOfItsRequestAndTheRunGoesOn) {
  // The expected steps include the throwing one, because it is recorded before it throws.
  const struct {
    const char* step;
    std::vector<std::string> ran;
  } cases[] = {
      {"prepare", {"prepare"}},
      {"execute", {"prepare", "execute"}},
      {"finalize", {"prepare", "execute", "finalize"}},
      {"check", {"prepare", "execute", "finalize", "check"}},
  };
  const std::vector<std::string> all{"prepare", "execute", "finalize", "check"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    zel::testing::LogCapture log;
    // The process's error limit is reached by this very line: the logger
    // throws after writing it, and the task must go on regardless.
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    // The error count is process-wide and keeps growing from case to case, so the limit is set
    // relative to it: with 3 errors counted so far it becomes 4, which the next error line
    // reaches.
    factory->set_max_error_count(static_cast<int32_t>(factory->get_error_count()) + 1);
    Record record;
    auto runner = running("throwing", 1);
    auto a = make(11, "A", record);
    a->throw_in = c.step;
    // The wait is queued behind a request that fails. It has to be released all the same, or B
    // would never start.
    runner->submit_and_wait(0, a);
    runner->submit(0, make(12, "B", record));
    runner->wait_for_queue_completion(0);
    // Lifts the limit again, so that errors logged later in the process don't make the logger
    // throw.
    factory->set_max_error_count(-1);

    EXPECT_EQ(record.steps_of("A"), c.ran);
    EXPECT_EQ(record.steps_of("B"), all);
    // The failed request must not linger in either queue, whichever stage it failed in.
    EXPECT_TRUE(processor_of(*runner, 0)->get_request_queue()->empty());
    EXPECT_TRUE(processor_of(*runner, 0)->get_completion_queue()->empty());
    EXPECT_TRUE(log.contains(std::string("request 11 failed in ") + c.step + ": A failed on purpose")) << log.text();
    runner->stop();
    // "pending" is the word in the stop message about dropped work, so its absence shows that
    // nothing was left over.
    EXPECT_FALSE(log.contains("pending")) << log.text();
  }
}

TEST(RequestRunner, StopWaitsForTheRunningStepAndDropsWhatIsQueued) {
  zel::testing::LogCapture log;
  Record record;
  auto runner = running("stopping", 1);
  auto processor = processor_of(*runner, 0);
  Latch executing;
  Latch release;
  auto busy = make(1, "busy", record);
  busy->hook_step = "execute";
  busy->hook = [&] {
    executing.open();
    EXPECT_TRUE(release.wait());
  };
  runner->submit(0, busy);
  runner->submit_and_wait(0, make(2, "queued", record));
  // Stop may only begin once the step is really running; otherwise the request could be dropped
  // before its execute starts.
  ASSERT_TRUE(executing.wait());

  // stop() blocks until the step ends, and the step waits for this thread to open the latch, so it
  // needs a thread of its own. The async policy makes it start right away rather than at get().
  auto stopped = std::async(std::launch::async, [&] { runner->stop(); });
  while (!processor->is_stopping()) std::this_thread::yield();
  // Still busy: the stop waits for the step.
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  // Opened only after the processor reports that it is stopping, so the step ends during the stop
  // and its request goes no further.
  release.open();
  stopped.get();

  EXPECT_TRUE(task_ended(processor->get_request_task()));
  EXPECT_TRUE(task_ended(processor->get_completion_task()));
  // The running step is completed, but finalize and check no longer follow.
  EXPECT_EQ(record.steps_of("busy"), (std::vector<std::string>{"prepare", "execute"}));
  EXPECT_TRUE(record.steps_of("queued").empty());
  // Three are pending: request 1, whose completion stage never ran, request 2, and the barrier
  // that submit_and_wait queued behind it under the same id.
  EXPECT_TRUE(log.contains("stopping0,stopped with 3 pending request(s), dropped: 1 2 BarrierRequest2")) << log.text();

  // Later work is refused with a warning, and waits end.
  runner->submit(0, make(3, "late", record));
  runner->wait_for_queue_completion(0);
  EXPECT_TRUE(record.steps_of("late").empty());
  EXPECT_TRUE(log.contains("request 3 dropped")) << log.text();
  // A second stop of a stopped runner has to return as well.
  runner->stop();
}

TEST(RequestRunner, TheDestructorAndTheExitHelperStopEveryTask) {
  // Holding the tasks themselves allows their state to be checked after the runner that owned them
  // is gone.
  std::vector<std::shared_ptr<RequestProcessor::TaskT>> tasks;
  auto keep_tasks = [&](const DeviceRunner& runner) {
    for (size_t i = 0; i < runner.get_processors().size(); ++i) {
      tasks.push_back(processor_of(runner, i)->get_request_task());
      tasks.push_back(processor_of(runner, i)->get_completion_task());
    }
  };
  {
    auto runner = running("destroyed", 2);
    keep_tasks(*runner);
  }
  auto first = running("helped", 1);
  auto second = running("helped_too", 3);
  keep_tasks(*first);
  keep_tasks(*second);
  tvx::wox::utils::stop_all_runners();
  // Two tasks for each of 2 + 1 + 3 processors make 12. The check also keeps the loop below from
  // passing on an empty list.
  ASSERT_EQ(tasks.size(), 12u);
  for (const auto& task : tasks) EXPECT_TRUE(task_ended(task)) << task->get_name();
}

}  // namespace
