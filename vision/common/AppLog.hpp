#pragma once
// The library's one-line reports: "E:ZTAPP: " lines on standard error,
// "I:ZTAPP: " and "W:ZTAPP: " lines on standard output, flushed at once so
// they keep their order with the application's own output.
#include <cstdarg>
#include <cstdio>

namespace tvx::wox::vision {

enum class AppLevel : char { info = 'I', warn = 'W', error = 'E' };

// `format` holds the text after "X:ZTAPP: ", with its line end.
[[gnu::format(printf, 2, 3)]] inline void app_log(AppLevel level, const char* format, ...) {
  std::FILE* stream = level == AppLevel::error ? stderr : stdout;
  std::va_list args;
  va_start(args, format);
  ::flockfile(stream);
  std::fprintf(stream, "%c:ZTAPP: ", static_cast<char>(level));
  std::vfprintf(stream, format, args);
  ::funlockfile(stream);
  va_end(args);
  std::fflush(stream);
}

}  // namespace tvx::wox::vision
