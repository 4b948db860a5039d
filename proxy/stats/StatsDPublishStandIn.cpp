// The statsd publisher before its statsd client exists: it keeps the
// registered collectors and remembers that it was started, and sends nothing.
#include <memory>

#include "logger/Logger.hpp"
#include "stats/StatsDPublishService.hpp"

namespace tvx::wox::common::stats {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("StatsDPublishService");

[[maybe_unused]] StatsDPublishService& process_service = StatsDPublishService::get_instance();

}  // namespace

StatsDPublishService& StatsDPublishService::get_instance() {
  static StatsDPublishService instance;
  return instance;
}

bool StatsDPublishService::register_collector(const std::shared_ptr<MetricCollector>& collector) {
  std::lock_guard<std::mutex> lock(mutex_);
  collectors_.push_back(collector);
  L->info("registered this collector: ", collector ? collector->get_name() : std::string("(none)"));
  return true;
}

void StatsDPublishService::run() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  L->warn("statsd publishing is not available yet; no metrics are sent");
}

void StatsDPublishService::publish(bool) {}

void StatsDPublishService::stop() {}

bool StatsDPublishService::is_started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

}  // namespace tvx::wox::common::stats
