/*
 * Collects, for each mapping a decoder queries, the set of requested keys, and later walks the
 * document to list the others. Constructing a watch makes it the thread's current one and
 * destroying it reinstates the outer one, so nested watches must end in reverse order. note()
 * writes to the innermost watch alone.
 */
#include "utils/YamlKeyWatch.hpp"

namespace tvx::wox::utils {

namespace {

thread_local YamlKeyWatch* current_watch = nullptr;

}  // namespace

YamlKeyWatch::YamlKeyWatch() : outer_(current_watch) { current_watch = this; }

YamlKeyWatch::~YamlKeyWatch() { current_watch = outer_; }

void YamlKeyWatch::note(const YAML::Node& map, const std::string& key) {
  YamlKeyWatch* watch = current_watch;
  if (watch == nullptr || !map.IsMap()) return;
  for (auto& [node, keys] : watch->read_) {
    // Compares node identity, not content, so two mappings with equal text keep separate key sets.
    if (node.is(map)) {
      keys.insert(key);
      return;
    }
  }
  watch->read_.emplace_back(map, std::set<std::string>{key});
}

const std::set<std::string>* YamlKeyWatch::keys_of(const YAML::Node& map) const {
  for (const auto& [node, keys] : read_)
    if (node.is(map)) return &keys;
  return nullptr;
}

void YamlKeyWatch::walk(const YAML::Node& map, const std::string& path, std::vector<std::string>& out) const {
  const std::set<std::string>* keys = keys_of(map);
  if (keys == nullptr) return;
  for (const auto& entry : map) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    // Below path "a", key "b" becomes "a.b"; at the root it stays "b".
    const std::string at = path.empty() ? key : path + "." + key;
    if (keys->count(key) == 0) {
      out.push_back(at);
    } else if (entry.second.IsMap()) {
      walk(entry.second, at, out);
    }
  }
}

std::vector<std::string> YamlKeyWatch::unread(const YAML::Node& root) const {
  std::vector<std::string> out;
  if (root.IsMap()) walk(root, "", out);
  return out;
}

}  // namespace tvx::wox::utils
