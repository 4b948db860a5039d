#pragma once
// The process's configuration: record defaults, then the YAML file, then the
// command line laid over it. Written only on the main thread during start-up,
// read without locks afterwards.
#include <string>

#include "config/ModelrunParameters.hpp"

namespace tvx::wox::modelrun::config {

class Config {
 public:
  static inline const std::string kDefaultPath = "./config.yaml";

  static Config& get_instance();

  // Reads `path` as read_yaml_file does; a missing default file is only a warning.
  explicit Config(const std::string& path);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  ModelrunParameters& get_parameters() { return parameters; }

  // Drops everything read before and loads `path`; false after its error line.
  bool read_yaml_file(const std::string& path);
  // Whether the last file read loaded; a run must not go on with the defaults
  // in place of a file that failed.
  bool last_read_succeeded() const { return last_read_ok; }
  void set_default();
  // The first failing check ends the process with status 1.
  void validate();
  void override_config_with_cmdline_args(const ModelrunParameters& cmdline);
  // Dumps the effective configuration into "used_config_<tag>_<time stamp>.yaml".
  // False (after its error line) when the dump of the configuration could not be written.
  bool print();

 private:
  bool _get_config_from_yaml_file();
  void _parse_yaml(const YAML::Node& root);
  bool _dump_config();

  std::string yaml_path;
  ModelrunParameters parameters;
  bool last_read_ok = true;
};

}  // namespace tvx::wox::modelrun::config
