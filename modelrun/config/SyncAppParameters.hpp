/*
 * Declares the sync application's record, which takes its fields from the shared loop record and
 * adds the type name.
 */
#pragma once
#include "config/LoopAppParameters.hpp"

namespace tvx::wox::modelrun::config {

// The "sync" section under "infer".
struct SyncAppParameters : LoopAppParameters {
  // This text is stamped on the section's models, both decoded ones and those the command line
  // inserts.
  static inline const std::string kAppType = "sync";

  SyncAppParameters() = default;
  void set_default() { *this = SyncAppParameters(); }
  void validate();
  void apply_cmdline(const SyncAppParameters& cmdline);
};

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::SyncAppParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::SyncAppParameters& record) {
    return record.decode_from<tvx::wox::modelrun::config::SyncAppModelParameters>(node, record.kAppType);
  }
};
