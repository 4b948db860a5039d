#pragma once
// Component loggers of the daemon and the silicon utilities, written through
// spdlog sinks. Every program has one process-wide factory; it owns the one
// sink that all loggers share, replaces it once when the logger section of the
// configuration is applied, and keeps the error and warning counters whose
// maxima make the facade throw.
//
// Messages are not format strings: the arguments are streamed one after the
// other, separated by single blanks.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <spdlog/common.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include "logger/LoggerConfiguration.hpp"

namespace tvx::wox::logger {

// "[level letter:date:hh:mm:ss:microseconds] [library logger name] message"
inline const std::string logger_default_pattern = "[%^%L:%Y%m%d:%H:%M:%S:%f] [%n] %v";

// Configuration level (ERROR 0 .. TRACE 4) to logger level (4 minus it); any
// other value gives info.
spdlog::level::level_enum to_logger_level(int32_t configuration_level);

class LoggerFacade;

// What the facade throws once a maximum is reached, carrying the line it has
// just written: whoever catches it need not write the line again.
class LimitReached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LoggerFactory {
 public:
  struct LevelFilter {
    std::string pattern;
    spdlog::level::level_enum level;
  };

  static LoggerFactory* get_instance();
  // One-name form: writes through the library's default logger (empty name).
  static std::shared_ptr<LoggerFacade> make(const std::string& name);
  // The library logger of that name prints in brackets before the name.
  static std::shared_ptr<LoggerFacade> make(const std::string& logger_name, const std::string& name);

  std::shared_ptr<LoggerFacade> _make(const std::string& logger_name, const std::string& name);

  // Moves every logger to the configured sink and levels. An empty reference
  // is filled with the defaults. 0 on success, 205 when the file path names a
  // directory, 1 when the log file cannot be opened.
  int init(std::shared_ptr<conf_mgmnt::LoggerConfiguration>& configuration);
  bool is_initialised() const { return initialised_.load(); }
  std::shared_ptr<conf_mgmnt::LoggerConfiguration> get_configuration() const;
  // The current output sink.
  spdlog::sink_ptr get_sink() const;

  void set_global_level(spdlog::level::level_enum level);
  // "trace" .. "off", or "warn" and "err"; anything else gives off.
  void set_global_level(const std::string& level_name);
  spdlog::level::level_enum get_global_level() const;

  // -1 means no limit; the counts are not reset.
  void set_max_error_count(int32_t count) { max_error_count_.store(count); }
  void set_max_warn_count(int32_t count) { max_warn_count_.store(count); }
  int32_t get_max_error_count() const { return max_error_count_.load(); }
  int32_t get_max_warn_count() const { return max_warn_count_.load(); }
  uint32_t get_error_count() const { return error_count_.load(); }
  uint32_t get_warn_count() const { return warn_count_.load(); }
  // False exactly for the message that makes the count equal to the maximum.
  bool increment_error_count();
  bool increment_warn_count();

  void add_level_filter(const std::string& pattern, spdlog::level::level_enum level);
  void add_level_filters(const std::vector<std::pair<spdlog::level::level_enum, std::string>>& filters);
  // The last filter in list order that matches the whole logger name (or the
  // whole name) gives the level; the global level when none does.
  void get_filtered_level(const std::string& logger_name, const std::string& name,
                          spdlog::level::level_enum& level) const;
  void set_match_component_name(bool match) { match_component_name_.store(match); }
  bool get_match_component_name() const { return match_component_name_.load(); }

  ~LoggerFactory();
  LoggerFactory(const LoggerFactory&) = delete;
  LoggerFactory& operator=(const LoggerFactory&) = delete;

 private:
  LoggerFactory();
  spdlog::level::level_enum configured_level(const std::string& logger_name) const;

  std::string name_ = "logfct";
  std::shared_ptr<conf_mgmnt::LoggerConfiguration> configuration_;
  std::atomic<int32_t> max_warn_count_{-1};
  std::atomic<int32_t> max_error_count_{1};
  std::atomic<uint32_t> warn_count_{0};
  std::atomic<uint32_t> error_count_{0};
  std::atomic<bool> match_component_name_{false};
  std::atomic<int32_t> global_level_{spdlog::level::info};
  std::vector<LevelFilter> filters_;
  std::atomic<bool> initialised_{false};
  // The current output; every library logger writes to it through switch_.
  spdlog::sink_ptr sink_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> switch_;
  std::vector<std::shared_ptr<LoggerFacade>> pending_facades_;
  std::vector<std::shared_ptr<spdlog::logger>> pending_loggers_;

  // _make and init; the filters have their own lock so that the facade's
  // constructor can read them while _make holds this one.
  mutable std::mutex make_mutex_;
  mutable std::mutex filter_mutex_;
};

namespace detail {

// Streams one argument. Types without an output operator of their own
// (scoped enumerations, lists of texts) get a plain form so that any caller
// of the client library's logger compiles here too.
template <typename T>
void put_arg(std::ostream& os, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T>) {
    os << value;
  } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
    os << (value != nullptr ? value : "(null)");
  } else if constexpr (requires { os << value; }) {
    os << value;
  } else if constexpr (std::is_enum_v<D>) {
    os << static_cast<std::underlying_type_t<D>>(value);
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    os << '[';
    for (size_t i = 0; i < value.size(); ++i) os << (i ? " " : "") << value[i];
    os << ']';
  } else {
    static_assert(sizeof(D) == 0, "argument cannot be written to a log line");
  }
}

// "[thread name_thread id][component] ", from the calling thread's log context.
void put_prefix(std::ostream& os, const std::string& name);

}  // namespace detail

class LoggerFacade {
 public:
  LoggerFacade(std::shared_ptr<spdlog::logger> library_logger, std::string logger_name, std::string name);

  spdlog::level::level_enum get_log_level() const {
    return static_cast<spdlog::level::level_enum>(level_.load(std::memory_order_relaxed));
  }
  void set_log_level(spdlog::level::level_enum level) { level_.store(level, std::memory_order_relaxed); }

  const std::string& name() const { return name_; }
  const std::string& logger_name() const { return logger_name_; }
  const std::shared_ptr<spdlog::logger>& library_logger() const { return library_logger_; }

  template <typename... Args>
  void trace(const Args&... args) { emit(spdlog::level::trace, args...); }
  template <typename... Args>
  void debug(const Args&... args) { emit(spdlog::level::debug, args...); }
  template <typename... Args>
  void info(const Args&... args) { emit(spdlog::level::info, args...); }
  // Throws LimitReached with the message once the warning maximum is reached.
  template <typename... Args>
  void warn(const Args&... args) {
    if (!enabled(spdlog::level::warn)) return;
    const std::string text = compose(args...);
    library_logger_->log(spdlog::level::warn, spdlog::string_view_t(text));
    if (!LoggerFactory::get_instance()->increment_warn_count()) throw LimitReached(text);
  }
  // Throws LimitReached with the message once the error maximum is reached.
  template <typename... Args>
  void error(const Args&... args) {
    if (!enabled(spdlog::level::err)) return;
    const std::string text = compose(args...);
    library_logger_->log(spdlog::level::err, spdlog::string_view_t(text));
    if (!LoggerFactory::get_instance()->increment_error_count()) throw LimitReached(text);
  }
  template <typename... Args>
  void critical(const Args&... args) { emit(spdlog::level::critical, args...); }

  template <typename... Args>
  std::string compose(const Args&... args) const {
    std::ostringstream os;
    detail::put_prefix(os, name_);
    bool first = true;
    ((os << (first ? "" : " "), detail::put_arg(os, args), first = false), ...);
    return os.str();
  }

 private:
  bool enabled(spdlog::level::level_enum level) const {
    return level_.load(std::memory_order_relaxed) <= static_cast<int32_t>(level);
  }

  template <typename... Args>
  void emit(spdlog::level::level_enum level, const Args&... args) {
    if (!enabled(level)) return;
    const std::string text = compose(args...);
    library_logger_->log(level, spdlog::string_view_t(text));
  }

  std::shared_ptr<spdlog::logger> library_logger_;
  std::string logger_name_;
  std::string name_;
  std::atomic<int32_t> level_{spdlog::level::info};
};

}  // namespace tvx::wox::logger
