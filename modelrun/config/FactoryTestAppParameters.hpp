#pragma once
#include "config/AppModels.hpp"

namespace tvx::wox::modelrun::config {

// The "factory_test" section under "mode"; its models take the keys of the
// asynchronous-parallel ones.
struct FactoryTestAppParameters {
  static inline const std::string kAppType = "factory_test";

  FactoryTestAppParameters() = default;
  void set_default() { *this = FactoryTestAppParameters(); }
  void validate();
  void apply_cmdline(const FactoryTestAppParameters& cmdline);
  ModelFlags model_flags() const { return {{}, {}, {}, dump_with_timestamp}; }

  ModelMap models;
  bool dump_with_timestamp = false;
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::FactoryTestAppParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::FactoryTestAppParameters& record);
};
