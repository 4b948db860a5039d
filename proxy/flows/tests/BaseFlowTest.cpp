// The guarded state of every flow and the defaults of what a flow does not implement.
#include <set>

#include <gtest/gtest.h>

#include "LogCapture.hpp"
#include "flows/BaseFlow.hpp"

namespace {

using namespace tvx::wox::proxy::flows;

// Overrides none of the flow operations, so the tests see BaseFlow's own behaviour, and opens its
// protected state and sub-flow list to them.
class PlainFlow : public BaseFlow {
 public:
  // The tests below compare against this name, id 1 and work type 9; request, payload, client and
  // parent are null.
  PlainFlow() : BaseFlow("PlainFlow_1", nullptr, nullptr, nullptr, nullptr, 1, 9) {}
  // Writes the state directly, past the rules of set_flow_state, so that a test can start from
  // states no permitted transition leads to, such as FLOW_RUNNING.
  void put(FlowState s) {
    std::lock_guard<std::mutex> lock(mutex);
    state = s;
  }
  void add_subflow(std::shared_ptr<IFlow> flow) { subflows->push_back(std::move(flow)); }
};

// The optional is engaged only once a sub-flow exists, and then holds a pointer to the flow's own
// vector.
TEST(BaseFlowTest, SubflowsOnceThereAreSome) {
  auto parent = std::make_shared<PlainFlow>();
  auto child = std::make_shared<PlainFlow>();
  parent->add_subflow(child);
  const auto subflows = parent->get_subflows();
  ASSERT_TRUE(subflows.has_value());
  ASSERT_EQ((*subflows)->size(), 1u);
  EXPECT_EQ((*subflows)->front(), child);
  // The same vector, not a copy: sub-flows added later are seen through it.
  parent->add_subflow(std::make_shared<PlainFlow>());
  EXPECT_EQ((*subflows)->size(), 2u);
}

TEST(BaseFlowTest, StateTransitions) {
  struct Case {
    FlowState from, to, after;
  };
  // Outcomes may only get worse: success can become failure or aborted, but failure never returns
  // to success. FLOW_INIT and FLOW_RUNNING are not accepted as targets from FLOW_ACTIVE.
  const std::vector<Case> cases{
      {FLOW_ACTIVE, FLOW_SUCCESS, FLOW_SUCCESS},   {FLOW_ACTIVE, FLOW_FAILURE, FLOW_FAILURE},
      {FLOW_ACTIVE, FLOW_ABORTED, FLOW_ABORTED},   {FLOW_SUCCESS, FLOW_FAILURE, FLOW_FAILURE},
      {FLOW_SUCCESS, FLOW_ABORTED, FLOW_ABORTED},  {FLOW_FAILURE, FLOW_ABORTED, FLOW_ABORTED},
      {FLOW_FAILURE, FLOW_SUCCESS, FLOW_FAILURE},  {FLOW_ABORTED, FLOW_SUCCESS, FLOW_ABORTED},
      {FLOW_ABORTED, FLOW_ABORTED, FLOW_ABORTED},  {FLOW_ACTIVE, FLOW_INIT, FLOW_ACTIVE},
      {FLOW_ACTIVE, FLOW_RUNNING, FLOW_ACTIVE},    {FLOW_SUCCESS, FLOW_ACTIVE, FLOW_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    // A new flow for each case, so no earlier transition affects the next.
    PlainFlow flow;
    flow.put(c.from);
    flow.set_flow_state(c.to);
    EXPECT_EQ(flow.get_flow_state(), c.after);
  }
}

TEST(BaseFlowTest, NewFlowAndDefaults) {
  PlainFlow flow;
  EXPECT_EQ(flow.get_flow_state(), FLOW_ACTIVE);
  EXPECT_EQ(flow.get_status(), ZT_SUCCESS);
  EXPECT_EQ(flow.get_instance_name(), "PlainFlow_1");
  EXPECT_EQ(flow.get_work_id(), 1u);
  EXPECT_EQ(flow.get_work_type(), 9);
  EXPECT_EQ(flow.get_payload_size(), 0u);
  // The vector exists but is empty; a top-level flow has an engaged, empty parent.
  EXPECT_FALSE(flow.get_subflows().has_value());
  auto parent = flow.get_parent_flow();
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(*parent, nullptr);
  // The calls go through pointers to BaseFlow members and are dispatched virtually; they reach the
  // defaults because PlainFlow overrides none of them.
  for (auto op : {&BaseFlow::run, &BaseFlow::begin, &BaseFlow::wait, &BaseFlow::finish, &BaseFlow::abort,
                  &BaseFlow::init, &BaseFlow::wait_for_completion})
    EXPECT_EQ((flow.*op)(), ZT_OPERATION_NOT_SUPPORTED);
  EXPECT_EQ(flow.wait_for_result().status, static_cast<uint32_t>(ZT_OPERATION_NOT_SUPPORTED));
  EXPECT_EQ(flow.get_estimated_latency(), std::optional<double>(0.0));
  // The active state has an empty text, unlike the aborted one.
  EXPECT_EQ(std::string(flow_state_text(FLOW_ACTIVE)), "");
  EXPECT_EQ(std::string(flow_state_text(FLOW_ABORTED)), "FLOW_ABORTED");
}

// Covers all 6 * 6 = 36 pairs: 6 repeat the same state, 6 are stored and the other 24 must leave
// the state alone and log a warning.
TEST(BaseFlowTest, EveryTransitionIsStoredIgnoredOrRefusedWithAWarning) {
  const std::vector<FlowState> all{FLOW_INIT, FLOW_ACTIVE, FLOW_SUCCESS, FLOW_FAILURE, FLOW_ABORTED, FLOW_RUNNING};
  // The only transitions that are stored: a later, worse outcome overrides an earlier one.
  const std::set<std::pair<FlowState, FlowState>> stored{
      {FLOW_ACTIVE, FLOW_SUCCESS},  {FLOW_ACTIVE, FLOW_FAILURE},  {FLOW_ACTIVE, FLOW_ABORTED},
      {FLOW_SUCCESS, FLOW_FAILURE}, {FLOW_SUCCESS, FLOW_ABORTED}, {FLOW_FAILURE, FLOW_ABORTED}};
  zel::testing::LogCapture log;
  for (FlowState from : all)
    for (FlowState to : all) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      PlainFlow flow;
      flow.put(from);
      // One capture serves all pairs and every flow has the same name, so a warning left from an
      // earlier pair would spoil the checks for its absence.
      log.clear();
      flow.set_flow_state(to);
      // The double spaces around the state numbers are part of the logged text and must match
      // exactly.
      const std::string warning = "PlainFlow_1 : invalid flow state transition attempted from  " +
                                  std::to_string(from) + "  to  " + std::to_string(to);
      // Repeating a state is silent even for FLOW_INIT and FLOW_RUNNING, which are refused as
      // targets from any other state.
      if (from == to) {
        EXPECT_EQ(flow.get_flow_state(), from);
        EXPECT_FALSE(log.contains("invalid flow state transition"));
      } else if (stored.count({from, to})) {
        EXPECT_EQ(flow.get_flow_state(), to);
        EXPECT_FALSE(log.contains("invalid flow state transition"));
      } else {
        EXPECT_EQ(flow.get_flow_state(), from);
        EXPECT_TRUE(log.contains(warning)) << log.text();
      }
    }
}

// The 205 in the name is ZT_OPERATION_NOT_SUPPORTED, which get_cycles also returns, cast to its
// unsigned type, in place of a count.
TEST(BaseFlowTest, UnimplementedOperationsLogAndAnswer205) {
  zel::testing::LogCapture log;
  PlainFlow flow;
  EXPECT_EQ(flow.get_cycles(), static_cast<uint32_t>(ZT_OPERATION_NOT_SUPPORTED));
  EXPECT_EQ(flow.set_estimated_latency(3.5, true), ZT_OPERATION_NOT_SUPPORTED);
  EXPECT_EQ(flow.flush_estimated_latency(), ZT_OPERATION_NOT_SUPPORTED);
  const status_code_fields result = flow.wait_for_result();
  EXPECT_EQ(result.extended_code, 0);
  EXPECT_EQ(result.category, 1);
  EXPECT_EQ(result.severity, 0);
  EXPECT_TRUE(log.contains("[BaseFlow] method not implemented"));
  // Cleared so that the next message can only come from wait_for_completion, which logs a text of
  // its own.
  log.clear();
  EXPECT_EQ(flow.wait_for_completion(), ZT_OPERATION_NOT_SUPPORTED);
  EXPECT_TRUE(log.contains("BaseFlow::wait_for_completion() method not implemented"));
  // None of them changes the flow.
  EXPECT_EQ(flow.get_flow_state(), FLOW_ACTIVE);
  // The refusal is only returned; it is not recorded as the flow's status.
  EXPECT_EQ(flow.get_status(), ZT_SUCCESS);
}

}  // namespace
