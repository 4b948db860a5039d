#include "WoxConfiguration.hpp"

#include "LogLevel.hpp"
#include "args/Args.hpp"

namespace tvx::wox::conf_mgmnt {

void WoxConfiguration::apply_log_arguments(const std::shared_ptr<common::args::Args>& args) {
  // Holding a shared reference keeps the record alive while it is changed.
  const std::shared_ptr<WoxConfiguration> self = shared_from_this();
  // The other sections take no command-line arguments.
  if (!self->logger || !args) return;
  LoggerConfiguration& section = *self->logger;

  if (const auto word = args->get<std::string>("log-level")) {
    // A word that is not a level changes nothing, per-logger levels included.
    if (const auto level = to_log_level(*word)) {
      section.default_log_level = *level;
      for (auto& entry : section.logger_levels) entry.second = *level;
    }
  }
  if (const auto path = args->get<std::string>("log-file")) {
    section.sink_type = LOGGER_SINK_FILE;
    section.file_sink_path = *path;
  }
}

}  // namespace tvx::wox::conf_mgmnt
