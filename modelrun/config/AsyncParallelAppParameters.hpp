/*
 * Holds one timestamp flag and a map of models, and names the section they belong to.
 */
#pragma once
#include "config/AppModels.hpp"

namespace tvx::wox::modelrun::config {

// The "async_parallel" section under "infer".
struct AsyncParallelAppParameters {
  static inline const std::string kAppType = "async_parallel";

  AsyncParallelAppParameters() = default;
  void set_default() { *this = AsyncParallelAppParameters(); }
  void validate();
  void apply_cmdline(const AsyncParallelAppParameters& cmdline);
  // The values follow the member order of ModelFlags; the three empty ones leave the models' own
  // settings alone.
  ModelFlags model_flags() const { return {{}, {}, {}, dump_with_timestamp}; }

  bool dump_with_timestamp = false;
  ModelMap models;
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::AsyncParallelAppParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::AsyncParallelAppParameters& record);
};
