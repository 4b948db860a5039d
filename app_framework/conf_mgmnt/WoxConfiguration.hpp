#pragma once
// The decoded configuration file: one record per common section, each absent
// when the file has no such key, and the running application's own section.
#include <memory>
#include <ostream>
#include <string>

#include "ControlPlaneConfiguration.hpp"
#include "CryptoConfiguration.hpp"
#include "DeviceConfiguration.hpp"
#include "MetricsConfiguration.hpp"
#include "UtilConfiguration.hpp"
#include "logger/LoggerConfiguration.hpp"

namespace tvx::wox::common::args {
class Args;
}

namespace tvx::wox::conf_mgmnt {

class WoxConfiguration : public std::enable_shared_from_this<WoxConfiguration> {
 public:
  std::shared_ptr<UtilConfiguration> util;
  std::shared_ptr<LoggerConfiguration> logger;
  std::shared_ptr<MetricsConfiguration> metrics;
  std::shared_ptr<DeviceConfiguration> device;
  std::shared_ptr<ControlPlaneConfiguration> control_plane;
  std::shared_ptr<CryptoConfiguration> crypto;

  // Never read from the file: the configuration manager fills them.
  std::string executable_path;
  std::string program_dir;
  std::string output_dir;
  std::string app_name;

  // "log-level" replaces the default and every per-logger level of the logger
  // section, "log-file" moves it to a file sink. Needs a shared owner: throws
  // std::bad_weak_ptr otherwise.
  void apply_log_arguments(const std::shared_ptr<common::args::Args>& args);
};

// One line per section, absent ones named as such; secrets redacted.
std::ostream& operator<<(std::ostream& os, const WoxConfiguration& configuration);
std::ostream& operator<<(std::ostream& os, const LoggerConfiguration& logger);

}  // namespace tvx::wox::conf_mgmnt
