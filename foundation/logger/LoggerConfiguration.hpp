#pragma once
// The logger section of a program's configuration. The configuration reader of
// the application framework fills it; the client library's logger factory reads
// only the sink type and the two maxima.
#include <cstdint>
#include <string>

namespace tvx::wox::conf_mgmnt {

enum LoggerSinkType : int32_t {
  LOGGER_SINK_FILE = 0,
  LOGGER_SINK_CONSOLE = 1,
  LOGGER_SINK_SYSLOG = 2,
};

struct LoggerConfiguration {
  int32_t sink_type = LOGGER_SINK_CONSOLE;
  std::string file_sink_path;
  std::string default_log_level = "info";
  int32_t max_error_count = -1;
  int32_t max_warning_count = -1;
  // file rotation: size of one file in bytes and number of files kept
  uint64_t max_file_size = 0;
  uint32_t max_files = 0;
};

}  // namespace tvx::wox::conf_mgmnt
