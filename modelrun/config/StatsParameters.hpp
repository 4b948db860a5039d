#pragma once
#include <yaml-cpp/yaml.h>

#include <cstdint>

namespace tvx::wox::modelrun::config {

// The "stats" section: which statistics the run collects.
struct StatsParameters {
  StatsParameters() = default;
  void set_default() { *this = StatsParameters(); }
  void validate() const;
  void apply_cmdline(const StatsParameters& cmdline);

  bool host_stats = false;
  bool device_stats = false;
  bool device_stats_session_thread = false;
  // 0 default reports, 1 adds summary and per-batch, 2 adds per-iteration.
  uint64_t infer_stats = 0;
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::StatsParameters> {
  static Node encode(const tvx::wox::modelrun::config::StatsParameters& record);
  static bool decode(const Node& node, tvx::wox::modelrun::config::StatsParameters& record);
};
