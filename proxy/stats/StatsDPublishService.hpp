#pragma once
// Sends the statistics of the process's metric collectors to a statsd server
// as gauge lines over UDP, from its own task "statsd_publish".
#include <memory>
#include <mutex>
#include <vector>

#include "stats/MetricCollector.hpp"

namespace tvx::wox::common::stats {

class StatsDPublishService {
 public:
  static StatsDPublishService& get_instance();

  StatsDPublishService() = default;
  StatsDPublishService(const StatsDPublishService&) = delete;
  StatsDPublishService& operator=(const StatsDPublishService&) = delete;

  bool register_collector(const std::shared_ptr<MetricCollector>& collector);
  // Starts publishing on the first call; later calls do nothing.
  void run();
  // One publishing round; `print` also logs the snapshots.
  void publish(bool print);
  void stop();

  bool is_started() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<MetricCollector>> collectors_;
  bool started_ = false;
};

}  // namespace tvx::wox::common::stats
