/*
 * Turns a YAML tree into typed configuration records through yaml-cpp's convert hook. The
 * top-level decoder hands each section it finds to the decoder of the matching record, and as<T>
 * links the two. A decoder refuses its input either by returning false, which as<T> turns into an
 * exception, or by letting an exception from a nested conversion pass through. Since as<T> fills a
 * local record and returns it only on success, a half-filled section never reaches the
 * configuration.
 */
#include "ConfigDecoders.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "LogLevel.hpp"

namespace YAML {

using namespace tvx::wox::conf_mgmnt;

namespace {

// Indexing a const node does not insert the key. A key written without a value still counts as
// present.
bool has(const Node& node, const char* key) { return node[key].IsDefined(); }

// The fallback covers an absent key only: "max_error_count: many" throws and does not become the
// default.
template <typename T>
T value_or(const Node& node, const char* key, T fallback) {
  const Node value = node[key];
  return value.IsDefined() ? value.as<T>() : fallback;
}

// Stores a new record when the key is present, null included: a present
// section that does not decode fails the whole file.
template <typename Section>
void decode_section(const Node& root, const char* key, std::shared_ptr<Section>& out) {
  // An absent key leaves the pointer as it was.
  const Node section = root[key];
  if (section.IsDefined()) out = std::make_shared<Section>(section.as<Section>());
}

// A level word the configuration does not know would quietly run at INFO;
// a key without a value keeps INFO.
LogLevel level_of(const Node& node, const char* key) {
  // Callers make sure the key exists. "Net:" without a value gives INFO, while an unknown word
  // throws with its position in the file.
  const Node value = node[key];
  if (value.IsNull()) return LOG_LEVEL_INFO;
  const std::string word = value.IsScalar() ? value.Scalar() : "";
  if (const auto level = to_log_level(word)) return *level;
  throw RepresentationException(value.Mark(), std::string("logger ") + key + ": \"" + word +
                                                  "\" is not a level word (ERROR, WARNING, INFO, DEBUG, TRACE)");
}

}  // namespace

bool convert<WoxConfiguration>::decode(const Node& node, WoxConfiguration& rhs) {
  if (!node.IsMap() && !node.IsNull()) return false;
  // Always present: the manager inserts the running application's name.
  const std::string app_name = node["__app_name"].as<std::string>();
  decode_section(node, "device", rhs.device);
  decode_section(node, "metrics", rhs.metrics);
  decode_section(node, "logger", rhs.logger);
  decode_section(node, "crypto", rhs.crypto);
  decode_section(node, "control_plane", rhs.control_plane);
  // The application's own section is found by its name: for an application named "flash", the
  // top-level key "flash" fills util.
  decode_section(node, app_name.c_str(), rhs.util);
  return true;
}

bool convert<LoggerConfiguration>::decode(const Node& node, LoggerConfiguration& rhs) {
  if (!node.IsMap()) return false;
  rhs.max_error_count = value_or<int32_t>(node, "max_error_count", 1);
  rhs.max_warning_count = value_or<int32_t>(node, "max_warning_count", -1);

  // The sink has no default: a missing or unknown sink_type fails the section.
  if (!has(node, "sink_type")) return false;
  const std::string sink = node["sink_type"].as<std::string>();
  if (sink == "console") {
    rhs.sink_type = LOGGER_SINK_CONSOLE;
  } else if (sink == "file") {
    rhs.sink_type = LOGGER_SINK_FILE;
  } else if (sink == "syslog") {
    rhs.sink_type = LOGGER_SINK_SYSLOG;
  } else {
    return false;
  }

  // The path and the rotation keys are read as settings only for a file sink, and only that sink
  // requires the path.
  if (rhs.sink_type == LOGGER_SINK_FILE) {
    if (!has(node, "file_sink_path")) return false;
    rhs.file_sink_path = node["file_sink_path"].as<std::string>();
    if (value_or<bool>(node, "file_rotation", false)) {
      // The record's starting values serve as fallbacks. The size and file limits count only when
      // file_rotation is true.
      FileRotation rotation;
      rotation.max_file_size = value_or<uint32_t>(node, "file_rotate_on_size_gt", rotation.max_file_size);
      rotation.max_files = value_or<uint32_t>(node, "file_rotate_max_files_to_retain", rotation.max_files);
      rhs.file_rotation = rotation;
    }
  }

  rhs.default_log_level = LOG_LEVEL_INFO;
  if (has(node, "default_log_level")) rhs.default_log_level = level_of(node, "default_log_level");

  // Every other key names a logger; the counters and rotation keys land here
  // too, harmlessly, since no logger carries those names.
  static const std::array<std::string, 3> kSectionKeys{"sink_type", "file_sink_path", "default_log_level"};
  static const std::array<std::string, 5> kCounterKeys{"max_error_count", "max_warning_count", "file_rotation",
                                                       "file_rotate_on_size_gt", "file_rotate_max_files_to_retain"};
  for (const auto& entry : node) {
    const std::string name = entry.first.as<std::string>();
    if (std::find(kSectionKeys.begin(), kSectionKeys.end(), name) != kSectionKeys.end()) continue;
    // A map or list under any remaining key fails the section, as a level has to be a single word.
    if (!entry.second.IsScalar() && !entry.second.IsNull()) return false;
    const bool counter = std::find(kCounterKeys.begin(), kCounterKeys.end(), name) != kCounterKeys.end();
    // The counter keys hold numbers or booleans, which level_of would refuse; value_or lets
    // "max_error_count: 5" pass with INFO as a filler. A real logger entry such as "Net: DEBUG"
    // goes through the strict check.
    rhs.logger_levels[name] = counter ? to_log_level(entry.second.as<std::string>()).value_or(LOG_LEVEL_INFO)
                                      : level_of(node, name.c_str());
  }
  return true;
}

bool convert<MetricsConfiguration>::decode(const Node& node, MetricsConfiguration& rhs) {
  if (!node.IsMap()) return false;
  if (!has(node, "tags_key") || !has(node, "tags_value")) return false;
  const Node keys = node["tags_key"];
  const Node values = node["tags_value"];
  // Keys and values are paired by index, so the lists must be equally long.
  if (keys.size() != values.size()) return false;
  rhs.tags.clear();
  // The tags end up in one flat list, key before value: keys [host, zone] with values [a, b] give
  // host, a, zone, b.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    rhs.tags.push_back(keys[i].as<std::string>());
    rhs.tags.push_back(values[i].as<std::string>());
  }
  rhs.print_stats_to_log = value_or<bool>(node, "print_stats_to_log", false);
  rhs.publish_proc_stats = value_or<bool>(node, "publish_proc_stats", false);
  // The record's starting values do not stand in for these three.
  if (!has(node, "hostname") || !has(node, "port") || !has(node, "prefix")) return false;
  rhs.hostname = node["hostname"].as<std::string>();
  // A number outside the 16-bit range, such as 70000, fails the conversion and throws.
  rhs.port = node["port"].as<uint16_t>();
  rhs.prefix = node["prefix"].as<std::string>();
  return true;
}

// Each group is taken whole or not at all, and one complete group is enough. With all four pcie
// keys but only sim_binary_path from the other group, decoding succeeds and the sim fields keep
// their starting values.
bool convert<DeviceConfiguration>::decode(const Node& node, DeviceConfiguration& rhs) {
  if (!node.IsMap()) return false;
  const bool sim_group = has(node, "sim_binary_path") && has(node, "sim_standalone_mode") && has(node, "sim_log_path");
  if (sim_group) {
    rhs.sim_binary_path = node["sim_binary_path"].as<std::string>();
    rhs.sim_standalone_mode = node["sim_standalone_mode"].as<bool>();
    rhs.sim_log_path = node["sim_log_path"].as<std::string>();
  }
  const bool pcie_group = has(node, "pcie_enable_host_ddr") && has(node, "pcie_enable_ste_dma") &&
                          has(node, "pcie_ste_dma_num_ch") && has(node, "pcie_ste_dma_chunk_size");
  if (pcie_group) {
    rhs.pcie_enable_host_ddr = node["pcie_enable_host_ddr"].as<bool>();
    rhs.pcie_enable_ste_dma = node["pcie_enable_ste_dma"].as<bool>();
    rhs.pcie_ste_dma_num_ch = node["pcie_ste_dma_num_ch"].as<uint64_t>();
    rhs.pcie_ste_dma_chunk_size = node["pcie_ste_dma_chunk_size"].as<uint64_t>();
  }
  return sim_group || pcie_group;
}

bool convert<ControlPlaneConfiguration>::decode(const Node& node, ControlPlaneConfiguration& rhs) {
  if (!node.IsMap()) return false;
  // All three keys are required, and none has a fallback.
  if (!has(node, "hostname") || !has(node, "uart_poll_interval_ms") || !has(node, "uart_buffer_size_bytes")) {
    return false;
  }
  rhs.hostname = node["hostname"].as<std::string>();
  rhs.uart_poll_interval_ms = node["uart_poll_interval_ms"].as<int32_t>();
  rhs.uart_buffer_size_bytes = node["uart_buffer_size_bytes"].as<int32_t>();
  return true;
}

bool convert<CryptoConfiguration>::decode(const Node& node, CryptoConfiguration& rhs) {
  // Exactly two keys are accepted, the provider and its own block: a file that keeps both
  // vault_cfg and openssl_cfg beside the provider has three and is refused.
  if (!node.IsMap() || node.size() != 2) return false;
  const std::string provider = node["provider"].as<std::string>();
  if (provider == "HashiCorpVault") {
    rhs.provider = provider;
    // A missing vault_cfg throws here, because indexing into an undefined node is an error in
    // yaml-cpp.
    rhs.url = node["vault_cfg"]["url"].as<std::string>();
    rhs.api_key = SecretText(node["vault_cfg"]["api_key"].as<std::string>());
    return true;
  }
  if (provider == "OpenSSL") {
    rhs.provider = provider;
    rhs.engine = node["openssl_cfg"]["engine"].as<std::string>();
    return true;
  }
  return false;
}

bool convert<UtilConfiguration>::decode(const Node& node, UtilConfiguration& rhs) {
  // Accepts any shape and leaves its interpretation to the application. A YAML::Node is a handle,
  // so this shares the loaded tree and does not copy it.
  rhs.node = node;
  return true;
}

}  // namespace YAML
