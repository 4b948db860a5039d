// Error lines are expected in these tests; the logger's default limit would
// turn the first one into an exception.
#include "logger/Logger.hpp"

namespace {
[[maybe_unused]] const bool lifted = [] {
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_warn_count(-1);
  return true;
}();
}  // namespace
