#pragma once
// The configuration file as a whole: the root mapping with its "modelrun"
// key, and the form in which the effective configuration is dumped.
#include <yaml-cpp/yaml.h>

#include "config/ModelrunParameters.hpp"

namespace tvx::wox::modelrun::config {

// Decodes a whole document into a fresh tree; throws yaml-cpp's errors.
ModelrunParameters decode_document(const YAML::Node& root);

// The dump's form: only the sections that the configured mode uses, flags
// as "True"/"False", no sleep values.
YAML::Node encode_document(const ModelrunParameters& tree);

}  // namespace tvx::wox::modelrun::config

template <>
struct YAML::convert<tvx::wox::modelrun::config::ModelrunParameters> {
  // `node` is the value of the "modelrun" key.
  static bool decode(const Node& node, tvx::wox::modelrun::config::ModelrunParameters& tree);
};

template <>
struct YAML::convert<tvx::wox::modelrun::config::ThresholdParameters> {
  static bool decode(const Node& node, tvx::wox::modelrun::config::ThresholdParameters& record);
};
