/*
 * One pass over the candidates carries two values, the best worker so far and a load mark that
 * later loads are compared with. A worker that is not busy ends the pass at once; the others
 * compete on load first and on inference count when loads are close. The mark belongs to the last
 * load that was close or clearly lower, so it can differ from the load of the worker held as best.
 * The pass changes a candidate only when it finds it in thermal fail-safe.
 */
#include "lb/LoadBalancer.hpp"

#include <cmath>
#include <limits>

namespace tvx::wox::proxy::lb {

namespace {

// Loads closer than this count as equal.
constexpr double kLoadMargin = 10.0;

}  // namespace

std::shared_ptr<LoadBalancer> LoadBalancer::get_instance() {
  static const std::shared_ptr<LoadBalancer> instance = std::make_shared<LoadBalancer>("LoadBalancer");
  return instance;
}

LoadBalancer::LoadBalancer(std::string instance_name)
    : instance_name(std::move(instance_name)),
      logger(logger::LoggerFactory::make("LoadBalancer", this->instance_name)) {}

void LoadBalancer::init() { logger->trace("init"); }

void LoadBalancer::run() { logger->trace("run"); }

std::optional<std::shared_ptr<IWorker>> LoadBalancer::get_best_endpoint(std::shared_ptr<IWorkItem>,
                                                                        std::shared_ptr<WorkerSet> workers) {
  logger->trace(instance_name, ": get_best_endpoint");
  if (!workers || workers->empty()) {
    logger->warn(instance_name, ": returning null. passing empty worker list");
    return std::nullopt;
  }
  std::shared_ptr<IWorker> best;
  double best_load = std::numeric_limits<double>::max();
  for (const auto& worker : *workers) {
    // Null entries are skipped too, and the state is tested before any other question is put to
    // the worker.
    if (!worker || worker->get_device_state() != ENDPOINT_STATE_ACTIVE) continue;
    if (worker->get_known_thermal_state() == ENDPOINT_STATE_FAIL_SAFE) {
      logger->error("device is bad.. marking it inactive");
      worker->set_device_state(ENDPOINT_STATE_FAIL_SAFE);
      continue;
    }
    const auto [load, busy] = worker->get_current_active_load();
    if (!busy) {
      logger->debug(instance_name, ": found device with empty-queue: ", worker->get_instance_name());
      best = worker;
      break;
    }
    logger->debug(instance_name, ": worker queue is non-empty, worker_load:", load);
    // A load as large as the starting mark would otherwise compare with a best that does not exist yet.
    if (best && std::fabs(load - best_load) < kLoadMargin) {
      if (worker->get_inference_count() < best->get_inference_count()) best = worker;
      // The mark moves even when the best worker stays. With loads 20, 28 and 17, the 28 moves it
      // to 28, and 17 then wins because 17 + 10 is below 28, though it is only 3 below 20.
      best_load = load;
    } else if (load + kLoadMargin < best_load) {
      logger->debug(instance_name, ": found a worker with lesser load: ", worker->get_instance_name());
      best = worker;
      best_load = load;
    }
  }
  if (best) {
    logger->trace(instance_name, ": found the device,", best->get_instance_name());
    return best;
  }
  logger->warn(instance_name, ": returning null. no suitable device for load=", best_load);
  return std::nullopt;
}

}  // namespace tvx::wox::proxy::lb
