#pragma once
#include <yaml-cpp/yaml.h>

#include <string>

#include "config/AsyncAppParameters.hpp"
#include "config/AsyncParallelAppParameters.hpp"
#include "config/LLMAppParameters.hpp"
#include "config/SyncAppParameters.hpp"

namespace tvx::wox::modelrun::config {

// The "infer" sub-section of "mode": which inference application runs.
// Every application section present is decoded; only the chosen one is
// validated and overlaid.
struct InferParameters {
  InferParameters() = default;
  void set_default() { *this = InferParameters(); }
  void validate();
  void apply_cmdline(const InferParameters& cmdline);

  std::string type;  // "sync", "async", "async_parallel" or "llm"
  SyncAppParameters sync;
  AsyncAppParameters async;
  AsyncParallelAppParameters async_parallel;
  LLMAppParameters llm;
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::InferParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::InferParameters& record);
};
