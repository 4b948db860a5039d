#pragma once
// Readers shared by the decoders of the parameter records. An optional key
// counts only when it is present and not null; otherwise the field takes the
// key's absent value, which need not be the record's default.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "utils/YamlKeyWatch.hpp"

namespace tvx::wox::modelrun::config::yaml {

// A number that converted but does not fit the field it is stored in.
class ValueOutOfRange : public YAML::RepresentationException {
 public:
  ValueOutOfRange(const YAML::Mark& mark, const std::string& key, uint64_t value)
      : YAML::RepresentationException(
            mark, "bad conversion: value " + std::to_string(value) + " of key \"" + key + "\" is out of range") {}
};

// A value that is no whole number of the field's range ("-1" for a count).
class NotACount : public YAML::RepresentationException {
 public:
  NotACount(const YAML::Mark& mark, const std::string& key, const std::string& text, uint64_t max)
      : YAML::RepresentationException(mark, "bad conversion: value \"" + text + "\" of key \"" + key +
                                                "\" is not a whole number from 0 to " + std::to_string(max)) {}
};

inline bool given(const YAML::Node& value) { return value.IsDefined() && !value.IsNull(); }

// A required key: absent, yaml-cpp raises its invalid-node error.
template <typename T>
T required(const YAML::Node& node, const char* key) {
  tvx::wox::utils::YamlKeyWatch::note(node, key);
  return node[key].as<T>();
}

template <typename T, typename A>
void optional(const YAML::Node& node, const char* key, T& field, const A& absent) {
  tvx::wox::utils::YamlKeyWatch::note(node, key);
  const YAML::Node value = node[key];
  field = given(value) ? value.as<T>() : static_cast<T>(absent);
}

// Read as unsigned 64-bit (a leading "-" fails) and stored in a narrower
// field; a value that does not fit fails rather than losing its high bits.
template <typename Narrow>
void optional_u64(const YAML::Node& node, const char* key, Narrow& field, Narrow absent) {
  tvx::wox::utils::YamlKeyWatch::note(node, key);
  const YAML::Node value = node[key];
  if (!given(value)) {
    field = absent;
    return;
  }
  uint64_t wide = 0;
  if (!YAML::convert<uint64_t>::decode(value, wide))
    throw NotACount(value.Mark(), key, value.IsScalar() ? value.Scalar() : "",
                    static_cast<uint64_t>(std::numeric_limits<Narrow>::max()));
  if (wide > static_cast<uint64_t>(std::numeric_limits<Narrow>::max())) throw ValueOutOfRange(value.Mark(), key, wide);
  field = static_cast<Narrow>(wide);
}

// A sub-record, decoded from its own defaults; absent or null leaves the field.
template <typename R>
void section(const YAML::Node& node, const char* key, R& field) {
  tvx::wox::utils::YamlKeyWatch::note(node, key);
  const YAML::Node value = node[key];
  if (given(value)) field = value.as<R>();
}

// A sequence of texts; null elements are skipped and anything but a sequence adds nothing.
inline void text_list(const YAML::Node& node, const char* key, std::vector<std::string>& field) {
  field.clear();
  tvx::wox::utils::YamlKeyWatch::note(node, key);
  const YAML::Node value = node[key];
  if (!given(value) || !value.IsSequence()) return;
  for (const auto& element : value)
    if (given(element)) field.push_back(element.as<std::string>());
}

}  // namespace tvx::wox::modelrun::config::yaml
