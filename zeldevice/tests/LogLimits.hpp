#pragma once
// Lifts the logger's error and warning maxima for one scope: failure tests
// expect error lines, and reaching a maximum makes the logger throw.
#include <cstdint>

#include "logger/Logger.hpp"

class ScopedNoLogLimits {
 public:
  ScopedNoLogLimits() {
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    errors_ = factory->get_max_error_count();
    warnings_ = factory->get_max_warn_count();
    factory->set_max_error_count(-1);
    factory->set_max_warn_count(-1);
  }
  ~ScopedNoLogLimits() {
    auto* factory = tvx::wox::logger::LoggerFactory::get_instance();
    factory->set_max_error_count(errors_);
    factory->set_max_warn_count(warnings_);
  }
  ScopedNoLogLimits(const ScopedNoLogLimits&) = delete;
  ScopedNoLogLimits& operator=(const ScopedNoLogLimits&) = delete;

 private:
  int32_t errors_ = 1;
  int32_t warnings_ = -1;
};
