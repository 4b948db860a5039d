#pragma once
#include <yaml-cpp/yaml.h>

#include <string>

namespace tvx::wox::modelrun::config {

// The "ifc_perf" sub-section of "mode": the interface-performance test.
struct IfcPerfParameters {
  IfcPerfParameters() = default;
  // The record that the command line fills: its end point is unset until
  // given, so that the file's choice stays otherwise.
  static IfcPerfParameters for_cmdline();
  void set_default() { *this = IfcPerfParameters(); }
  void validate() const;
  void apply_cmdline(const IfcPerfParameters& cmdline);

  bool report = false;
  std::string end_points = "0";  // "all" or one endpoint index
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::IfcPerfParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::IfcPerfParameters& record);
};
