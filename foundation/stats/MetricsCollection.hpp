#pragma once
// A named group of metric collectors printed together. Takes no locks:
// add_collector must not run while the collection is snapshotted.
#include <memory>
#include <string>
#include <vector>

#include "stats/MetricCollector.hpp"

namespace tvx::wox::common::stats {

class MetricsCollection {
 public:
  MetricsCollection(std::string name, std::vector<std::string> tags)
      : name_(std::move(name)), tags_(std::move(tags)) {}

  // The collector carries exactly the given name and tags; names may repeat.
  std::shared_ptr<MetricCollector> add_collector(std::string name, std::vector<std::string> tags);

  // One snapshot per collector, in insertion order.
  std::vector<MetricSnapshot> snapshot();
  std::string to_table();
  std::string to_json();

  const std::string& get_name() const { return name_; }
  const std::vector<std::string>& get_tags() const { return tags_; }

 private:
  std::string name_;
  std::vector<std::string> tags_;
  std::vector<std::shared_ptr<MetricCollector>> collectors_;
};

}  // namespace tvx::wox::common::stats
