/*
 * Turns registered metric collectors into statsd gauges on a background task. Collectors reach the
 * process's instance through the hook that get_instance installs; run starts a task whose body
 * fetches the settings, calls set_up and then alternates a sleep with a call of publish. One mutex
 * guards the state shared between that task and its callers, while name resolution and waits for
 * other threads happen outside it. The settings source and the resolver must be set before run,
 * because the task reads them once at its start.
 */
#include "stats/StatsDPublishService.hpp"

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "logger/Logger.hpp"
#include "rand/Random.hpp"
#include "stats/SelfMonitor.hpp"

namespace tvx::wox::common::stats {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("StatsDPublishService");

// The process's instance exists before main, so collectors made later register.
[[maybe_unused]] StatsDPublishService& process_service = StatsDPublishService::get_instance();

constexpr auto kPublishInterval = std::chrono::milliseconds(500);
constexpr int kGaugePrecision = 4;

// Gives twelve digits, two each for year, month, day, hour, minute and second: 5 March 2024 at
// 07:08:09 becomes 240305070809.
std::string local_time_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char text[32];
  const size_t n = std::strftime(text, sizeof(text), "%y%m%d%H%M%S", &tm);
  return std::string(text, n);
}

}  // namespace

StatsDPublishService& StatsDPublishService::get_instance() {
  static StatsDPublishService instance;
  // The static initialiser installs the hook once, even when several threads make the first call
  // together. Only this instance gets owns_hook_, so destroying a separately built service leaves
  // the hook in place.
  static const bool hooked = [] {
    MetricCollector::set_statsd_flush_hook(
        [](const std::shared_ptr<MetricCollector>& c) { return instance.register_collector(c); });
    instance.owns_hook_ = true;
    return true;
  }();
  (void)hooked;
  return instance;
}

StatsDPublishService::StatsDPublishService() : metrics_source_(configured_metrics) {}

StatsDPublishService::~StatsDPublishService() {
  // A publishing thread must not outlive the object it publishes from.
  if (owns_hook_) MetricCollector::set_statsd_flush_hook({});
  stop();
}

bool StatsDPublishService::register_collector(const std::shared_ptr<MetricCollector>& collector) {
  if (!collector) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Held weakly: registering does not keep a collector alive, and publish skips it once its owners
  // are gone. Duplicates are not filtered, so a collector registered twice is sent twice per
  // round.
  collectors_.push_back(collector);
  L->info("registered this collector: ", collector->get_name());
  return true;
}

void StatsDPublishService::run() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  task_ = TaskT::make("statsd_publish", &StatsDPublishService::body);
  task_->run(this);
  started_ = true;
}

void StatsDPublishService::set_up(const conf_mgmnt::MetricsConfiguration& metrics) {
  StatsdClient::Resolver resolver;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Copied out so that the client is built without the mutex; resolving a host name can block,
    // and register_collector needs the same mutex.
    resolver = resolver_;
  }
  auto client = std::make_unique<StatsdClient>(metrics.hostname, metrics.port, metrics.prefix, kGaugePrecision,
                                               resolver);
  // Started after the client exists, as its collectors are published from then on.
  std::shared_ptr<SelfMonitor> monitor;
  if (metrics.publish_proc_stats) monitor = SelfMonitor::get_instance();
  std::lock_guard<std::mutex> lock(mutex_);
  client_ = std::move(client);
  print_ = metrics.print_stats_to_log;
  run_id_ = fmt::format("{}_seed{}", local_time_stamp(), rand::generate());
  if (monitor) self_monitor_ = std::move(monitor);
}

int32_t StatsDPublishService::body(TaskT::Ptr task, StatsDPublishService* self) {
  MetricsSource source;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    source = self->metrics_source_;
  }
  const auto metrics = source ? source() : nullptr;
  // Without settings the task ends here, before set_up, so the run id stays empty and there is no
  // client.
  if (!metrics) {
    task->abort();
    return 0;
  }
  self->set_up(*metrics);
  bool print = false;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    print = self->print_;
  }
  // The first round comes one interval after set_up. An abort during the sleep is noticed only
  // after the round that follows it, so stop may wait about 500 ms plus one round.
  for (;;) {
    task->advance();
    if (task->is_aborted()) break;
    std::this_thread::sleep_for(kPublishInterval);
    self->publish(print);
  }
  L->warn("statsd push thread is exiting");
  return 0;
}

void StatsDPublishService::publish(bool print) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::vector<std::string> tags0 = make_tags(run_id_);
  std::vector<MetricSnapshot> kept;
  for (const auto& weak : collectors_) {
    const auto collector = weak.lock();
    if (!collector) continue;
    // The gauges below all come from this one snapshot, so they describe the same moment even if
    // samples are being recorded meanwhile.
    const MetricSnapshot s = collector->snapshot();
    if (print) kept.push_back(s);
    if (!client_) continue;
    std::vector<std::string> tags = tags0;
    std::vector<std::string> own;
    collector->get_tags(own);
    tags.insert(tags.end(), own.begin(), own.end());
    client_->send(fmt::format("{}_latest", s.name), s.latest, "g", tags);
    client_->send(fmt::format("{}_count", s.name), s.count, "g", tags);
    const std::pair<const char*, float> floats[] = {{"{}_mean", s.mean}, {"{}_median", s.median},
                                                    {"{}_min", s.min},   {"{}_max", s.max},
                                                    {"{}_p90", s.p90},   {"{}_p95", s.p95},
                                                    {"{}_p99", s.p99},   {"{}_p99_9", s.p99_9}};
    // The format strings come from an array at run time, so fmt::runtime is needed to bypass the
    // compile-time format check.
    for (const auto& [format, value] : floats) {
      client_->send(fmt::format(fmt::runtime(format), s.name), value, "g", tags);
    }
  }
  if (print) L->info("snapshots:\n", snapshots_to_table(kept));
}

void StatsDPublishService::stop() {
  std::shared_ptr<SelfMonitor> monitor;
  TaskT::Ptr task;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    monitor = std::move(self_monitor_);
    task = task_;
  }
  // Both waits happen after the mutex is released: the publishing task locks it in every round,
  // and a monitor pass may lock it to register a collector, so holding it here could deadlock.
  if (monitor) monitor->stop();
  if (!task) return;
  task->abort();
  if (auto done = task->get_completion(); done.valid()) done.wait();
}

bool StatsDPublishService::is_started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return started_;
}

std::vector<std::string> StatsDPublishService::make_tags(const std::string& run_id) {
  std::vector<std::string> tags{"run_id", run_id};
  char host[100];
  if (::gethostname(host, sizeof(host)) == 0) {
    // A truncated host name may come back without a terminator, so the last byte is forced to
    // zero.
    host[sizeof(host) - 1] = '\0';
    tags.emplace_back("host");
    tags.emplace_back(host);
  }
  return tags;
}

std::string StatsDPublishService::get_run_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_id_;
}

void StatsDPublishService::set_metrics_source(MetricsSource source) {
  std::lock_guard<std::mutex> lock(mutex_);
  metrics_source_ = std::move(source);
}

void StatsDPublishService::set_resolver(StatsdClient::Resolver resolver) {
  std::lock_guard<std::mutex> lock(mutex_);
  resolver_ = std::move(resolver);
}

}  // namespace tvx::wox::common::stats
