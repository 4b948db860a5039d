#pragma once
// Small readers shared by the decoders of the proxy section. A key counts as
// present when the section names it, null value included; a present key must
// convert, so a wrong value raises the library's conversion error.
// Every key asked for is noted, so that the keys no decoder knows can be
// named once the section decoded.
#include <yaml-cpp/yaml.h>

#include "utils/YamlKeyWatch.hpp"

namespace tvx::wox::conf_mgmnt::proxy::yaml {

inline YAML::Node at(const YAML::Node& node, const char* key) {
  tvx::wox::utils::YamlKeyWatch::note(node, key);
  return node[key];
}

inline bool has(const YAML::Node& node, const char* key) { return at(node, key).IsDefined(); }

template <typename T>
T value_or(const YAML::Node& node, const char* key, T fallback) {
  const YAML::Node value = at(node, key);
  return value.IsDefined() ? value.as<T>() : fallback;
}

template <typename T>
void read_if_present(const YAML::Node& node, const char* key, T& out) {
  const YAML::Node value = at(node, key);
  if (value.IsDefined()) out = value.as<T>();
}

}  // namespace tvx::wox::conf_mgmnt::proxy::yaml
