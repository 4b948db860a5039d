#pragma once
// The fields that the synchronous and the asynchronous application records
// share: both loop over their models' inputs for a number of iterations.
#include <cstdint>

#include "config/AppModels.hpp"

namespace tvx::wox::modelrun::config {

struct LoopAppParameters {
  bool run_once_and_for_all = false;
  bool utilization_stats = false;
  bool dump_only_errors = false;
  bool dump_with_timestamp = false;
  uint32_t sleep_between_infer_usec = 0;  // pause before each submission; 0 none
  ModelMap models;

  ModelFlags model_flags() const {
    return {run_once_and_for_all, utilization_stats, dump_only_errors, dump_with_timestamp};
  }

  // The body of the two records' decoders.
  template <typename ModelT>
  bool decode_from(const YAML::Node& node, const std::string& app_type) {
    if (!node.IsMap()) return false;
    read_flag(node, "run_once_and_for_all", run_once_and_for_all);
    read_flag(node, "utilization_stats", utilization_stats);
    read_flag(node, "dump_only_errors", dump_only_errors);
    read_flag(node, "dump_with_timestamp", dump_with_timestamp);
    yaml::optional(node, "sleep_between_infer_usec", sleep_between_infer_usec, 0u);
    decode_models<ModelT>(node, models, app_type, model_flags());
    return true;
  }

  // The flags only; the caller merges the models after whatever it prints.
  void overlay_flags(const LoopAppParameters& cmdline) {
    overlay_flag(run_once_and_for_all, cmdline.run_once_and_for_all);
    overlay_flag(utilization_stats, cmdline.utilization_stats);
    overlay_flag(dump_only_errors, cmdline.dump_only_errors);
    overlay_flag(dump_with_timestamp, cmdline.dump_with_timestamp);
  }
};

}  // namespace tvx::wox::modelrun::config
