/*
 * Builds the bracketed prefix, such as "[worker_3][Net] ", and gives each new facade its starting
 * level from the factory's filters.
 */
#include "concurrent/ThreadName.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::logger {

namespace detail {

void put_prefix(std::ostream& os, const std::string& name) {
  std::string thread;
  int32_t id = 0;
  concurrent::task_get_current_name_pid(thread, id);
  // A thread that never named itself has no id of its own.
  if (id < 0) id = 0;
  os << '[' << thread << '_' << id << "][" << name << "] ";
}

}  // namespace detail

LoggerFacade::LoggerFacade(std::shared_ptr<spdlog::logger> library_logger, std::string logger_name, std::string name)
    : library_logger_(std::move(library_logger)), logger_name_(std::move(logger_name)), name_(std::move(name)) {
  auto* factory = LoggerFactory::get_instance();
  auto level = spdlog::level::info;
  // An empty name is never matched, so component names count only when enabled. Without a matching
  // filter, level becomes the global level.
  factory->get_filtered_level(logger_name_, factory->get_match_component_name() ? name_ : std::string(), level);
  set_log_level(level);
}

}  // namespace tvx::wox::logger
