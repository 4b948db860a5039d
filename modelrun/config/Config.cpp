/*
 * Keeps the process's one configuration object and takes it from the YAML file to the dump. A read
 * resets the parameters and replaces them by the decoded tree, so the command line has to be laid
 * over after the last read or it is lost. A failed read does not stop the process: it leaves the
 * defaults in place and is reported through the return value and last_read_succeeded().
 */
#include "config/Config.hpp"

#include <fstream>
#include <string>
#include <vector>

#include "config/ConfigDocument.hpp"
#include "utils/YamlKeyWatch.hpp"
#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

namespace {

// Has to stay above process_config, whose constructor already logs while it reads the default
// file.
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("config");

// Built before main, after this unit's logger, from "./config.yaml".
Config process_config(Config::kDefaultPath);

}  // namespace

Config& Config::get_instance() { return process_config; }

Config::Config(const std::string& path) { read_yaml_file(path); }

bool Config::read_yaml_file(const std::string& path) {
  L->trace("Config::read_yaml_file");
  yaml_path = path;
  // Resetting before the read means a failure leaves defaults, not values of the file read
  // earlier.
  set_default();
  last_read_ok = _get_config_from_yaml_file();
  return last_read_ok;
}

void Config::set_default() {
  L->trace("Config::set_default");
  parameters.set_default();
}

bool Config::_get_config_from_yaml_file() {
  L->trace("Config::_get_config_from_yaml_file");
  std::ifstream file(yaml_path);
  if (!file.is_open()) {
    // Only the default path may be missing; this counts as a successful read that keeps the
    // defaults.
    if (yaml_path == kDefaultPath) {
      L->warn("default YAML file not found ", yaml_path, ", specify yaml path");
      return true;
    }
    L->error("YAML file=", yaml_path, " , not found");
    return false;
  }
  std::vector<std::string> unknown;
  try {
    const YAML::Node root = YAML::Load(file);
    // The watch is set up before the parse because the decoders note the keys they look up; what
    // remains un-noted is reported below.
    tvx::wox::utils::YamlKeyWatch watch;
    _parse_yaml(root);
    unknown = watch.unread(root);
  } catch (const std::exception& e) {
    L->error("failed to parse yaml file=", yaml_path, ", error=", e.what());
    return false;
  }
  // Stored files may carry keys of other versions: named, then left aside.
  for (const auto& key : unknown) L->warn("unknown key \"" + key + "\" in " + yaml_path + " ignored");
  return true;
}

void Config::_parse_yaml(const YAML::Node& root) {
  L->trace("Config::_parse_yaml");
  // Nothing of a document that fails half-way is kept.
  parameters = decode_document(root);
}

void Config::validate() {
  L->trace("Config::validate");
  parameters.validate();
}

void Config::override_config_with_cmdline_args(const ModelrunParameters& cmdline) {
  L->trace("Config::override_config_with_cmdline_args");
  parameters.apply_cmdline(cmdline);
}

bool Config::print() {
  L->trace("Config::print");
  return _dump_config();
}

bool Config::_dump_config() {
  L->trace("Config::_dump_config");
  YAML::Emitter emitter;
  emitter << encode_document(parameters);
  const std::string& dir = parameters.log.dump_path;
  // An empty dump_path and the tag "a" give "./used_config_a_" plus the time stamp and ".yaml".
  const std::string name = (dir.empty() ? std::string(".") : dir) + "/used_config_" + parameters.log.tag + "_" +
                           misc_utils::get_timestamp() + ".yaml";
  // No directory is made; a failed write is an error of the run.
  return misc_utils::write_whole_file(name, std::string(emitter.c_str()) + '\n');
}

}  // namespace tvx::wox::modelrun::config
