#pragma once
// Chooses the device that takes an inference.
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "flows/IWorkItem.hpp"
#include "lb/IWorker.hpp"

namespace tvx::wox::proxy::lb {

// Ordered by the identity of the shared objects, so a given set is always walked in one order.
using WorkerSet = std::set<std::shared_ptr<IWorker>>;

class ILoadBalancer {
 public:
  virtual ~ILoadBalancer() = default;
  // The best worker for the work, or none when no worker is usable.
  virtual std::optional<std::shared_ptr<IWorker>> get_best_endpoint(std::shared_ptr<IWorkItem> work,
                                                                    std::shared_ptr<WorkerSet> workers) = 0;
  virtual std::string get_instance_name() = 0;
  virtual void init() = 0;
  virtual void run() = 0;
};

}  // namespace tvx::wox::proxy::lb
