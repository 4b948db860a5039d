/*
 * Holds the chosen application together with the settings of those that have any, filled by
 * decode(), changed by apply_cmdline() and then checked by validate().
 */
#pragma once
#include <yaml-cpp/yaml.h>

#include <string>

#include "config/FactoryTestAppParameters.hpp"
#include "config/IfcPerfParameters.hpp"
#include "config/InferParameters.hpp"

namespace tvx::wox::modelrun::config {

// The "mode" section: which application runs.
struct ModeParameters {
  ModeParameters() = default;
  void set_default() { *this = ModeParameters(); }
  // Not const, as the infer and factory_test checks it calls may change their records.
  void validate();
  void apply_cmdline(const ModeParameters& cmdline);

  std::string type;  // "infer", "ifc_perf", "factory_test" or "list_devices"
  InferParameters infer;
  FactoryTestAppParameters factory_test;
  IfcPerfParameters ifc_perf;
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::ModeParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::ModeParameters& record);
};
