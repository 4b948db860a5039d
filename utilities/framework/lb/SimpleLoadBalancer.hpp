#pragma once
// Gives a work item the least-loaded of its candidates that is available and
// that the item accepts; equal loads keep the earlier candidate. Endpoints
// live in 128 slots by index. Choices and load updates take no lock (the
// counters are atomic); add_endpoint must be done before they start.
//
// A candidate whose index has no state (outside 0 to 127 or never added) is
// never chosen; submitting or completing an item on such an endpoint only
// warns (the completion handle is still released).
#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "lb/EndpointState.hpp"
#include "lb/LoadBalancer.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::lb {

class SimpleLoadBalancer : public LoadBalancer {
 public:
  static constexpr size_t kSlots = 128;

  explicit SimpleLoadBalancer(std::string name);

  // Replaces the slot of the endpoint's index with a fresh state; any other
  // index is ignored.
  void add_endpoint(std::shared_ptr<Endpoint> endpoint) override;
  void release() override {}
  std::shared_ptr<Endpoint> get_best_endpoint(std::shared_ptr<WorkItem> item) override;
  void on_submit(std::shared_ptr<WorkItem> item) override;
  void on_complete(std::shared_ptr<WorkItem> item) override;

  const std::string& get_name() const { return name; }
  const std::shared_ptr<common::stats::MetricCollector>& get_metric() const { return metric; }
  // Empty for an index without state.
  std::shared_ptr<EndpointState> get_endpoint_state(int32_t index) const;

 private:
  // A plain pointer: the table does not change once choices start, and
  // copying the shared one would make every choosing thread write to it.
  EndpointState* state_of(const std::shared_ptr<Endpoint>& endpoint) const;

  std::string name;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::shared_ptr<common::stats::MetricCollector> metric;
  std::array<std::shared_ptr<EndpointState>, kSlots> endpoints;
};

}  // namespace tvx::wox::lb
