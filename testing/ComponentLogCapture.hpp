#pragma once
// Collects what the component loggers of one component (the two-name form,
// LoggerFactory::make(component, instance)) write while the object lives,
// message text only, one line per call, with the error and warning limits
// lifted. Loggers of the component made before the capture existed are not
// seen: make it before the objects under test.
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "logger/Logger.hpp"

namespace zel::testing {

class ComponentLogCapture {
 public:
  explicit ComponentLogCapture(const std::string& component)
      : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(text_)) {
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    factory->set_max_error_count(-1);
    factory->set_max_warn_count(-1);
    sink_->set_pattern("%l %v");
    // The factory gives new loggers of a component the library logger
    // registered under the component's name.
    logger_ = spdlog::get(component);
    if (!logger_) {
      logger_ = std::make_shared<spdlog::logger>(component);
      logger_->set_level(spdlog::level::trace);
      spdlog::register_logger(logger_);
    }
    logger_->sinks().push_back(sink_);
  }
  ~ComponentLogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  ComponentLogCapture(const ComponentLogCapture&) = delete;
  ComponentLogCapture& operator=(const ComponentLogCapture&) = delete;

  // Each line is "<level> [thread][instance] <message>".
  std::vector<std::string> lines() {
    sink_->flush();
    std::vector<std::string> out;
    std::istringstream in(text_.str());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string text() {
    sink_->flush();
    return text_.str();
  }
  size_t count(const std::string& fragment) {
    const auto all = lines();
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(fragment) != l.npos; }));
  }
  void clear() { text_.str({}); }

 private:
  std::ostringstream text_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace zel::testing
