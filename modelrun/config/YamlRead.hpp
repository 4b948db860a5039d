#pragma once
// Readers shared by the decoders of the parameter records. An optional key
// counts only when it is present and not null; otherwise the field takes the
// key's absent value, which need not be the record's default.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tvx::wox::modelrun::config::yaml {

// A number that converted but does not fit the field it is stored in.
class ValueOutOfRange : public YAML::RepresentationException {
 public:
  ValueOutOfRange(const YAML::Mark& mark, const std::string& key, uint64_t value)
      : YAML::RepresentationException(
            mark, "bad conversion: value " + std::to_string(value) + " of key \"" + key + "\" is out of range") {}
};

inline bool given(const YAML::Node& value) { return value.IsDefined() && !value.IsNull(); }

// A required key: absent, yaml-cpp raises its invalid-node error.
template <typename T>
T required(const YAML::Node& node, const char* key) {
  return node[key].as<T>();
}

template <typename T, typename A>
void optional(const YAML::Node& node, const char* key, T& field, const A& absent) {
  const YAML::Node value = node[key];
  field = given(value) ? value.as<T>() : static_cast<T>(absent);
}

// Read as unsigned 64-bit (a leading "-" fails) and stored in a narrower
// field; a value that does not fit fails rather than losing its high bits.
template <typename Narrow>
void optional_u64(const YAML::Node& node, const char* key, Narrow& field, Narrow absent) {
  const YAML::Node value = node[key];
  if (!given(value)) {
    field = absent;
    return;
  }
  const auto wide = value.as<uint64_t>();
  if (wide > static_cast<uint64_t>(std::numeric_limits<Narrow>::max())) throw ValueOutOfRange(value.Mark(), key, wide);
  field = static_cast<Narrow>(wide);
}

// A sub-record, decoded from its own defaults; absent or null leaves the field.
template <typename R>
void section(const YAML::Node& node, const char* key, R& field) {
  const YAML::Node value = node[key];
  if (given(value)) field = value.as<R>();
}

// A sequence of texts; null elements are skipped and anything but a sequence adds nothing.
inline void text_list(const YAML::Node& node, const char* key, std::vector<std::string>& field) {
  field.clear();
  const YAML::Node value = node[key];
  if (!given(value) || !value.IsSequence()) return;
  for (const auto& element : value)
    if (given(element)) field.push_back(element.as<std::string>());
}

}  // namespace tvx::wox::modelrun::config::yaml
