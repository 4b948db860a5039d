// The once-abortable wrapper: abort reaches the flow once, guarded calls after
// it never enter the flow, and an abort waits for a guarded call in progress.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "FlowDoubles.hpp"
#include "flows/OnceAbortableFlowDecorator.hpp"
#include "LogCapture.hpp"

namespace {

using namespace flowtest;

using Guarded = zt_status_code (IFlow::*)();
// The names must match the ones CountingFlow counts its calls under. abort is left out because it
// is the call that shuts the others off.
const std::vector<std::pair<const char*, Guarded>> kGuarded{
    {"run", &IFlow::run}, {"begin", &IFlow::begin}, {"wait", &IFlow::wait},
    {"finish", &IFlow::finish}, {"init", &IFlow::init}};

TEST(OnceAbortableFlowDecoratorTest, GuardedCallsReachTheFlowUntilAbort) {
  // Guarded calls made after the abort must repeat whatever the abort answered. The ZT_SUCCESS
  // round would catch a wrapper that returns a fixed ZT_FLOW_ABORTED.
  for (const zt_status_code abort_answer : {ZT_FLOW_ABORTED, ZT_SUCCESS}) {
    SCOPED_TRACE(abort_answer);
    auto flow = std::make_shared<CountingFlow>("QuarloRegReadFlow_7", 7, QUARLO_REG_READ_FLOW);
    flow->answers = {{"run", ZT_INVALID_VALUE}, {"begin", ZT_HIF_TIMEOUT}, {"abort", abort_answer}};
    OnceAbortableFlowDecorator decorator(flow);
    EXPECT_EQ(decorator.run(), ZT_INVALID_VALUE);
    EXPECT_EQ(decorator.begin(), ZT_HIF_TIMEOUT);
    for (const auto& [name, op] : kGuarded) {
      // Counted relative to earlier calls: run and begin were already called once above and go
      // from 1 to 2, while wait goes from 0 to 1.
      const int before = flow->calls(name);
      (decorator.*op)();
      EXPECT_EQ(flow->calls(name), before + 1) << name;
    }

    EXPECT_EQ(decorator.abort(), abort_answer);
    // The second abort gets the remembered answer; the count of 1 below shows that the flow was
    // not asked again.
    EXPECT_EQ(decorator.abort(), abort_answer);
    EXPECT_EQ(flow->calls("abort"), 1);
    for (const auto& [name, op] : kGuarded) {
      const int before = flow->calls(name);
      EXPECT_EQ((decorator.*op)(), abort_answer) << name;
      EXPECT_EQ(flow->calls(name), before) << name;
    }
    // The state still comes from the flow.
    EXPECT_EQ(decorator.get_flow_state(), FLOW_ABORTED);
  }
}

TEST(OnceAbortableFlowDecoratorTest, ForwardsStateAndWorkItem) {
  auto parent = std::make_shared<CountingFlow>("ParentFlow_1", 1, MODEL_LOAD_FLOW);
  FlowArguments a;
  a.parent = parent;
  auto flow = std::make_shared<CountingFlow>("QuarloMemWriteFlow_9", 9, QUARLO_MEM_WRITE_FLOW, a);
  OnceAbortableFlowDecorator decorator(flow);
  EXPECT_EQ(decorator.get_instance_name(), "QuarloMemWriteFlow_9");
  EXPECT_EQ(decorator.get_work_id(), 9u);
  EXPECT_EQ(decorator.get_work_type(), QUARLO_MEM_WRITE_FLOW);
  EXPECT_EQ(*decorator.get_parent_flow(), parent);
  EXPECT_FALSE(decorator.get_subflows().has_value());
  decorator.set_flow_state(FLOW_FAILURE);
  EXPECT_EQ(flow->get_flow_state(), FLOW_FAILURE);
  EXPECT_EQ(decorator.get_status(), ZT_SUCCESS);
  // Reached also through the work-item view.
  lb::IWorkItem& item = decorator;
  EXPECT_EQ(item.get_instance_name(), "QuarloMemWriteFlow_9");
  EXPECT_EQ(item.get_work_id(), 9u);
}

TEST(OnceAbortableFlowDecoratorTest, ResultAndCompletionAreNotForwarded) {
  zel::testing::LogCapture log;
  auto flow = std::make_shared<CountingFlow>("QuarloBlkReadFlow_3", 3, QUARLO_BLK_READ_FLOW);
  OnceAbortableFlowDecorator decorator(flow);
  // The flow itself implements neither and would answer 205 with an error line.
  EXPECT_EQ(decorator.wait_for_completion(), ZT_SUCCESS);
  const status_code_fields result = decorator.wait_for_result();
  EXPECT_EQ(result.status, static_cast<uint32_t>(ZT_OPERATION_NOT_SUPPORTED));
  EXPECT_EQ(result.extended_code, 0);
  EXPECT_EQ(result.category, 1);
  EXPECT_EQ(result.severity, 0);
  // The missing log line proves that the success above came from the wrapper and not from the
  // flow's own method.
  EXPECT_FALSE(log.contains("not implemented"));
}

TEST(OnceAbortableFlowDecoratorTest, AbortWaitsForAGuardedCallInProgress) {
  auto flow = std::make_shared<CountingFlow>("QuarloRegWriteFlow_4", 4, QUARLO_REG_WRITE_FLOW);
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> inside{false};
  std::atomic<bool> abort_saw_begin_inside{false};
  // Runs inside the flow's begin and blocks there until released, which keeps the guarded call in
  // progress for as long as the test needs.
  flow->inside_begin = [&] {
    inside = true;
    entered.set_value();
    released.wait();
    inside = false;
  };
  flow->answers["abort"] = ZT_FLOW_ABORTED;
  OnceAbortableFlowDecorator decorator(flow);
  std::thread device([&] { EXPECT_EQ(decorator.begin(), ZT_SUCCESS); });
  // Waits until begin is really inside the flow. Otherwise the abort could come first and begin
  // would be turned away.
  entered.get_future().wait();
  std::atomic<bool> aborting{false};
  std::thread aborter([&] {
    aborting = true;
    EXPECT_EQ(decorator.abort(), ZT_FLOW_ABORTED);
    // Evaluated once abort has returned. begin clears inside before it leaves the flow, so an
    // abort that waited its turn finds it false.
    abort_saw_begin_inside = inside.load() && flow->calls("abort") == 1;
  });
  while (!aborting) std::this_thread::yield();
  // Room for a wrong abort to overtake begin; the outcome does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(flow->calls("abort"), 0);
  // Must come before the joins: the device thread waits for this release and the aborter waits for
  // the device thread.
  release.set_value();
  device.join();
  aborter.join();
  EXPECT_FALSE(abort_saw_begin_inside);
  EXPECT_EQ(flow->calls("abort"), 1);
  // The abort has taken effect by now, so begin returns its answer without entering the flow, and
  // the count stays at the one earlier call.
  EXPECT_EQ(decorator.begin(), ZT_FLOW_ABORTED);
  EXPECT_EQ(flow->calls("begin"), 1);
}

}  // namespace
