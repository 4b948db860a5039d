#pragma once
// The stateless load balancer: every choice is made from the candidates' own
// state and counters at the time of the call.
#include <memory>
#include <string>

#include "lb/ILoadBalancer.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::lb {

class LoadBalancer : public ILoadBalancer {
 public:
  // The process-wide balancer, named "LoadBalancer".
  static std::shared_ptr<LoadBalancer> get_instance();

  explicit LoadBalancer(std::string instance_name);

  // Walks the set in order and skips devices that are not active; one in
  // thermal fail-safe is moved to state 8 on the way. An idle device wins at
  // once; otherwise the lowest load wins, and of loads within 10 of each
  // other the device that has run fewer inferences.
  std::optional<std::shared_ptr<IWorker>> get_best_endpoint(std::shared_ptr<IWorkItem> work,
                                                            std::shared_ptr<WorkerSet> workers) override;
  std::string get_instance_name() override { return instance_name; }
  void init() override;
  void run() override;

 private:
  std::string instance_name;
  std::shared_ptr<logger::LoggerFacade> logger;
};

}  // namespace tvx::wox::proxy::lb
