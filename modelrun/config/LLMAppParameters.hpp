#pragma once
#include "config/AppModels.hpp"

namespace tvx::wox::modelrun::config {

// The "llm" section under "infer".
struct LLMAppParameters {
  static inline const std::string kAppType = "llm";

  LLMAppParameters() = default;
  void set_default() { *this = LLMAppParameters(); }
  void validate();
  void apply_cmdline(const LLMAppParameters& cmdline);
  // The models' utilization_stats is not the application's to set.
  ModelFlags model_flags() const { return {run_once_and_for_all, {}, dump_only_errors, dump_with_timestamp}; }

  bool run_once_and_for_all = false;
  bool dump_only_errors = false;
  bool dump_with_timestamp = false;
  ModelMap models;
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::LLMAppParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::LLMAppParameters& record);
};
