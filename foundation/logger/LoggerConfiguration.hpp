#pragma once
// The logger section of a program's configuration. The configuration reader of
// the application framework fills it; the client library's logger factory reads
// only the sink type and the two maxima. A plain record: decoding lives with the
// configuration reader, not here.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tvx::wox::conf_mgmnt {

enum LoggerSinkType : int32_t {
  LOGGER_SINK_FILE = 0,
  LOGGER_SINK_CONSOLE = 1,
  LOGGER_SINK_SYSLOG = 2,
};
using SinkType = LoggerSinkType;

// Level numbering of the configuration file; the logger level is 4 minus it.
// Fields hold the enumeration's underlying int32, so a record built in code may
// carry a value outside the five words.
enum LogLevel : int32_t {
  LOG_LEVEL_ERROR = 0,
  LOG_LEVEL_WARNING = 1,
  LOG_LEVEL_INFO = 2,
  LOG_LEVEL_DEBUG = 3,
  LOG_LEVEL_TRACE = 4,
};

struct FileRotation {
  // size of one file in bytes, and number of files kept
  uint32_t max_file_size = 33554432;
  uint32_t max_files = 24;
};

struct LoggerConfiguration {
  int32_t sink_type = LOGGER_SINK_CONSOLE;
  std::string file_sink_path;
  LogLevel default_log_level = LOG_LEVEL_INFO;
  // level per library logger name, exact and case-sensitive
  std::map<std::string, LogLevel> logger_levels;
  // file sink only; absent means one plain appending file
  std::optional<FileRotation> file_rotation;
  // -1 means no limit; the error maximum starts at 1 so that the first error of
  // an unconfigured program ends it
  int32_t max_error_count = 1;
  int32_t max_warning_count = -1;
};

}  // namespace tvx::wox::conf_mgmnt
