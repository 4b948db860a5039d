/*
 * Ties the loop applications' shared fields and decoding to the type name "async" and its own
 * model type.
 */
#pragma once
#include "config/LoopAppParameters.hpp"

namespace tvx::wox::modelrun::config {

// The "async" section under "infer".
struct AsyncAppParameters : LoopAppParameters {
  static inline const std::string kAppType = "async";

  AsyncAppParameters() = default;
  // Assigning a fresh record resets the inherited flags and models too.
  void set_default() { *this = AsyncAppParameters(); }
  void validate();
  void apply_cmdline(const AsyncAppParameters& cmdline);
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::AsyncAppParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::AsyncAppParameters& record) {
    return record.decode_from<tvx::wox::modelrun::config::AsyncAppModelParameters>(node, record.kAppType);
  }
};
