/*
 * Keeps one shared owner of each collector and renders the group by freezing the collectors one
 * after another, so the values in one table may stem from slightly different moments.
 */
#include "stats/MetricsCollection.hpp"

namespace tvx::wox::common::stats {

std::shared_ptr<MetricCollector> MetricsCollection::add_collector(std::string name,
                                                                  std::vector<std::string> tags) {
  // Shared ownership is required here: MetricCollector::snapshot() throws std::bad_weak_ptr
  // without it.
  auto collector = std::make_shared<MetricCollector>(std::move(name), std::move(tags));
  collectors_.push_back(collector);
  return collector;
}

std::vector<MetricSnapshot> MetricsCollection::snapshot() {
  std::vector<MetricSnapshot> snapshots;
  snapshots.reserve(collectors_.size());
  for (const auto& c : collectors_) snapshots.push_back(c->snapshot());
  return snapshots;
}

std::string MetricsCollection::to_table() {
  auto snapshots = snapshot();
  return snapshots_to_table(snapshots);
}

std::string MetricsCollection::to_json() {
  auto snapshots = snapshot();
  return snapshots_to_json(snapshots);
}

}  // namespace tvx::wox::common::stats
