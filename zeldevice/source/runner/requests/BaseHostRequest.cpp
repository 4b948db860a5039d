/*
 * Implements the bookkeeping that concrete host requests share: identity, target, logger and named
 * checks. Public operations trace themselves first, and check() then passes the request to its
 * stored checks in name order.
 */
#include "requests/BaseHostRequest.hpp"

#include <fmt/format.h>

#include "logger/Logger.hpp"

namespace tvx::wox::runner {

BaseHostRequest::BaseHostRequest(uint64_t request_id, std::shared_ptr<void> target)
    : target(std::move(target)),
      logger(logger::LoggerFactory::make("DieprobeRequest")),
      instance_name(std::to_string(request_id)),
      request_id(request_id) {}

BaseHostRequest::~BaseHostRequest() = default;

// Formatted only when it is written: the runner asks every request its name.
void BaseHostRequest::trace(const char* operation) {
  // Uses the member and not get_instance_name(), which traces itself and would recurse without
  // end.
  if (logger->get_log_level() <= spdlog::level::trace) logger->trace(fmt::format("{},{}", instance_name, operation));
}

std::string BaseHostRequest::get_instance_name() {
  trace("get_instance_name");
  return instance_name;
}

uint64_t BaseHostRequest::get_request_id() {
  trace("get_request_id");
  return request_id;
}

void BaseHostRequest::add_check(const std::string& name, Check check) {
  trace("add_check");
  checks.insert_or_assign(name, std::move(check));
}

bool BaseHostRequest::check() {
  trace("check");
  // Taken before the loop, so a request without a shared owner throws before a check runs.
  const std::shared_ptr<IRequest> self = shared_from_this();
  bool all = true;
  for (const auto& [name, c] : checks) {
    // Every check runs, also after one has failed.
    if (!c(self)) all = false;
  }
  return all;
}

}  // namespace tvx::wox::runner
