#pragma once
// Collects what the proxy's one-name loggers write while the object lives,
// with the logger's error and warning limits lifted (the tests provoke both).
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "logger/Logger.hpp"

namespace zel::testing {

class LogCapture {
 public:
  LogCapture() {
    // The factory points the default logger at its own sink when it is made;
    // make it first so that the capture is not dropped.
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    factory->set_max_error_count(-1);
    factory->set_max_warn_count(-1);
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(text_);
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() {
    sink_->flush();
    return text_.str();
  }
  bool contains(const std::string& fragment) { return text().find(fragment) != std::string::npos; }
  void clear() { text_.str({}); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace zel::testing
