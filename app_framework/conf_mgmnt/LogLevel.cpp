/*
 * Turns a level word into its LogLevel by a linear search of a fixed table; an unmatched word, the
 * empty one included, yields nullopt for callers to handle.
 */
#include "LogLevel.hpp"

#include <array>
#include <utility>

namespace tvx::wox::conf_mgmnt {

std::optional<LogLevel> to_log_level(const std::string& word) {
  static constexpr std::array<std::pair<const char*, LogLevel>, 5> kWords{{
      {"ERROR", LOG_LEVEL_ERROR},
      {"WARNING", LOG_LEVEL_WARNING},
      {"INFO", LOG_LEVEL_INFO},
      {"DEBUG", LOG_LEVEL_DEBUG},
      {"TRACE", LOG_LEVEL_TRACE},
  }};
  for (const auto& [text, level] : kWords) {
    if (word == text) return level;
  }
  return std::nullopt;
}

}  // namespace tvx::wox::conf_mgmnt
