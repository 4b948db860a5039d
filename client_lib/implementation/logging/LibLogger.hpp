#pragma once
// The library's own loggers. The facade raises an exception when the
// process-wide error maximum is reached; a line the library writes must
// never end an exported call, the loop thread or a task, so every line is
// written and anything the facade raises is dropped here.
//
// A warning or an error that repeats is written the first time only; its
// count follows once, when a session closes (logger/RepeatedWarnings.hpp).
// A request that fails the same way a thousand times is one line and a count.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "logger/Logger.hpp"
#include "logger/RepeatedWarnings.hpp"

namespace tvx::wox::client_lib {

class LibLogger {
 public:
  LibLogger() = default;
  LibLogger(std::shared_ptr<logger::LoggerFacade> facade) : facade_(std::move(facade)) {}  // NOLINT: implicit

  // Used as the pointer it replaces: logger->error(...).
  const LibLogger* operator->() const { return this; }
  explicit operator bool() const { return static_cast<bool>(facade_); }
  const std::shared_ptr<logger::LoggerFacade>& facade() const { return facade_; }

  // Arguments by value, as the facade takes them: a field of a packed wire
  // record cannot be bound to a reference.
  template <typename... Args>
  void trace(Args... args) const noexcept { write([&](auto& f) { f.trace(args...); }); }
  template <typename... Args>
  void debug(Args... args) const noexcept { write([&](auto& f) { f.debug(args...); }); }
  template <typename... Args>
  void info(Args... args) const noexcept { write([&](auto& f) { f.info(args...); }); }
  template <typename... Args>
  void warn(Args... args) const noexcept {
    bool repeat = false;
    if (const auto text = first_text(spdlog::level::warn, repeat, args...)) write([&](auto& f) { f.warn(*text); });
  }
  template <typename... Args>
  void error(Args... args) const noexcept {
    bool repeat = false;
    if (const auto text = first_text(spdlog::level::err, repeat, args...)) {
      write([&](auto& f) { f.error(*text); });
    } else if (repeat) {
      // Not written, still counted: the error totals stay those of the lines.
      try {
        logger::LoggerFactory::get_instance()->increment_error_count();
      } catch (...) {
      }
    }
  }
  template <typename... Args>
  void critical(Args... args) const noexcept { write([&](auto& f) { f.critical(args...); }); }

 private:
  // The text of a line at `level`; none when the level is off, or when the
  // text repeats one written before (`repeat` is then set).
  template <typename... Args>
  std::optional<std::string> first_text(spdlog::level::level_enum level, bool& repeat,
                                        const Args&... args) const noexcept {
    if (!facade_ || facade_->get_log_level() > level) return std::nullopt;
    try {
      std::string text = logger::repeated_warnings::text_of(args...);
      if (logger::repeated_warnings::first_time(facade_, text, level)) return text;
      repeat = true;
    } catch (...) {
    }
    return std::nullopt;
  }

  template <typename F>
  void write(F&& line) const noexcept {
    if (!facade_) return;
    try {
      line(*facade_);
    } catch (...) {
      // Written already, or not writable: either way the caller goes on.
    }
  }

  std::shared_ptr<logger::LoggerFacade> facade_;
};

// The one logger of a component, made on first use: objects made per
// request share it instead of making their own.
#define ZEL_COMPONENT_LOGGER(name)                                     \
  ([]() -> const ::tvx::wox::client_lib::LibLogger& {                  \
    static const ::tvx::wox::client_lib::LibLogger component_logger =  \
        ::tvx::wox::logger::LoggerFactory::make(name);                 \
    return component_logger;                                           \
  }())

}  // namespace tvx::wox::client_lib
