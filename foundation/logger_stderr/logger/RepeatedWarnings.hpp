#pragma once
// Warnings and errors that repeat (the same text from the same logger at the
// same level, as a call made once per inference or per failed request
// gives): the first is written, the repeats are counted, and each count is
// written once at the next flush (a client library session closing, or the
// process ending).
#include <memory>
#include <sstream>
#include <string>

#include "logger/Logger.hpp"

namespace tvx::wox::logger::repeated_warnings {

// True when `text` is new for `facade` at `level` (write it); false when it
// is a repeat, which is counted instead. Past a bound of distinct texts
// every one is new.
bool first_time(const std::shared_ptr<LoggerFacade>& facade, const std::string& text,
                spdlog::level::level_enum level = spdlog::level::warn) noexcept;
// Writes "<text> (repeated N more times)" at its level for each text that
// repeated, then forgets them all.
void flush() noexcept;

// The warning's text as the facade writes it.
template <typename... Args>
std::string text_of(const Args&... args) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " "), detail::put_arg(os, args), first = false), ...);
  return os.str();
}

// A warning written once until the next flush, its repeats counted.
template <typename... Args>
void warn(const std::shared_ptr<LoggerFacade>& facade, const Args&... args) {
  if (!facade || facade->get_log_level() > spdlog::level::warn) return;
  const std::string text = text_of(args...);
  if (first_time(facade, text)) facade->warn(text);
}

}  // namespace tvx::wox::logger::repeated_warnings
