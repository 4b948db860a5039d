// The sleep enter and exit flows against device-side doubles.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ProxyHostSleepEnterFlow.hpp"
#include "ProxyHostSleepExitFlow.hpp"
#include "SleepDoubles.hpp"

namespace {

using tvx::wox::proxy::flows::FLOW_ABORTED;
using tvx::wox::proxy::flows::FLOW_INIT;
using tvx::wox::proxy::flows::FLOW_SUCCESS;
using tvx::wox::proxy::flows::ProxyHostSleepEnterFlow;
using tvx::wox::proxy::flows::ProxyHostSleepExitFlow;
using zel::testing::FakeDeviceSide;
using Events = std::vector<std::string>;

std::shared_ptr<ProxyHostSleepEnterFlow::RecoveryQueue> make_recovery_queue() {
  return ProxyHostSleepEnterFlow::RecoveryQueue::make("recovery_flows");
}

// Calls the steps in the order the exit flow is expected to use on its subflows. The status codes
// are ignored, so the tests judge by the log and the flow state.
template <typename Flow>
void run_all_steps(Flow& flow) {
  flow.begin();
  flow.init();
  flow.run();
  flow.wait();
  flow.finish();
}

// Counts only the calling thread, so it must be called on the thread being measured. User 0.7 s
// plus system 0.6 s gives 1.3, as the microsecond sum may pass one million.
double thread_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(ProxyHostSleepEnterFlowTest, StopsEveryDeviceInListOrderBetweenTwoBarriers) {
  FakeDeviceSide side(2);
  ProxyHostSleepEnterFlow flow(7, make_recovery_queue(), side.services());
  EXPECT_EQ(flow.get_instance_name(), "ProxyHostSleepEnterFlow_7");
  run_all_steps(flow);
  // The order is by phase, not by device: both devices change state before either has its flows
  // aborted, and the barrier is set again in between.
  EXPECT_EQ(side.log()->snapshot(), (Events{"barrier:set", "dev0:state:1", "dev1:state:1", "barrier:set",
                                            "dev0:abort_all_flows", "dev1:abort_all_flows"}));
  EXPECT_EQ(flow.get_flow_state(), FLOW_SUCCESS);
}

TEST(ProxyHostSleepEnterFlowTest, WithoutDeviceListOnlySetsTheBarrier) {
  FakeDeviceSide side(2, /*has_list=*/false);
  ProxyHostSleepEnterFlow flow(0, make_recovery_queue(), side.services());
  run_all_steps(flow);
  // One barrier line, where a run with a device list sets it twice.
  EXPECT_EQ(side.log()->snapshot(), (Events{"barrier:set"}));
}

// A queued recovery is aborted until its processor removes it, and the
// flow waits for that without spinning.
TEST(ProxyHostSleepEnterFlowTest, WaitsWithPausesUntilAQueuedRecoveryIsRemoved) {
  FakeDeviceSide side(1);
  auto queue = make_recovery_queue();
  auto recovery = std::make_shared<ProxyHostSleepExitFlow>(1, true, side.services());
  queue->push(recovery);

  std::atomic<bool> done{false};
  // A plain double is enough, as it is read only after join().
  double cpu_seconds = 0;
  // The flow blocks until the recovery leaves the queue, so it needs a thread of its own.
  std::thread listener([&] {
    const double before = thread_cpu_seconds();
    ProxyHostSleepEnterFlow flow(1, queue, side.services());
    run_all_steps(flow);
    cpu_seconds = thread_cpu_seconds() - before;
    done = true;
  });
  // The recovery is aborted before it is removed, and the flow does not go on meanwhile.
  for (int i = 0; i < 2000 && recovery->get_flow_state() != FLOW_ABORTED; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(recovery->get_flow_state(), FLOW_ABORTED);
  // Gives a flow that does not wait the time to finish, and spinning the time to show up as
  // processor use.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_FALSE(done.load());
  // Logged before the pop, so the marker must precede the second barrier line; after the pop the
  // flow could log first.
  side.log()->add("recovery removed");
  queue->try_pop();
  listener.join();

  EXPECT_EQ(side.log()->snapshot(),
            (Events{"barrier:set", "dev0:state:1", "recovery removed", "barrier:set", "dev0:abort_all_flows"}));
  // Spinning for 600 ms would cost about as much processor time.
  EXPECT_LT(cpu_seconds, 0.2);
}

class ProxyHostSleepExitFlowDdrTest : public ::testing::TestWithParam<bool> {};

TEST_P(ProxyHostSleepExitFlowDdrTest, ReinitialisesEveryDeviceInOrderThenLiftsTheBarrier) {
  const bool ddr = GetParam();
  const std::string tag = ddr ? "ddr" : "noddr";
  FakeDeviceSide side(3);
  ProxyHostSleepExitFlow flow(4, ddr, side.services());
  EXPECT_EQ(flow.get_instance_name(), "ProxyHostSleepExitFlow_4");
  EXPECT_EQ(flow.get_flow_state(), FLOW_INIT);
  run_all_steps(flow);

  // All three flows are made before the first one begins, each with number 0 although the parent
  // has number 4. That gives 3 creation lines, 3 x 5 step lines and one barrier line, 19 in all.
  const std::string made = "reinit:ProxyHostSleepExitFlow_4:";
  Events expected{made + "dev0:0:" + tag, made + "dev1:0:" + tag, made + "dev2:0:" + tag};
  for (const char* device : {"dev0", "dev1", "dev2"})
    for (const char* step : {"begin", "init", "run", "wait", "finish"}) expected.push_back(std::string(device) + ":" + step);
  expected.push_back("barrier:clear");
  EXPECT_EQ(side.log()->snapshot(), expected);
  // Unlike the enter flow, this one is still in FLOW_INIT after its last step.
  EXPECT_EQ(flow.get_flow_state(), FLOW_INIT);
}

INSTANTIATE_TEST_SUITE_P(DdrTraining, ProxyHostSleepExitFlowDdrTest, ::testing::Bool());

TEST(ProxyHostSleepExitFlowTest, WithoutDevicesOnlyLiftsTheBarrier) {
  FakeDeviceSide side(2, /*has_list=*/false);
  ProxyHostSleepExitFlow flow(1, true, side.services());
  run_all_steps(flow);
  EXPECT_EQ(side.log()->snapshot(), (Events{"barrier:clear"}));
}

// An abort while the second of three re-initialisations runs lets it finish,
// drops the third without running it and keeps the barrier set.
TEST(ProxyHostSleepExitFlowTest, AbortDuringASubflowLetsItFinishAndDropsTheRest) {
  FakeDeviceSide side(3);
  auto flow = std::make_shared<ProxyHostSleepExitFlow>(1, true, side.services());
  // Armed before the thread starts, or dev1 could run past the hold point.
  side.hold_next_run_of("dev1");
  std::thread processor([&] { run_all_steps(*flow); });
  ASSERT_TRUE(side.wait_until_held());

  std::atomic<bool> abort_returned{false};
  // abort() blocks while dev1 is held, so a call on this thread would never get as far as
  // release().
  std::thread aborter([&] {
    flow->abort();
    abort_returned = true;
  });
  for (int i = 0; i < 2000 && flow->get_flow_state() != FLOW_ABORTED; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The state changes before abort() returns, which shows that the abort has registered while dev1
  // is still held.
  ASSERT_EQ(flow->get_flow_state(), FLOW_ABORTED);
  EXPECT_FALSE(abort_returned.load());  // held back by the running subflow
  side.release();
  aborter.join();
  processor.join();

  const Events events = side.log()->snapshot();
  // Skips the three creation lines, which come before the first step.
  const Events tail(events.begin() + 3, events.end());
  // dev1 still gets its wait and finish and no abort, dev2 gets only an abort, and no
  // barrier:clear follows.
  EXPECT_EQ(tail, (Events{"dev0:begin", "dev0:init", "dev0:run", "dev0:wait", "dev0:finish", "dev1:begin", "dev1:init",
                          "dev1:run", "dev1:wait", "dev1:finish", "dev2:abort"}));
}

// A recovery aborted before it ran (a suspend came first) touches no device.
TEST(ProxyHostSleepExitFlowTest, AbortedBeforeInitReinitialisesNothing) {
  FakeDeviceSide side(2);
  ProxyHostSleepExitFlow flow(1, true, side.services());
  flow.abort();
  flow.abort();  // a second abort only repeats the state change
  run_all_steps(flow);
  // Not even a creation line or barrier:clear appears, although all five steps were called.
  EXPECT_EQ(side.log()->snapshot(), Events{});
  EXPECT_EQ(flow.get_flow_state(), FLOW_ABORTED);
}

}  // namespace
