#pragma once
// Sends the statistics of the process's metric collectors to a statsd server
// as gauge lines over UDP, from its own task "statsd_publish", every half
// second. Collectors register through MetricCollector::enable_statsd_flush.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "concurrent/Task.hpp"
#include "conf_mgmnt/MetricsConfiguration.hpp"
#include "stats/MetricCollector.hpp"
#include "stats/StatsdClient.hpp"

namespace tvx::wox::common::stats {

class SelfMonitor;

class StatsDPublishService {
 public:
  // The metrics section of the program's configuration, or none.
  using MetricsSource = std::function<std::shared_ptr<const conf_mgmnt::MetricsConfiguration>()>;
  using TaskT = concurrent::Task<StatsDPublishService*>;

  // The process's instance; it installs the collectors' registration hook.
  static StatsDPublishService& get_instance();

  StatsDPublishService();
  ~StatsDPublishService();
  StatsDPublishService(const StatsDPublishService&) = delete;
  StatsDPublishService& operator=(const StatsDPublishService&) = delete;

  bool register_collector(const std::shared_ptr<MetricCollector>& collector);
  // Starts publishing on the first call; later calls do nothing.
  void run();
  // One publishing round; `print` also logs the snapshots.
  void publish(bool print);
  // Stops the self-monitor it started and its own task, and waits for the task.
  void stop();

  bool is_started() const;

  // ["run_id", run id] and ["host", host name] when the host name is known.
  static std::vector<std::string> make_tags(const std::string& run_id);

  // What the task does before its first round: the client, the run id and,
  // when asked, the self-monitor.
  void set_up(const conf_mgmnt::MetricsConfiguration& metrics);
  std::string get_run_id() const;

  // Seams: where the settings come from (the configuration manager by
  // default) and how host names are resolved.
  void set_metrics_source(MetricsSource source);
  void set_resolver(StatsdClient::Resolver resolver);

 private:
  static int32_t body(TaskT::Ptr task, StatsDPublishService* self);

  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<MetricCollector>> collectors_;
  TaskT::Ptr task_;
  std::shared_ptr<SelfMonitor> self_monitor_;
  std::string run_id_;
  bool started_ = false;
  bool owns_hook_ = false;
  bool print_ = false;
  std::unique_ptr<StatsdClient> client_;
  MetricsSource metrics_source_;
  StatsdClient::Resolver resolver_ = StatsdClient::resolve_with_getaddrinfo;
};

// The variant's default settings source (the configuration manager's metrics
// section in the daemon, none where there is no configuration manager).
std::shared_ptr<const conf_mgmnt::MetricsConfiguration> configured_metrics();

}  // namespace tvx::wox::common::stats
