// The load balancer's choice over worker doubles. A set is walked in the
// order of its pointers, so each case's workers get their figures in the
// set's order.
#include <limits>

#include <gtest/gtest.h>

#include "ComponentLogCapture.hpp"
#include "lb/LoadBalancer.hpp"

namespace {

using namespace tvx::wox::proxy::lb;

// The defaults describe an active, cool worker that is busy at load 0, so it has to compete on
// load and does not win as an idle one.
struct Figures {
  ENDPOINT_STATE state = ENDPOINT_STATE_ACTIVE;
  ENDPOINT_STATE thermal = ENDPOINT_STATE_ACTIVE;
  double load = 0.0;
  bool busy = true;
  uint64_t inferences = 0;
};

// Answers every question from its figures, which a test may rewrite between two calls to the
// balancer, and counts the calls whose number the tests check.
class FakeWorker : public IWorker {
 public:
  explicit FakeWorker(int index) : name("Device_" + std::to_string(index)) {}
  std::string get_instance_name() override { return name; }
  ENDPOINT_STATE get_device_state() override {
    // The balancer asks for the device state first, so this counts how often a worker was visited,
    // skipped ones included.
    ++examined;
    return figures.state;
  }
  // The register read: the balancer takes the kept state instead.
  ENDPOINT_STATE get_device_thermal_state() override {
    ++thermal_reads;
    return figures.thermal;
  }
  ENDPOINT_STATE get_known_thermal_state() override { return figures.thermal; }
  int32_t set_device_state(ENDPOINT_STATE state) override {
    ++state_sets;
    // The new state is really stored, so a second call to the balancer sees what the first one
    // set.
    figures.state = state;
    return 0;
  }
  ActiveLoad get_current_active_load() override { return {figures.load, figures.busy}; }
  uint64_t get_inference_count() override { return figures.inferences; }

  const std::string name;
  Figures figures;
  int examined = 0;
  int state_sets = 0;
  int thermal_reads = 0;
};

// The shared default of 5 inferences makes two workers tie on the count unless a case gives other
// numbers.
Figures busy(double load, uint64_t inferences = 5) {
  return {ENDPOINT_STATE_ACTIVE, ENDPOINT_STATE_ACTIVE, load, true, inferences};
}
Figures idle_queue() { return {ENDPOINT_STATE_ACTIVE, ENDPOINT_STATE_ACTIVE, 0.0, false, 0}; }
// Not busy on purpose: if the state test were missing, such a worker would win at once and the
// case would fail.
Figures in_state(ENDPOINT_STATE state) { return {state, ENDPOINT_STATE_ACTIVE, 0.0, false, 0}; }
// Active and not busy, so only the thermal test keeps this worker from winning at once.
Figures fail_safe() { return {ENDPOINT_STATE_ACTIVE, ENDPOINT_STATE_FAIL_SAFE, 0.0, false, 0}; }

struct Case {
  const char* name;
  std::vector<Figures> workers;  // in walking order
  int chosen;                    // index, or -1 for none
};

// Runs each case through one balancer and checks the chosen worker, then what was asked of every
// worker on the way. Sharing the balancer also shows that no case leaves anything behind for the
// next.
TEST(LoadBalancerTest, Choices) {
  // The boundary cases rest on both comparisons being strict. For 50 then 40 the difference is
  // exactly 10, so the loads are not close, and 40 + 10 is not below 50, so neither branch runs
  // and both best and mark stay.
  const std::vector<Case> cases{
      {"an empty queue wins at once", {idle_queue(), busy(1.0), idle_queue()}, 0},
      {"an empty queue after busy ones", {busy(20.0), busy(5.0), idle_queue(), busy(1.0)}, 2},
      {"within 10, fewer inferences win", {busy(50.0, 7), busy(55.0, 3)}, 1},
      {"within 10, more inferences lose", {busy(50.0, 3), busy(55.0, 7)}, 0},
      {"within 10, equal inferences keep the first", {busy(50.0), busy(55.0)}, 0},
      // The second moved the mark to 55, so 44 is more than 10 below it.
      {"the mark follows a close load", {busy(50.0), busy(55.0), busy(44.0)}, 2},
      {"39.9 is more than 10 below 50", {busy(50.0), busy(39.9)}, 1},
      {"exactly 10 below changes nothing", {busy(50.0), busy(40.0)}, 0},
      // The mark stayed at 50: 58 is within 10 of it and has run fewer inferences.
      {"exactly 10 below keeps the mark", {busy(50.0, 5), busy(40.0, 5), busy(58.0, 1)}, 2},
      {"more than 10 above loses", {busy(50.0), busy(60.0, 0)}, 0},
      {"only active devices count",
       {in_state(ENDPOINT_STATE_ACTIVE_SLOW), in_state(ENDPOINT_STATE_PENDING_CONFIGURATION), busy(90.0)}, 2},
      {"fail-safe is skipped", {fail_safe(), busy(100.0)}, 1},
      {"only fail-safe gives none", {fail_safe(), fail_safe()}, -1},
      {"all idle gives none", {in_state(ENDPOINT_STATE_IDLE), in_state(ENDPOINT_STATE_IDLE)}, -1},
      {"a load at the largest double gives none", {busy(std::numeric_limits<double>::max())}, -1},
  };
  zel::testing::ComponentLogCapture log("LoadBalancer");
  LoadBalancer balancer("LoadBalancer");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::shared_ptr<FakeWorker>> made;
    auto set = std::make_shared<WorkerSet>();
    for (size_t i = 0; i < c.workers.size(); ++i) {
      made.push_back(std::make_shared<FakeWorker>(static_cast<int>(i)));
      set->insert(made.back());
    }
    // The set sorts by pointer, so the order of creation says nothing about the order of the walk.
    // The figures are dealt out only after the walking order has been read back, which also means
    // that a worker's name need not match its index in the case.
    std::vector<std::shared_ptr<FakeWorker>> ordered;
    for (const auto& w : *set) ordered.push_back(std::static_pointer_cast<FakeWorker>(w));
    for (size_t i = 0; i < ordered.size(); ++i) ordered[i]->figures = c.workers[i];

    // The balancer ignores the work item, so null will do here.
    const auto best = balancer.get_best_endpoint(nullptr, set);
    if (c.chosen < 0) {
      EXPECT_FALSE(best.has_value());
    } else {
      ASSERT_TRUE(best.has_value());
      // Compares the shared pointers, so it must be the very same worker and not one with equal
      // figures.
      EXPECT_EQ(*best, ordered[static_cast<size_t>(c.chosen)]);
    }
    for (size_t i = 0; i < ordered.size(); ++i) {
      const bool was_fail_safe = c.workers[i].thermal == ENDPOINT_STATE_FAIL_SAFE;
      // Exactly one set per fail-safe worker holds because no case places one behind an idle
      // winner, where the walk would not reach it. A new case that does so needs a different
      // expectation.
      EXPECT_EQ(ordered[i]->state_sets, was_fail_safe ? 1 : 0) << i;
      if (was_fail_safe) {
        EXPECT_EQ(ordered[i]->figures.state, ENDPOINT_STATE_FAIL_SAFE);
      }
      // After an empty queue nothing more is looked at.
      const bool after_winner = c.chosen >= 0 && !c.workers[static_cast<size_t>(c.chosen)].busy &&
                                i > static_cast<size_t>(c.chosen);
      // One visit each, even for skipped workers and for those behind a busy winner, since only an
      // idle worker ends the walk early.
      EXPECT_EQ(ordered[i]->examined, after_winner ? 0 : 1) << i;
      EXPECT_EQ(ordered[i]->thermal_reads, 0) << i;
    }
  }
}

// Two calls on the same worker: the first moves it to fail-safe, the second must reject it on its
// device state alone.
TEST(LoadBalancerTest, FailSafeDeviceIsNeverChosenAgain) {
  zel::testing::ComponentLogCapture log("LoadBalancer");
  LoadBalancer balancer("LoadBalancer");
  auto worker = std::make_shared<FakeWorker>(0);
  worker->figures = fail_safe();
  auto set = std::make_shared<WorkerSet>(WorkerSet{worker});
  EXPECT_FALSE(balancer.get_best_endpoint(nullptr, set).has_value());
  EXPECT_EQ(log.count("device is bad.. marking it inactive"), 1u);
  // Cooled down, but its state keeps it out until someone sets it again.
  worker->figures.thermal = ENDPOINT_STATE_ACTIVE;
  EXPECT_FALSE(balancer.get_best_endpoint(nullptr, set).has_value());
  // Still one: the second call stops at the state test and never reaches the thermal one that sets
  // the state.
  EXPECT_EQ(worker->state_sets, 1);
}

// Covers both ways to get no worker, which log different warnings: nothing to choose from, and
// candidates that were all skipped.
TEST(LoadBalancerTest, NoneIsExplainedInTheLog) {
  zel::testing::ComponentLogCapture log("LoadBalancer");
  LoadBalancer balancer("LoadBalancer");
  EXPECT_FALSE(balancer.get_best_endpoint(nullptr, std::make_shared<WorkerSet>()).has_value());
  EXPECT_FALSE(balancer.get_best_endpoint(nullptr, nullptr).has_value());
  // An empty set and a null set take the same path, one warning for each call.
  EXPECT_EQ(log.count("warning ["), 2u);
  EXPECT_EQ(log.count("LoadBalancer : returning null. passing empty worker list"), 2u);

  // Drops the two earlier warnings, so that the count below belongs to the next call alone.
  log.clear();
  auto idle = std::make_shared<FakeWorker>(0);
  idle->figures = in_state(ENDPOINT_STATE_IDLE);
  EXPECT_FALSE(balancer.get_best_endpoint(nullptr, std::make_shared<WorkerSet>(WorkerSet{idle})).has_value());
  // Every worker skipped: the mark is still the largest double.
  EXPECT_EQ(log.count("LoadBalancer : returning null. no suitable device for load= 1.79769e+308"), 1u);
  EXPECT_EQ(balancer.get_instance_name(), "LoadBalancer");
  EXPECT_EQ(LoadBalancer::get_instance()->get_instance_name(), "LoadBalancer");
  // Equal pointers show that the instance is made once; the local balancer above shares its name
  // but is a separate object.
  EXPECT_EQ(LoadBalancer::get_instance(), LoadBalancer::get_instance());
}

}  // namespace
