#include "logger/RepeatedWarnings.hpp"

#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace tvx::wox::logger::repeated_warnings {

namespace {

// Enough for every warning text of the library; texts that carry values
// (ids, addresses) past it are written each time, as before.
constexpr size_t kMaxTexts = 256;

struct Seen {
  std::shared_ptr<LoggerFacade> facade;
  spdlog::level::level_enum level = spdlog::level::warn;
  uint64_t repeats = 0;
};

struct Registry {
  std::mutex mutex;
  std::map<std::tuple<const LoggerFacade*, int, std::string>, Seen> seen;
};

// Never destroyed: loggers may still write while the process runs its exit
// handlers.
Registry& registry() {
  static Registry* const instance = [] {
    // Counts of a process that ends without closing its session (a daemon
    // gone mid-run) are written as it exits.
    std::atexit(flush);
    return new Registry;
  }();
  return *instance;
}

}  // namespace

bool first_time(const std::shared_ptr<LoggerFacade>& facade, const std::string& text,
                spdlog::level::level_enum level) noexcept {
  try {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto key = std::make_tuple(facade.get(), static_cast<int>(level), text);
    if (const auto it = r.seen.find(key); it != r.seen.end()) {
      ++it->second.repeats;
      return false;
    }
    if (r.seen.size() < kMaxTexts) r.seen.emplace(std::move(key), Seen{facade, level, 0});
    return true;
  } catch (...) {
    return true;
  }
}

void flush() noexcept {
  std::vector<std::pair<std::string, Seen>> counted;
  try {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto& [key, seen] : r.seen)
      if (seen.repeats > 0) counted.emplace_back(std::get<2>(key), std::move(seen));
    r.seen.clear();
  } catch (...) {
    return;
  }
  // Written outside the lock: a facade line may itself warn.
  for (const auto& [text, seen] : counted) {
    try {
      if (seen.level == spdlog::level::err)
        seen.facade->error(text, "(repeated", seen.repeats, "more times)");
      else
        seen.facade->warn(text, "(repeated", seen.repeats, "more times)");
    } catch (...) {
    }
  }
}

}  // namespace tvx::wox::logger::repeated_warnings
