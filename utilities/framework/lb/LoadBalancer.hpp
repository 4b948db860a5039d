#pragma once
// The utilities' load balancer interface: endpoints are registered by index,
// a work item is given the best of its candidates, and submissions and
// completions are reported in pairs.
#include <memory>

#include "Endpoint.hpp"

namespace tvx::wox::lb {

class LoadBalancer {
 public:
  virtual ~LoadBalancer() = default;
  virtual void add_endpoint(std::shared_ptr<Endpoint> endpoint) = 0;
  virtual void release() = 0;
  // Also stored in the item's `endpoint`; empty when no candidate qualifies.
  virtual std::shared_ptr<Endpoint> get_best_endpoint(std::shared_ptr<WorkItem> item) = 0;
  virtual void on_submit(std::shared_ptr<WorkItem> item) = 0;
  virtual void on_complete(std::shared_ptr<WorkItem> item) = 0;
};

}  // namespace tvx::wox::lb
