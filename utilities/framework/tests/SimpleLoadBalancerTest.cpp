// The simple load balancer: the choice among candidates, the slot table,
// and the load counters and latency samples of submission and completion.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "LogCapture.hpp"
#include "lb/SimpleLoadBalancer.hpp"

namespace {

using tvx::wox::lb::Endpoint;
using tvx::wox::lb::SimpleLoadBalancer;
using tvx::wox::lb::WorkItem;

// Submission accepts everything and does nothing, as these tests call the balancer's on_submit and
// on_complete directly. Availability is a plain field that a test can switch after the endpoint
// was added.
class FakeEndpoint final : public Endpoint {
 public:
  FakeEndpoint(int32_t index, bool available = true) : index(index), available(available) {}
  int32_t get_endpoint_id() override { return index; }
  bool is_available() override { return available; }
  bool submit(std::shared_ptr<WorkItem>) override { return true; }

  int32_t index;
  bool available;
};

class Item final : public WorkItem {
 public:
  // Refusal goes by endpoint id, so an item can turn down an endpoint that is itself available.
  bool accepts(const std::shared_ptr<Endpoint>& endpoint) override { return !refused.count(endpoint->get_endpoint_id()); }
  std::set<int32_t> refused;
};

// Endpoint i of a fresh balancer carries load loads[i]; `skip` are never added.
struct Balancer {
  explicit Balancer(const std::vector<uint64_t>& loads) : lb("test_lb") {
    for (size_t i = 0; i < loads.size(); ++i) {
      auto endpoint = std::make_shared<FakeEndpoint>(static_cast<int32_t>(i));
      endpoints.push_back(endpoint);
      lb.add_endpoint(endpoint);
      // The load is written after adding, since an added endpoint starts at 0. With loads {2, 10},
      // endpoint 0 carries 2 and endpoint 1 carries 10.
      lb.get_endpoint_state(static_cast<int32_t>(i))->load = loads[i];
    }
    item = std::make_shared<Item>();
    // By default all endpoints are candidates, in index order, which decides ties; tests that need
    // others replace the list.
    item->candidates.assign(endpoints.begin(), endpoints.end());
  }
  SimpleLoadBalancer lb;
  std::vector<std::shared_ptr<FakeEndpoint>> endpoints;
  std::shared_ptr<Item> item;
};

TEST(SimpleLoadBalancer, ChoosesTheLeastLoadedQualifyingCandidate) {
  const struct {
    const char* what;
    std::vector<uint64_t> loads;
    std::vector<int32_t> unavailable;
    std::set<int32_t> refused;
    int32_t chosen;  // -1: none
  } cases[] = {
      {"loads 5 and 3", {5, 3}, {}, {}, 1},
      {"equal loads keep the first", {4, 4, 4}, {}, {}, 0},
      {"the lightest is unavailable", {5, 0, 3}, {1}, {}, 2},
      {"the lightest is refused", {5, 0, 3}, {}, {1}, 2},
      {"every candidate unavailable or refused", {1, 2}, {0}, {1}, -1},
      {"no candidate", {}, {}, {}, -1},
  };
  // With loads 5, 0, 3 and endpoint 1 unavailable or refused, its 0 doesn't count and endpoint 2
  // wins with 3 against 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Balancer s(c.loads);
    for (int32_t i : c.unavailable) s.endpoints[i]->available = false;
    s.item->refused = c.refused;
    // A stale choice must not survive a call that finds nothing.
    s.item->endpoint = std::make_shared<FakeEndpoint>(99);
    const auto best = s.lb.get_best_endpoint(s.item);
    // The choice is both returned and stored in the item, so when nothing qualifies the stored
    // endpoint must become null too.
    EXPECT_EQ(best, s.item->endpoint);
    if (c.chosen < 0) {
      EXPECT_EQ(best, nullptr);
    } else {
      EXPECT_EQ(best, s.endpoints[c.chosen]);
    }
  }
}

TEST(SimpleLoadBalancer, OnlyIndexesZeroTo127HaveSlots) {
  SimpleLoadBalancer lb("slots");
  // -1 and 128 lie directly beside the valid range, and 200 well beyond it. Adding such an
  // endpoint is ignored and its state stays null.
  for (int32_t index : {200, -1, 128}) {
    lb.add_endpoint(std::make_shared<FakeEndpoint>(index));
    EXPECT_EQ(lb.get_endpoint_state(index), nullptr) << index;
  }
  for (int32_t index : {0, 127}) {
    auto endpoint = std::make_shared<FakeEndpoint>(index);
    lb.add_endpoint(endpoint);
    ASSERT_NE(lb.get_endpoint_state(index), nullptr) << index;
    EXPECT_EQ(lb.get_endpoint_state(index)->endpoint, endpoint);
  }
  // A second endpoint of one index replaces the first, and starts again at 0.
  lb.get_endpoint_state(0)->load = 9;
  auto replacement = std::make_shared<FakeEndpoint>(0);
  lb.add_endpoint(replacement);
  EXPECT_EQ(lb.get_endpoint_state(0)->endpoint, replacement);
  EXPECT_EQ(lb.get_endpoint_state(0)->load.load(), 0u);
  EXPECT_EQ(lb.get_metric()->get_name(), "slots");
  std::vector<std::string> tags;
  lb.get_metric()->get_tags(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"type", "SimpleLoadBalancer", "name", "slots"}));
  // The vector still holds the balancer's four tags; the expected result has only the endpoint's
  // two, so get_tags replaces the contents instead of appending.
  lb.get_endpoint_state(127)->metric->get_tags(tags);
  EXPECT_EQ(tags, (std::vector<std::string>{"epid", "127"}));
}

TEST(SimpleLoadBalancer, SubmissionAndCompletionMoveTheCounterAndRecordOneSample) {
  Balancer s({2, 10});
  auto handle = std::make_shared<int>(1);
  s.item->load = 7;
  s.item->completion_handle = handle;
  // This call also stores the endpoint in the item, which is where on_submit and on_complete look
  // for it. Endpoint 0 wins with 2 against 10.
  ASSERT_EQ(s.lb.get_best_endpoint(s.item), s.endpoints[0]);
  const auto state = s.lb.get_endpoint_state(0);

  s.lb.on_submit(s.item);
  // The item's load of 7 is added to the 2 already there; completion takes the same 7 off again
  // and leaves 2, not 0.
  EXPECT_EQ(state->load.load(), 9u);
  EXPECT_GT(s.item->start_time, 0);
  s.lb.on_complete(s.item);
  EXPECT_EQ(state->load.load(), 2u);
  // Equality is allowed because both times may fall on the same clock reading.
  EXPECT_GE(s.item->end_time, s.item->start_time);
  EXPECT_EQ(state->metric->snapshot().count, 1u);
  EXPECT_EQ(s.item->completion_handle, nullptr);
  // Only the test's own reference is left, so completion has released the one the item held.
  EXPECT_EQ(handle.use_count(), 1);
  EXPECT_EQ(s.lb.get_endpoint_state(1)->load.load(), 10u);
}

TEST(SimpleLoadBalancer, AnEndpointWithoutStateIsSkippedAndOnlyWarnedAbout) {
  zel::testing::LogCapture log;
  Balancer s({5});
  // Two ways to have no state: 300 is outside the slot range, while 3 is a valid index whose slot
  // was never filled.
  const auto outside = std::make_shared<FakeEndpoint>(300);
  const auto never_added = std::make_shared<FakeEndpoint>(3);
  s.item->candidates = {outside, never_added, s.endpoints[0]};
  EXPECT_EQ(s.lb.get_best_endpoint(s.item), s.endpoints[0]);

  s.item->candidates = {outside, never_added};
  EXPECT_EQ(s.lb.get_best_endpoint(s.item), nullptr);

  // The explicit conversions give the list one element type; the last entry is a null endpoint, as
  // in an item for which no choice was found.
  for (const auto& endpoint : {std::shared_ptr<Endpoint>(outside), std::shared_ptr<Endpoint>(never_added),
                               std::shared_ptr<Endpoint>()}) {
    auto handle = std::make_shared<int>(2);
    s.item->endpoint = endpoint;
    s.item->load = 4;
    s.item->completion_handle = handle;
    s.lb.on_submit(s.item);
    s.lb.on_complete(s.item);
    // The handle is released even though there is no state to update, so whoever holds the other
    // end isn't left waiting on a forgotten reference.
    EXPECT_EQ(handle.use_count(), 1);
  }
  // The item's load of 4 was neither added to nor taken from the one real endpoint, and no latency
  // sample was recorded there.
  EXPECT_EQ(s.lb.get_endpoint_state(0)->load.load(), 5u);
  EXPECT_EQ(s.lb.get_endpoint_state(0)->metric->snapshot().count, 0u);
  EXPECT_TRUE(log.contains("test_lb,on_submit: the item's endpoint 300 has no state")) << log.text();
  EXPECT_TRUE(log.contains("test_lb,on_complete: the item's endpoint 3 has no state")) << log.text();
  EXPECT_TRUE(log.contains("test_lb,on_submit: the item's endpoint (none) has no state")) << log.text();
}

}  // namespace
