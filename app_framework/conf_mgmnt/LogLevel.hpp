#pragma once
// The level words of the configuration file.
#include <optional>
#include <string>

#include "logger/LoggerConfiguration.hpp"

namespace tvx::wox::conf_mgmnt {

// "ERROR", "WARNING", "INFO", "DEBUG", "TRACE", exact and upper case only;
// any other word gives nothing.
std::optional<LogLevel> to_log_level(const std::string& word);

}  // namespace tvx::wox::conf_mgmnt
