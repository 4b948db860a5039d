#include "ConfigManager.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "ConfigDecoders.hpp"
#include "args/Args.hpp"
#include "logger/Logger.hpp"
#include "utils/fs.hpp"

namespace tvx::wox::conf_mgmnt {

namespace {

std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("GlobalLogger");

// Names the section whose conversion failed, so the message says more than the
// library's "bad conversion".
template <typename Section>
bool is_section_failure(const YAML::Exception& e) {
  return dynamic_cast<const YAML::TypedBadConversion<Section>*>(&e) != nullptr;
}

std::string describe(const YAML::Exception& e) {
  std::string section;
  if (is_section_failure<LoggerConfiguration>(e)) {
    section = "logger";
  } else if (is_section_failure<MetricsConfiguration>(e)) {
    section = "metrics";
  } else if (is_section_failure<DeviceConfiguration>(e)) {
    section = "device";
  } else if (is_section_failure<ControlPlaneConfiguration>(e)) {
    section = "control_plane";
  } else if (is_section_failure<CryptoConfiguration>(e)) {
    section = "crypto";
  }
  return section.empty() ? e.what() : "section " + section + " does not decode: " + e.what();
}

bool readable(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return false;
  std::ifstream file(path);
  return file.is_open();
}

// Files may carry sections of other versions or tools: each unknown one is
// named, then left aside.
void warn_unknown_sections(const YAML::Node& root, const std::string& app_name, const std::string& path) {
  static const char* const kSections[] = {"device", "metrics", "logger", "crypto", "control_plane", "__app_name"};
  for (const auto& entry : root) {
    if (!entry.first.IsScalar()) continue;
    const std::string key = entry.first.Scalar();
    bool known = key == app_name;
    for (const char* section : kSections) known = known || key == section;
    if (!known) L->warn("unknown section \"" + key + "\" in " + path + " ignored");
  }
}

// Built while the program starts, like the other process-wide services.
[[maybe_unused]] const auto process_manager = ConfigManager::get_instance();

}  // namespace

std::shared_ptr<ConfigManager> ConfigManager::get_instance() {
  static const std::shared_ptr<ConfigManager> instance = std::make_shared<ConfigManager>();
  return instance;
}

ConfigManager::ConfigManager() { spdlog::trace("ConfigManager::ConfigManager"); }

void ConfigManager::set_application_parameters(const std::string& app_name, const std::string& executable_path,
                                               const std::string& program_dir, const std::string& output_dir,
                                               const std::shared_ptr<common::args::Args>& args) {
  if (parameters_set_) {
    L->critical("application parameters : reload parameters not possible");
    return;
  }
  // Beside the running program, not in the working directory.
  configuration_path_ = program_dir + "/" + "config.yaml";
  const bool named = args && args->is_set("config");
  if (named) {
    configuration_path_ = utils::fs::abspath(args->get<std::string>("config").value_or(""), false);
  }
  read_config(app_name);
  if (named && !readable(configuration_path_)) {
    // Silent for the file beside the program, but a named file that is not
    // there is most likely a typo: say that the defaults are in use.
    L->warn("configuration file not readable, running with defaults : path=", configuration_path_);
  }

  configuration_->app_name = app_name;
  configuration_->executable_path = executable_path;
  configuration_->program_dir = program_dir;
  configuration_->output_dir = output_dir;
  if (args) configuration_->apply_log_arguments(args);
  parameters_set_ = true;
}

std::shared_ptr<WoxConfiguration> ConfigManager::get_configuration() const {
  return parameters_set_ ? configuration_ : nullptr;
}

void ConfigManager::print_configuration(std::ostream& os) const {
  os << "run configuration : " << '\n';
  if (configuration_) {
    os << *configuration_;
  } else {
    os << "none" << '\n';
  }
}

void ConfigManager::read_config(const std::string& app_name) {
  L->trace("read_config");
  std::shared_ptr<WoxConfiguration> decoded;
  try {
    std::error_code ec;
    // Read as a file, a folder fails deep in the stream with no word of the path.
    if (std::filesystem::is_directory(configuration_path_, ec)) {
      throw ConfigurationError(configuration_path_, "it is a folder, not a file");
    }
    std::optional<YAML::Node> root = utils::fs::read_yaml(configuration_path_, false);
    if (root) {
      // Only a map (or an empty document) can take the application's name;
      // the library would quietly turn a top-level list into a map.
      if (!root->IsMap() && !root->IsNull()) {
        throw ConfigurationError(configuration_path_, "the top level is not a map of sections");
      }
      (*root)["__app_name"] = app_name;
      decoded = std::make_shared<WoxConfiguration>(root->as<WoxConfiguration>());
      warn_unknown_sections(*root, app_name, configuration_path_);
    } else {
      decoded = std::make_shared<WoxConfiguration>();
    }
  } catch (const YAML::Exception& e) {
    const ConfigurationError error(configuration_path_, describe(e));
    // Critical is not counted against the error maximum, which is not configured yet.
    L->critical(error.what());
    throw error;
  } catch (const ConfigurationError& error) {
    L->critical(error.what());
    throw;
  }
  configuration_ = std::move(decoded);
  std::ostringstream dump;
  print_configuration(dump);
  L->trace(dump.str());
}

}  // namespace tvx::wox::conf_mgmnt
