#pragma once
// The one reader of a program's YAML configuration file. The application base
// hands it the program's location and command line once; everything else reads
// the decoded record through get_configuration().
#include <memory>
#include <ostream>
#include <string>

#include "ConfigurationError.hpp"
#include "WoxConfiguration.hpp"

namespace tvx::wox::conf_mgmnt {

class ConfigManager {
 public:
  static std::shared_ptr<ConfigManager> get_instance();

  // The process uses get_instance(); separate managers serve tests.
  ConfigManager();

  // Reads "config.yaml" beside the program, or the file named by the "config"
  // option. Runs once; a second call is refused with a critical message. A file
  // that is not valid YAML or does not decode throws ConfigurationError and
  // leaves the record and the loaded state as they were. A missing file gives
  // the default record.
  void set_application_parameters(const std::string& app_name, const std::string& executable_path,
                                  const std::string& program_dir, const std::string& output_dir,
                                  const std::shared_ptr<common::args::Args>& args);

  // Empty until set_application_parameters has completed.
  std::shared_ptr<WoxConfiguration> get_configuration() const;

  const std::string& get_configuration_path() const { return configuration_path_; }

  // "run configuration : ", a line break and a summary of the sections.
  void print_configuration(std::ostream& os) const;

 private:
  void read_config(const std::string& app_name);

  std::shared_ptr<WoxConfiguration> configuration_;
  std::string configuration_path_;
  bool parameters_set_ = false;
};

}  // namespace tvx::wox::conf_mgmnt
