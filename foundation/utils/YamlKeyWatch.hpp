#pragma once
// Notes which keys of which mappings the decoders asked for while a document
// decodes, so that the keys no decoder knows (a typo, or a key of another
// version) can be named afterwards instead of being dropped without a word.
#include <yaml-cpp/yaml.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tvx::wox::utils {

class YamlKeyWatch {
 public:
  // The watch of this thread until it is destroyed.
  YamlKeyWatch();
  ~YamlKeyWatch();
  YamlKeyWatch(const YamlKeyWatch&) = delete;
  YamlKeyWatch& operator=(const YamlKeyWatch&) = delete;

  // Records that a decoder asked `map` for `key`; nothing without a watch.
  static void note(const YAML::Node& map, const std::string& key);

  // The keys, as dotted paths from `root` in document order, of mappings a
  // decoder read that it never asked for. The values of such keys are not
  // looked into: the key itself is the news.
  std::vector<std::string> unread(const YAML::Node& root) const;

 private:
  const std::set<std::string>* keys_of(const YAML::Node& map) const;
  void walk(const YAML::Node& map, const std::string& path, std::vector<std::string>& out) const;

  YamlKeyWatch* outer_;
  std::vector<std::pair<YAML::Node, std::set<std::string>>> read_;
};

}  // namespace tvx::wox::utils
