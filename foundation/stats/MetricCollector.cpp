/*
 * Collects float samples per metric and reports their count, mean, median, extremes and high
 * quantiles. record_sample feeds the current accumulator, snapshot copies the figures out under
 * the same mutex, and the formatting code works on those copies as a table or JSON. A snapshot
 * does not keep its collector alive, so its tags can be shown only while the collector still
 * exists. A process-wide hook with its own mutex connects collectors to statsd.
 */
#include "stats/MetricCollector.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <sstream>
#include <vector>

// The extended quantile keeps a scratch probability that it never initialises
// and copies while the set is built: a harmless read that gcc reports.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/accumulators/accumulators.hpp>
#include <boost/accumulators/statistics/count.hpp>
#include <boost/accumulators/statistics/extended_p_square_quantile.hpp>
#include <boost/accumulators/statistics/max.hpp>
#include <boost/accumulators/statistics/mean.hpp>
#include <boost/accumulators/statistics/median.hpp>
#include <boost/accumulators/statistics/min.hpp>
#include <boost/accumulators/statistics/stats.hpp>
#include <boost/accumulators/statistics/sum.hpp>
#pragma GCC diagnostic pop
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "table/FortTable.hpp"

namespace tvx::wox::common::stats {

namespace acc = boost::accumulators;

// Pairs the running estimators with the earliest raw samples. Both start empty together and are
// replaced together by reset, so the sample count of the set also tells whether the raw list is
// complete.
struct MetricCollector::Accumulator {
  using Set = acc::accumulator_set<
      float, acc::stats<acc::tag::count, acc::tag::mean, acc::tag::median, acc::tag::min,
                        acc::tag::max, acc::tag::extended_p_square_quantile>>;

  // The quantiles reported as p90, p95, p99 and p99.9, in that order.
  static constexpr std::array<float, 4> kProbabilities{0.9f, 0.95f, 0.99f, 0.999f};

  // The estimators hold their first samples as markers, unsorted, until
  // they have one per marker (5 for the median, 2 per quantile and 3 more
  // for the others): below that their answers mean nothing, so the samples
  // are kept and their exact order statistics reported instead.
  static constexpr size_t kEstimatorSamples = 2 * kProbabilities.size() + 3;

  // The extended quantile estimator needs its probabilities at construction; snapshot later asks
  // for the same array entries.
  Accumulator() : set(acc::tag::extended_p_square::probabilities = kProbabilities) {}

  Set set;
  // In arrival order, capped at 11 samples (2 * 4 + 3), so memory stays bounded however many are
  // recorded.
  std::vector<float> first;
};

namespace {

// The nearest-rank order statistic of the sorted samples for probability p.
float order_statistic(const std::vector<float>& sorted, float p) {
  // The rank is ceil(p * n), held within 1 to n. With 10 samples p90 takes the 9th and p95 the
  // 10th; the median of 4 samples is the 2nd, not an average of the middle two. The samples must
  // not be empty, which snapshot ensures by checking the count.
  const auto rank = static_cast<size_t>(std::ceil(static_cast<double>(p) * static_cast<double>(sorted.size())));
  return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

// An empty collector has mean NaN; 0/0 would give the negative NaN, printed "-nan".
template <typename Set>
float mean_of(const Set& set) {
  const auto count = acc::count(set);
  // The sum is available although the set does not list it, because the mean feature depends on
  // it.
  return count ? acc::sum(set) / static_cast<float>(count) : std::numeric_limits<float>::quiet_NaN();
}

}  // namespace

MetricCollector::MetricCollector(std::string name, std::vector<std::string> tags)
    : name_(std::move(name)), tags_(std::move(tags)) {
  // Creates the first accumulator, so the other methods can dereference accumulator_ without a
  // null check.
  reset();
}

MetricCollector::~MetricCollector() = default;

namespace {

// Function-local statics are built on first use, so the hook can be set even from another file's
// static initialiser.
std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

MetricCollector::StatsdFlushHook& hook() {
  static MetricCollector::StatsdFlushHook h;
  return h;
}

}  // namespace

void MetricCollector::set_statsd_flush_hook(StatsdFlushHook h) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook() = std::move(h);
}

bool MetricCollector::enable_statsd_flush() {
  // Requires the collector to be owned by a shared_ptr; otherwise this throws std::bad_weak_ptr.
  auto self = shared_from_this();
  StatsdFlushHook h;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    // Copied so that the hook runs after the lock is released: a hook that called
    // set_statsd_flush_hook would otherwise deadlock on this non-recursive mutex.
    h = hook();
  }
  return h ? h(self) : false;
}

void MetricCollector::record_sample(float sample) {
  // One lock covers all three updates, so a snapshot never sees a sample counted but missing from
  // the raw list.
  std::lock_guard<std::mutex> lock(mutex_);
  latest_ = sample;
  accumulator_->set(sample);
  if (accumulator_->first.size() < Accumulator::kEstimatorSamples) accumulator_->first.push_back(sample);
}

void MetricCollector::reset() {
  // Allocated before locking, which keeps the critical section short and leaves the old statistics
  // in place if allocation throws. latest_ is not cleared.
  auto fresh = std::make_shared<Accumulator>();
  std::lock_guard<std::mutex> lock(mutex_);
  accumulator_ = std::move(fresh);
}

float MetricCollector::mean() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mean_of(accumulator_->set);
}

MetricSnapshot MetricCollector::snapshot() {
  MetricSnapshot s;
  s.collector = shared_from_this();
  s.name = name_;

  std::lock_guard<std::mutex> lock(mutex_);

  const Accumulator::Set& set = accumulator_->set;
  s.count = acc::count(set);
  s.mean = mean_of(set);
  s.median = acc::median(set);
  s.min = acc::min(set);
  s.max = acc::max(set);
  // Must stay in the order of kProbabilities, since the loops below pair the two by index.
  float* quantiles[] = {&s.p90, &s.p95, &s.p99, &s.p99_9};
  for (size_t i = 0; i < Accumulator::kProbabilities.size(); ++i) {
    *quantiles[i] = acc::quantile(set, acc::quantile_probability = Accumulator::kProbabilities[i]);
  }
  // Below 11 samples the raw list holds every one, so exact values replace the estimates. For
  // samples 1 to 10 the median becomes 5, p90 becomes 9 and the higher quantiles 10. From the 11th
  // sample on, the estimates stand.
  if (s.count > 0 && s.count < Accumulator::kEstimatorSamples) {
    std::vector<float> sorted = accumulator_->first;
    std::sort(sorted.begin(), sorted.end());
    s.median = order_statistic(sorted, 0.5f);
    for (size_t i = 0; i < Accumulator::kProbabilities.size(); ++i)
      *quantiles[i] = order_statistic(sorted, Accumulator::kProbabilities[i]);
  }
  s.latest = latest_;
  return s;
}

std::string format_tags(const std::vector<std::string>& tags) {
  std::string out;
  // Tags are a flat list of alternating keys and values: {"a", "1", "b", "2"} gives "a=1,b=2". A
  // trailing key without a value is dropped by the halved size.
  for (size_t i = 0; i < tags.size() / 2; ++i) {
    if (i) out += ',';
    out += fmt::format("{}={}", tags[2 * i], tags[2 * i + 1]);
  }
  return out;
}

namespace {

std::string float_cell(float value) {
  std::ostringstream os;
  // Default stream formatting keeps six significant digits, so 1234567 shows as 1.23457e+06.
  os << value;
  return os.str();
}

// The twelve columns must match the cell order of table_row.
std::vector<std::string> table_header(const char* name_column) {
  return {name_column, "labels", "count", "mean", "median", "min", "max",
          "p90",       "p95",    "p99",   "p99.9", "latest"};
}

std::vector<std::string> table_row(const MetricSnapshot& s) {
  std::string labels;
  // Once the collector is gone the labels cell stays empty, but the figures are still printed.
  if (auto collector = s.collector.lock()) {
    std::vector<std::string> tags;
    collector->get_tags(tags);
    labels = format_tags(tags);
  }
  std::vector<std::string> row{s.name, std::move(labels), std::to_string(s.count)};
  for (float v : {s.mean, s.median, s.min, s.max, s.p90, s.p95, s.p99, s.p99_9, s.latest}) {
    row.push_back(float_cell(v));
  }
  return row;
}

// Tags are written as the flat key and value array, and the key is absent when the collector no
// longer exists. A NaN, such as the mean of an empty collector, is dumped as null.
nlohmann::json json_object(const MetricSnapshot& s, bool with_latest) {
  nlohmann::json j;
  j["metric_name"] = s.name;
  if (auto collector = s.collector.lock()) {
    std::vector<std::string> tags;
    collector->get_tags(tags);
    j["tags"] = tags;
  }
  nlohmann::json m;
  m["count"] = s.count;
  m["mean"] = static_cast<double>(s.mean);
  m["median"] = static_cast<double>(s.median);
  m["min"] = static_cast<double>(s.min);
  m["max"] = static_cast<double>(s.max);
  m["p90"] = static_cast<double>(s.p90);
  m["p95"] = static_cast<double>(s.p95);
  m["p99"] = static_cast<double>(s.p99);
  m["p99_9"] = static_cast<double>(s.p99_9);
  if (with_latest) m["latest"] = static_cast<double>(s.latest);
  j["metrics"] = std::move(m);
  return j;
}

}  // namespace

std::string MetricSnapshot::to_table() const {
  table::FortTable t;
  t.add_row(table_header("metric"), true);
  t.add_row(table_row(*this));
  return t.to_string();
}

// Indented and with the latest sample, unlike snapshots_to_json, which writes compact text without
// it.
std::string MetricSnapshot::to_json() const { return json_object(*this, true).dump(2); }

std::string snapshots_to_table(std::vector<MetricSnapshot>& snapshots) {
  table::FortTable t;
  t.add_row(table_header("metric_name"), true);
  for (const auto& s : snapshots) t.add_row(table_row(s));
  return t.to_string();
}

std::string snapshots_to_json(std::vector<MetricSnapshot>& snapshots) {
  nlohmann::json all;  // stays null for no snapshots
  // The first push_back turns the null value into an array, so an empty input yields the text null
  // rather than [].
  for (const auto& s : snapshots) all.push_back(json_object(s, false));
  return all.dump();
}

}  // namespace tvx::wox::common::stats
