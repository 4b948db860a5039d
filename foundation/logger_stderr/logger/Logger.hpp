/*
 * Formats log lines and filters them by one level that every facade made by the factory shares. A
 * call on LoggerFacade checks the level, build joins the arguments into a line and write sends it
 * out. error also counts the line in the LoggerFactory singleton, and reaching the configured
 * maximum turns the call into an exception. Facades hold the level by pointer, so changing it also
 * affects those already made.
 */
#pragma once
// Component loggers of the client library: every line goes to standard error
// in one insertion, in the fixed "L:DIDEDI[stamp] " form. spdlog is used only
// for its level numbering and level names.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <spdlog/common.h>

#include "logger/LoggerConfiguration.hpp"

namespace tvx::wox::logger {

inline const std::string logger_default_pattern = "[%^%L:%C%m%d:%H%M%S:%t%$] [%n] %v";

class LoggerFacade;

// Process-wide owner of the shared level, the maxima and the counters, which are atomic because
// threads log concurrently.
class LoggerFactory {
 public:
  // Gives a stream its recorded buffer back when destroyed.
  class OutputStreamRedirector {
   public:
    // Takes ownership of neither argument: the stream must outlive this object, and the target
    // buffer must stay alive until the destructor has run.
    OutputStreamRedirector(std::ostream& stream, std::streambuf* target);
    ~OutputStreamRedirector();
    // A copy would put the old buffer back a second time, possibly while the other copy still
    // redirects.
    OutputStreamRedirector(const OutputStreamRedirector&) = delete;
    OutputStreamRedirector& operator=(const OutputStreamRedirector&) = delete;

   private:
    std::ostream& stream_;
    std::streambuf* previous_;
  };

  // Created on first use and never destroyed, so threads may still log during process exit.
  static LoggerFactory* get_instance();
  static std::shared_ptr<LoggerFacade> make(const std::string& name);
  static std::shared_ptr<LoggerFacade> make(const std::string& group, const std::string& name);

  std::shared_ptr<LoggerFacade> _make(const std::string& group, const std::string& name);

  // spdlog's from_str maps a name it does not know to off, which silences every line.
  void set_global_level(const std::string& level_name);
  void set_global_level(spdlog::level::level_enum level);
  spdlog::level::level_enum get_global_level() const;

  // A maximum of -1 means no limit, and occurrences are then not counted towards one.
  void set_max_error_count(int32_t count) { max_error_count_ = count; }
  void set_max_warn_count(int32_t count) { max_warn_count_ = count; }
  // Returns false only for the call whose count equals the maximum. With a maximum of 1 the first
  // error gets false and later ones get true again.
  bool increment_error_count();
  bool increment_warn_count();
  // Error lines written since the start, whether or not a maximum is set.
  uint32_t get_logged_error_count() const { return logged_errors_.load(std::memory_order_relaxed); }

  // A null config changes nothing. The first file-sink config whose file opens redirects standard
  // error; later ones only update the maxima. The result is 0 in each case.
  int init(std::shared_ptr<conf_mgmnt::LoggerConfiguration>& config);

  ~LoggerFactory();
  LoggerFactory(const LoggerFactory&) = delete;
  LoggerFactory& operator=(const LoggerFactory&) = delete;

 private:
  LoggerFactory();

  std::shared_ptr<std::atomic<int>> global_level_;
  std::atomic<int32_t> max_error_count_{-1};
  std::atomic<int32_t> max_warn_count_{-1};
  std::atomic<uint32_t> warn_count_{0};
  std::atomic<uint32_t> error_count_{0};
  // Separate from error_count_, which stands still while no maximum is set.
  std::atomic<uint32_t> logged_errors_{0};
  std::optional<std::shared_ptr<std::ofstream>> stderr_file_;
  // Declared after the file: standard error gets its buffer back first.
  std::optional<std::shared_ptr<OutputStreamRedirector>> stderr_redirector_;
};

namespace detail {

template <typename T>
void put_arg(std::ostream& os, const T& value) {
  using D = std::decay_t<T>;
  if constexpr (std::is_array_v<T>) {
    // A character array (a literal) is never null.
    os << value;
  } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
    // Streaming a null character pointer is undefined behaviour, so a placeholder is printed.
    os << (value != nullptr ? value : "(null)");
  } else if constexpr (std::is_same_v<D, std::vector<std::string>>) {
    // A vector holding a and b prints as [a b].
    os << '[';
    for (size_t i = 0; i < value.size(); ++i) os << (i ? " " : "") << value[i];
    os << ']';
  } else if constexpr (std::is_enum_v<D>) {
    // Scoped enumerations have no stream operator, so the number is printed.
    os << static_cast<std::underlying_type_t<D>>(value);
  } else if constexpr (std::is_pointer_v<D> && !std::is_function_v<std::remove_pointer_t<D>>) {
    os << static_cast<const void*>(value);
  } else if constexpr (std::is_same_v<D, unsigned char> || std::is_same_v<D, signed char>) {
    // Without the cast a byte would print as a character: 65 would appear as A.
    os << static_cast<int>(value);
  } else {
    os << value;
  }
}

}  // namespace detail

class LoggerFacade {
 public:
  LoggerFacade(std::string group, std::string name, std::shared_ptr<std::atomic<int>> level)
      : group_(std::move(group)), name_(std::move(name)), level_(std::move(level)) {}

  // Relaxed order is enough because no other data is published through the level.
  spdlog::level::level_enum get_log_level() const {
    return static_cast<spdlog::level::level_enum>(level_->load(std::memory_order_relaxed));
  }
  // A facade always obeys the shared level.
  void set_log_level(spdlog::level::level_enum) {}

  const std::string& name() const { return name_; }
  const std::string& group() const { return group_; }

  template <typename... Args>
  void trace(Args... args) { emit(spdlog::level::trace, "T:DIDEDI[", false, args...); }
  template <typename... Args>
  void debug(Args... args) { emit(spdlog::level::debug, "D:DIDEDI[", false, args...); }
  template <typename... Args>
  void info(Args... args) { emit(spdlog::level::info, "I:DIDEDI[", false, args...); }
  template <typename... Args>
  void warn(Args... args) { emit(spdlog::level::warn, "W:DIDEDI[", true, args...); }
  template <typename... Args>
  void error(Args... args) {
    // An error muted by the level is neither counted nor able to throw.
    if (!enabled(spdlog::level::err)) return;
    std::string line = build("E:DIDEDI[", true, args...);
    write(line);
    // The line is written before it is counted, so it has reached the output even when this
    // throws. The exception carries the same text, including its newline.
    if (!LoggerFactory::get_instance()->increment_error_count()) throw std::runtime_error(line);
  }
  template <typename... Args>
  void critical(Args... args) { emit(spdlog::level::critical, "F:DIDEDI[", true, args...); }

  void fill_timestamp(std::ostringstream& os) const;

 private:
  bool enabled(spdlog::level::level_enum lvl) const {
    // Levels rise with severity: at info (2) a warning (3) passes and a debug line (1) does not.
    return level_->load(std::memory_order_relaxed) <= static_cast<int>(lvl);
  }

  template <typename... Args>
  void emit(spdlog::level::level_enum lvl, const char* tag, bool with_name, const Args&... args) {
    // Checked before build, so a muted line costs no formatting.
    if (!enabled(lvl)) return;
    write(build(tag, with_name, args...));
  }

  template <typename... Args>
  std::string build(const char* tag, bool with_name, const Args&... args) const {
    std::ostringstream os;
    os << tag;
    fill_timestamp(os);
    os << "] ";
    if (with_name) os << '[' << name_ << "] ";
    // Puts single spaces between arguments and none before the first; the comma fold keeps them in
    // call order, so "count", 3 gives "count 3".
    bool first = true;
    ((os << (first ? "" : " "), detail::put_arg(os, args), first = false), ...);
    os << '\n';
    return os.str();
  }

  static void write(const std::string& line);

  std::string group_;
  std::string name_;
  std::shared_ptr<std::atomic<int>> level_;
};

// The library-wide logger for code outside any component.
extern std::shared_ptr<LoggerFacade> global_logger;

}  // namespace tvx::wox::logger
