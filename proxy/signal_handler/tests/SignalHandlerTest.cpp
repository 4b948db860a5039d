// The flow-event handler runs handed-over flows strictly one at a time, in
// submission order, and waits on a flow only after a successful begin.
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "flows/IFlow.hpp"
#include "signal_handler/SignalHandler.hpp"

namespace {

using namespace tvx::wox::proxy;
using ::testing::ElementsAre;

// The upper limit for one wait. The waits end as soon as their condition holds, so only a failing
// test takes this long.
constexpr auto kTimeout = std::chrono::seconds(10);

// Every call, in order, across all flows of one test.
class Journal {
 public:
  // Called from the worker thread through the flows while the test thread waits or reads, hence
  // the lock.
  void add(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
    changed_.notify_all();
  }
  // The entries are searched before the first sleep, so one added before the call is found at
  // once. False means that the entry did not come within kTimeout.
  bool wait_for(const std::string& entry) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kTimeout, [&] {
      for (const auto& e : entries_)
        if (e == entry) return true;
      return false;
    });
  }
  // Returns a copy made under the lock, so the caller can compare it while the worker goes on
  // adding.
  std::vector<std::string> entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

// A flow that writes begin, wait and finish to the journal and answers the other calls with fixed
// values. It keeps a reference to the journal, so the journal must outlive the worker's use of the
// flow.
class RecordingFlow : public flows::IFlow {
 public:
  RecordingFlow(std::string name, Journal& journal, zt_status_code begin_status = ZT_SUCCESS,
                std::chrono::milliseconds finish_delay = std::chrono::milliseconds(0))
      : name_(std::move(name)), journal_(journal), begin_status_(begin_status), finish_delay_(finish_delay) {}

  std::string get_instance_name() override { return name_; }
  // The status given by the test decides whether the worker goes on to wait or straight to finish.
  zt_status_code begin() override {
    journal_.add(name_ + ".begin");
    return begin_status_;
  }
  zt_status_code wait() override {
    journal_.add(name_ + ".wait");
    return ZT_SUCCESS;
  }
  zt_status_code finish() override {
    // A slow finish shows whether the next flow starts before this one ends.
    std::this_thread::sleep_for(finish_delay_);
    // Written after the delay, so the entry marks the end of finish and not its start.
    journal_.add(name_ + ".finish");
    return ZT_SUCCESS;
  }
  zt_status_code run() override { return ZT_SUCCESS; }
  flows::status_code_fields wait_for_result() override { return {0, 0, 1, 0}; }
  zt_status_code abort() override { return ZT_SUCCESS; }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code wait_for_completion() override { return ZT_SUCCESS; }
  flows::FlowState get_flow_state() override { return flows::FLOW_ACTIVE; }
  zt_status_code get_status() override { return ZT_SUCCESS; }
  void set_flow_state(flows::FlowState) override {}
  std::optional<std::shared_ptr<flows::IFlow>> get_parent_flow() override { return std::nullopt; }
  std::optional<std::shared_ptr<std::vector<std::shared_ptr<flows::IFlow>>>> get_subflows() override {
    return std::nullopt;
  }
  std::shared_ptr<device_manager::IDevice> get_device() override { return nullptr; }

 private:
  std::string name_;
  Journal& journal_;
  zt_status_code begin_status_;
  std::chrono::milliseconds finish_delay_;
};

class SignalHandlerTest : public ::testing::Test {
 protected:
  // As in the daemon, which lifts the limit at start-up: a refusal is logged, not thrown.
  void SetUp() override { tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1); }
  // Stops the worker and waits for it before the fixture's members go. The journal is declared
  // after the handler and so is destroyed first, while a running flow could still write to it.
  // Calling exit again after a test has done so is expected here.
  void TearDown() override {
    handler->exit();
    // Empty in a test that never called init, where there is no worker to wait for.
    if (const auto& task = handler->get_task()) {
      auto done = task->get_completion();
      // Waiting on a future without shared state is undefined, so it is checked first.
      if (done.valid()) {
        EXPECT_EQ(done.wait_for(kTimeout), std::future_status::ready);
      }
    }
  }

  std::shared_ptr<signal_handler::SignalHandler> handler =
      std::make_shared<signal_handler::SignalHandler>("TestSignalHandler");
  Journal journal;
};

TEST_F(SignalHandlerTest, RefusesAnEmptyFlowAndQueuesNothing) {
  EXPECT_EQ(handler->get_name(), "TestSignalHandler");
  EXPECT_EQ(handler->get_queue()->get_name(), "queue_thermal_flow_processing_queue");
  ::testing::internal::CaptureStdout();
  // The null flow is turned away before the push, which is why the queue size below is 0.
  EXPECT_FALSE(handler->submit_flow(nullptr));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), ::testing::HasSubstr(": flow instance doesn't exist"));
  EXPECT_EQ(handler->get_queue()->size(), 0u);
}

TEST_F(SignalHandlerTest, FlowsQueuedBeforeRunExecuteOneAfterAnotherInOrder) {
  // A spends 100 ms in finish. If B were started in the meantime, B.begin would stand before
  // A.finish in the journal.
  EXPECT_TRUE(handler->submit_flow(
      std::make_shared<RecordingFlow>("A", journal, ZT_SUCCESS, std::chrono::milliseconds(100))));
  EXPECT_TRUE(handler->submit_flow(std::make_shared<RecordingFlow>("B", journal)));
  // No worker exists before init and run, so both flows are still waiting.
  EXPECT_EQ(handler->get_queue()->size(), 2u);

  handler->init();
  ASSERT_TRUE(handler->get_task());
  EXPECT_EQ(handler->get_task()->get_name(), "task_thermal_flow_processing_task");
  handler->run();

  // B.finish is the last entry expected, so the list is complete when it is compared.
  ASSERT_TRUE(journal.wait_for("B.finish"));
  EXPECT_THAT(journal.entries(), ElementsAre("A.begin", "A.wait", "A.finish", "B.begin", "B.wait", "B.finish"));
}

TEST_F(SignalHandlerTest, WaitsOnlyAfterSuccessOrPartialSuccess) {
  handler->init();
  handler->run();
  handler->submit_flow(std::make_shared<RecordingFlow>("partial", journal, ZT_PARTIAL_SUCCESS));
  // This status is neither success nor partial success: the worker leaves out wait but still calls
  // finish, and then takes the next flow.
  handler->submit_flow(std::make_shared<RecordingFlow>("refused", journal, ZT_ENDPOINT_INVALID_PARAMS));
  handler->submit_flow(std::make_shared<RecordingFlow>("last", journal));

  ASSERT_TRUE(journal.wait_for("last.finish"));
  EXPECT_THAT(journal.entries(), ElementsAre("partial.begin", "partial.wait", "partial.finish", "refused.begin",
                                             "refused.finish", "last.begin", "last.wait", "last.finish"));
}

TEST_F(SignalHandlerTest, ExitEndsAWorkerThatWaitsOnAnEmptyQueue) {
  handler->init();
  handler->run();
  handler->submit_flow(std::make_shared<RecordingFlow>("only", journal));
  // Shows that the worker was running and has taken the only flow, so it goes back to an empty
  // queue. exit must then end it without another flow arriving.
  ASSERT_TRUE(journal.wait_for("only.finish"));

  handler->exit();
  auto done = handler->get_task()->get_completion();
  ASSERT_TRUE(done.valid());
  EXPECT_EQ(done.wait_for(kTimeout), std::future_status::ready);
  // The worker returns ZT_SUCCESS when it leaves its loop because of a stop as well.
  EXPECT_EQ(done.get(), ZT_SUCCESS);
}

}  // namespace
