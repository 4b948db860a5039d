#pragma once
// Watches the process's own resource use: every pass it reads the open
// descriptors, faults and sizes of the process and the processor times of
// each thread but the main one from /proc, and records each value into a
// named, tagged collector that the statsd publisher publishes.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "concurrent/Task.hpp"
#include "stats/MetricCollector.hpp"

namespace tvx::wox::common::stats {

class SelfMonitor : public std::enable_shared_from_this<SelfMonitor> {
 public:
  using TaskT = concurrent::Task<std::shared_ptr<SelfMonitor>>;
  static constexpr std::chrono::milliseconds kDefaultInterval{5000};

  // The process's self-monitor, created and started on the first call.
  static std::shared_ptr<SelfMonitor> get_instance();

  explicit SelfMonitor(std::chrono::milliseconds interval = kDefaultInterval);

  // Starts the sampling task "statsd_publisher"; needs a shared owner.
  void run();
  // Stops the task and waits until its loop has returned (up to one interval).
  void stop();

  // The collector of tags + [name], made and registered with the publisher on first use.
  std::shared_ptr<MetricCollector> get_collector(const std::string& name, const std::vector<std::string>& tags);
  // One pass over /proc.
  void sample();
  // The keys (tags + [name]) of the collectors made so far, in key order.
  std::vector<std::vector<std::string>> collector_keys();

  // The numeric fields of a stat line, counted as in proc(5) from 1; the
  // command name may hold blanks and ')', so fields are taken after the last ')'.
  struct StatFields {
    uint64_t minflt = 0, majflt = 0, utime = 0, stime = 0, vsize = 0, rss = 0;
  };
  static std::optional<StatFields> parse_stat(const std::string& text);
  // Entries of /proc/<pid>/fd whose target is not a directory.
  static std::optional<uint64_t> count_open_fds(const std::string& fd_dir);

 private:
  static int32_t body(TaskT::Ptr task, std::shared_ptr<SelfMonitor> self);
  void process_sample(const std::string& entry);
  void thread_sample(const std::string& entry);

  const std::chrono::milliseconds interval_;
  std::mutex mutex_;  // guards collectors_
  std::map<std::vector<std::string>, std::shared_ptr<MetricCollector>> collectors_;
  TaskT::Ptr task_;
};

}  // namespace tvx::wox::common::stats
