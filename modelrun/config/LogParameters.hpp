#pragma once
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <string>

namespace tvx::wox::modelrun::config {

// The "log" section: where the run's files go and how they are tagged.
struct LogParameters {
  LogParameters() = default;
  void set_default() { *this = LogParameters(); }
  void validate() const;
  void apply_cmdline(const LogParameters& cmdline);

  std::string dump_path;
  int32_t max_error_count = 0;  // above 0 ends the run at that many errors
  std::string tag;
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::LogParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::LogParameters& record);
};
