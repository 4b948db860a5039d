#pragma once
// What the five application records share: the decoding of their "models"
// mapping, the copy of their flags into every model, the validation of the
// map and its merge with the command line's.
#include <yaml-cpp/yaml.h>

#include <iostream>
#include <optional>
#include <string>

#include "config/ModelParameters.hpp"
#include "config/Overlay.hpp"
#include "config/YamlRead.hpp"

namespace tvx::wox::modelrun::config {

// The flags an application copies into its models; an empty one is not copied.
struct ModelFlags {
  std::optional<bool> run_once_and_for_all;
  std::optional<bool> utilization_stats;
  std::optional<bool> dump_only_errors;
  std::optional<bool> dump_with_timestamp;

  void copy_into(ModelMap& models) const;
};

inline void read_flag(const YAML::Node& node, const char* key, bool& field) { yaml::optional(node, key, field, false); }

// Replaces `models` by the entries of the node's "models" mapping; the first
// of two entries with the same index stays.
template <typename ModelT>
void decode_models(const YAML::Node& node, ModelMap& models, const std::string& app_type, const ModelFlags& flags) {
  models.clear();
  tvx::wox::utils::YamlKeyWatch::note(node, "models");
  const YAML::Node entries = node["models"];
  if (!yaml::given(entries) || entries.IsScalar()) return;
  for (const auto& entry : entries) {
    // A sequence has entries without keys: yaml-cpp raises its invalid-node error here.
    const auto index = entry.first.as<uint64_t>();
    tvx::wox::utils::YamlKeyWatch::note(entries, entry.first.Scalar());
    ModelParameters model = entry.second.as<ModelT>();
    model.app_type = app_type;
    models.emplace(index, std::move(model));
  }
  flags.copy_into(models);
}

// Decoder and overlay of the records whose one flag is dump_with_timestamp.
template <typename ModelT, typename Record>
bool decode_timestamp_app(const YAML::Node& node, Record& record) {
  if (!node.IsMap()) return false;
  read_flag(node, "dump_with_timestamp", record.dump_with_timestamp);
  decode_models<ModelT>(node, record.models, record.kAppType, record.model_flags());
  return true;
}

// Ends the process with `message` when there is no model, then validates each.
void validate_models(ModelMap& models, const std::string& message);

// Lays the command line's models over `models`: a known index is overlaid,
// a new one is inserted as a copy that takes this application's type.
void overlay_models(ModelMap& models, const ModelMap& cmdline, const std::string& app_type, const ModelFlags& flags);

template <typename Record>
void overlay_timestamp_app(Record& record, const Record& cmdline) {
  overlay_flag(record.dump_with_timestamp, cmdline.dump_with_timestamp);
  overlay_models(record.models, cmdline.models, record.kAppType, record.model_flags());
}

// The line that the synchronous and LLM overlays print.
inline void print_dump_with_timestamp(bool value) {
  std::cout << "dump_with_timestamp " << (value ? 1 : 0) << '\n' << std::flush;
}

}  // namespace tvx::wox::modelrun::config
