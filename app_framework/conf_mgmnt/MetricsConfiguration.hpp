#pragma once
// The metrics section: where the statsd publisher sends its lines.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace tvx::wox::conf_mgmnt {

struct MetricsConfiguration {
  std::string hostname = "localhost";
  std::string prefix = "telvix-wox-prefix";
  uint16_t port = 8999;
  // tag names and values alternate: name, value, name, value ...
  std::vector<std::string> tags;
  bool publish_proc_stats = false;
  bool print_stats_to_log = false;
};

// One line of key=value pairs.
std::ostream& operator<<(std::ostream& os, const MetricsConfiguration& metrics);

}  // namespace tvx::wox::conf_mgmnt
