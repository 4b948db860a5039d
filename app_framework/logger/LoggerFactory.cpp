#include <chrono>
#include <filesystem>
#include <regex>
#include <system_error>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/syslog_sink.h>
#include <spdlog/spdlog.h>

#include "logger/Logger.hpp"

namespace tvx::wox::logger {

namespace {

constexpr int kDirectoryGiven = 205;  // ZT_OPERATION_NOT_SUPPORTED
constexpr int kFileNotOpened = 1;

std::unique_ptr<spdlog::formatter> standard_formatter() {
  return std::make_unique<spdlog::pattern_formatter>(logger_default_pattern, spdlog::pattern_time_type::local, "\n");
}

template <typename Sink>
spdlog::sink_ptr console_sink() {
  auto sink = std::make_shared<Sink>(spdlog::color_mode::automatic);
  sink->set_formatter(standard_formatter());
  return sink;
}

}  // namespace

spdlog::level::level_enum to_logger_level(int32_t configuration_level) {
  const auto v = static_cast<uint32_t>(configuration_level);
  if (v > conf_mgmnt::LOG_LEVEL_TRACE) return spdlog::level::info;
  return static_cast<spdlog::level::level_enum>(conf_mgmnt::LOG_LEVEL_TRACE - v);
}

LoggerFactory::LoggerFactory() {
  // Loggers made before init (nearly all of them, by static initialisers)
  // write to standard output with the standard pattern at info.
  spdlog::set_formatter(standard_formatter());
  spdlog::set_level(spdlog::level::info);
  sink_ = console_sink<spdlog::sinks::stdout_color_sink_mt>();
  // Every logger writes through one switch whose target init replaces under
  // the switch's lock: threads that log meanwhile (the watchdog runs from
  // before main) never see a logger's sink list change under them.
  switch_ = std::make_shared<spdlog::sinks::dist_sink_mt>(std::vector<spdlog::sink_ptr>{sink_});
  if (const auto default_logger = spdlog::default_logger()) default_logger->sinks().assign(1, switch_);
}

LoggerFactory::~LoggerFactory() = default;

LoggerFactory* LoggerFactory::get_instance() {
  // Never destroyed: detached task threads may still log while the
  // process runs its exit handlers.
  static LoggerFactory* const instance = new LoggerFactory;
  return instance;
}

std::shared_ptr<LoggerFacade> LoggerFactory::make(const std::string& name) { return get_instance()->_make("", name); }

std::shared_ptr<LoggerFacade> LoggerFactory::make(const std::string& logger_name, const std::string& name) {
  return get_instance()->_make(logger_name, name);
}

spdlog::level::level_enum LoggerFactory::configured_level(const std::string& logger_name) const {
  int32_t level = conf_mgmnt::LOG_LEVEL_INFO;
  if (configuration_) {
    level = configuration_->default_log_level;
    const auto entry = configuration_->logger_levels.find(logger_name);
    if (entry != configuration_->logger_levels.end()) level = entry->second;
  }
  return to_logger_level(level);
}

std::shared_ptr<LoggerFacade> LoggerFactory::_make(const std::string& logger_name, const std::string& name) {
  std::lock_guard<std::mutex> lock(make_mutex_);
  // The empty name finds the library's default logger.
  std::shared_ptr<spdlog::logger> library_logger = spdlog::get(logger_name);
  if (!library_logger) {
    // Not registered with the library: every call gets a logger of its own.
    library_logger = std::make_shared<spdlog::logger>(logger_name, switch_);
    library_logger->set_level(spdlog::level::trace);
    if (!initialised_) pending_loggers_.push_back(library_logger);
  }
  auto facade = std::make_shared<LoggerFacade>(library_logger, logger_name, name);
  facade->set_log_level(configured_level(logger_name));
  if (!initialised_) pending_facades_.push_back(facade);
  return facade;
}

int LoggerFactory::init(std::shared_ptr<conf_mgmnt::LoggerConfiguration>& configuration) {
  // Made before the lock: making a logger takes it.
  const auto global_logger = make("GlobalLogger");
  std::unique_lock<std::mutex> lock(make_mutex_);
  if (!configuration) configuration = std::make_shared<conf_mgmnt::LoggerConfiguration>();

  // The sink is settled before the counters and maxima change, so that a
  // refused configuration leaves the factory exactly as it was.
  spdlog::sink_ptr sink;
  const std::string& path = configuration->file_sink_path;
  switch (configuration->sink_type) {
    case conf_mgmnt::LOGGER_SINK_CONSOLE:
      sink = console_sink<spdlog::sinks::stderr_color_sink_mt>();
      break;
    case conf_mgmnt::LOGGER_SINK_FILE: {
      std::error_code ec;
      if (std::filesystem::is_directory(path, ec)) {
        lock.unlock();
        global_logger->warn(path, " is a directory, enter a file name");
        return kDirectoryGiven;
      }
      try {
        if (configuration->file_rotation) {
          // Rotating on open: every start begins a fresh file.
          sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
              path, configuration->file_rotation->max_file_size, configuration->file_rotation->max_files, true);
        } else {
          sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);
        }
      } catch (const spdlog::spdlog_ex& e) {
        lock.unlock();
        global_logger->critical("unable to open log file : path=" + path, ":", e.what());
        return kFileNotOpened;
      }
      sink->set_formatter(standard_formatter());
      break;
    }
    case conf_mgmnt::LOGGER_SINK_SYSLOG:
      // Keeps the library's own full format.
      sink = std::make_shared<spdlog::sinks::syslog_sink_mt>("telvix", 0, 0, true);
      break;
    default:
      break;
  }
  if (sink) sink->set_level(spdlog::level::trace);

  configuration_ = configuration;
  warn_count_ = 0;
  error_count_ = 0;
  max_error_count_ = configuration->max_error_count;
  max_warn_count_ = configuration->max_warning_count;
  if (sink) {
    switch_->flush();
    sink_ = sink;
    switch_->set_sinks({sink_});
  }

  const auto rewire = [this](const std::shared_ptr<spdlog::logger>& library_logger) {
    library_logger->flush();
    // Only loggers that others registered with the library need new sinks.
    if (library_logger->sinks().size() != 1 || library_logger->sinks().front() != switch_) {
      library_logger->sinks().assign(1, switch_);
    }
    library_logger->set_level(spdlog::level::trace);
  };
  // The default logger, and with it every one-name facade, moves here.
  spdlog::apply_all(rewire);
  for (const auto& facade : pending_facades_) facade->set_log_level(configured_level(facade->logger_name()));
  pending_facades_.clear();
  for (const auto& library_logger : pending_loggers_) rewire(library_logger);
  initialised_ = true;
  lock.unlock();

  spdlog::flush_every(std::chrono::seconds(1));
  return 0;
}

std::shared_ptr<conf_mgmnt::LoggerConfiguration> LoggerFactory::get_configuration() const {
  std::lock_guard<std::mutex> lock(make_mutex_);
  return configuration_;
}

spdlog::sink_ptr LoggerFactory::get_sink() const {
  std::lock_guard<std::mutex> lock(make_mutex_);
  return sink_;
}

void LoggerFactory::set_global_level(spdlog::level::level_enum level) {
  std::lock_guard<std::mutex> lock(filter_mutex_);
  global_level_ = level;
  for (auto& filter : filters_) filter.level = level;
}

void LoggerFactory::set_global_level(const std::string& level_name) {
  static const char* const names[] = {"trace", "debug", "info", "warning", "error", "critical", "off"};
  auto level = spdlog::level::off;
  for (int i = 0; i < 7; ++i) {
    if (level_name == names[i]) level = static_cast<spdlog::level::level_enum>(i);
  }
  if (level_name == "warn") level = spdlog::level::warn;
  if (level_name == "err") level = spdlog::level::err;
  set_global_level(level);
}

spdlog::level::level_enum LoggerFactory::get_global_level() const {
  return static_cast<spdlog::level::level_enum>(global_level_.load());
}

namespace {

// False exactly when this occurrence makes the count equal to the maximum.
bool count_against(const std::atomic<int32_t>& maximum, std::atomic<uint32_t>& counter) {
  const int32_t max = maximum.load();
  if (max == -1) return true;
  const uint32_t now = counter.fetch_add(1) + 1;
  return static_cast<int64_t>(now) != static_cast<int64_t>(max);
}

}  // namespace

bool LoggerFactory::increment_error_count() { return count_against(max_error_count_, error_count_); }

bool LoggerFactory::increment_warn_count() { return count_against(max_warn_count_, warn_count_); }

void LoggerFactory::add_level_filter(const std::string& pattern, spdlog::level::level_enum level) {
  std::lock_guard<std::mutex> lock(filter_mutex_);
  filters_.push_back({pattern, level});
}

void LoggerFactory::add_level_filters(const std::vector<std::pair<spdlog::level::level_enum, std::string>>& filters) {
  std::lock_guard<std::mutex> lock(filter_mutex_);
  for (const auto& [level, pattern] : filters) filters_.push_back({pattern, level});
}

void LoggerFactory::get_filtered_level(const std::string& logger_name, const std::string& name,
                                       spdlog::level::level_enum& level) const {
  std::vector<LevelFilter> filters;
  {
    std::lock_guard<std::mutex> lock(filter_mutex_);
    filters = filters_;
  }
  for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
    std::regex re;
    try {
      re = std::regex(it->pattern, std::regex::ECMAScript);
    } catch (const std::regex_error& e) {
      spdlog::default_logger_raw()->critical("error in regex : regex={} what={}", it->pattern, e.what());
      continue;
    }
    if ((!logger_name.empty() && std::regex_match(logger_name, re)) || (!name.empty() && std::regex_match(name, re))) {
      level = it->level;
      return;
    }
  }
  level = get_global_level();
}

}  // namespace tvx::wox::logger
