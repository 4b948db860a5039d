#pragma once
// Named, tagged collectors of float samples with count, mean, median, extremes,
// four high quantiles and the latest sample; snapshots print as text tables or
// JSON. Samples and snapshots take the collector's own lock, so one thread may
// record while another publishes.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tvx::wox::common::stats {

class MetricCollector;

// The values of one collector frozen at one moment.
struct MetricSnapshot {
  std::weak_ptr<MetricCollector> collector;
  std::string name;
  uint64_t count = 0;
  float mean = 0;
  float median = 0;
  float min = 0;
  float max = 0;
  float p90 = 0;
  float p95 = 0;
  float p99 = 0;
  float p99_9 = 0;
  float latest = 0;

  std::string to_table() const;
  std::string to_json() const;
};

class MetricCollector : public std::enable_shared_from_this<MetricCollector> {
 public:
  MetricCollector(std::string name, std::vector<std::string> tags);
  ~MetricCollector();

  MetricCollector(const MetricCollector&) = delete;
  MetricCollector& operator=(const MetricCollector&) = delete;

  void record_sample(float sample);
  // Starts the statistics afresh; the latest sample is kept.
  void reset();
  // Needs the collector to be owned by a shared pointer (throws std::bad_weak_ptr otherwise).
  MetricSnapshot snapshot();
  // The snapshot's mean alone, without its quantiles: cheap enough for every request.
  float mean() const;

  std::string get_name() const { return name_; }
  void get_tags(std::vector<std::string>& tags) const { tags = tags_; }

  // Hands the collector to the statsd publisher through the installed hook;
  // false when no publisher is linked. Needs a shared owner.
  bool enable_statsd_flush();

  // The publisher installs its registration here (this library must not
  // depend on it); an empty hook uninstalls it.
  using StatsdFlushHook = std::function<bool(const std::shared_ptr<MetricCollector>&)>;
  static void set_statsd_flush_hook(StatsdFlushHook hook);

 private:
  struct Accumulator;

  mutable std::mutex mutex_;  // guards accumulator_ and latest_

  std::shared_ptr<Accumulator> accumulator_;
  std::string name_;
  std::vector<std::string> tags_;  // key, value, key, value, ...
  float latest_ = 0;
};

// "k1=v1,k2=v2" from the flat key/value list; an odd last element is dropped.
std::string format_tags(const std::vector<std::string>& tags);

std::string snapshots_to_table(std::vector<MetricSnapshot>& snapshots);
std::string snapshots_to_json(std::vector<MetricSnapshot>& snapshots);

}  // namespace tvx::wox::common::stats
