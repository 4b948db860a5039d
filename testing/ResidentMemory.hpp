#pragma once
// Resident memory of another process (a daemon under test), summed over its
// mappings, without the address sanitizer's shadow: its pages are the
// sanitizer's book-keeping (touched as it sees fit for a large reservation),
// not memory the process holds. And the descriptors it holds.
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zel::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSkipShadow = true;
#else
inline constexpr bool kSkipShadow = false;
#endif
// On x86-64, from the low shadow to the end of the high one.
inline constexpr unsigned long long kShadowBegin = 0x7fff8000ULL;
inline constexpr unsigned long long kShadowEnd = 0x10007fff8000ULL;

// In KiB; -1 when the process cannot be read.
inline long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  long total = 0;
  bool counted = true;
  bool any = false;
  while (std::getline(in, line)) {
    if (line.rfind("Rss:", 0) == 0) {
      if (counted) total += std::stol(line.substr(4));
      any = true;
      continue;
    }
    // A mapping's first line: "start-end perms offset dev inode [path]".
    const auto dash = line.find('-');
    const auto space = line.find(' ');
    if (dash == std::string::npos || space == std::string::npos || dash > space) continue;
    if (line.find(':') < dash) continue;  // a "Key:" line
    const unsigned long long start = std::stoull(line.substr(0, dash), nullptr, 16);
    counted = !(kSkipShadow && start >= kShadowBegin && start < kShadowEnd);
  }
  return any ? total : -1;
}

// For the daemons started while it lives: the address sanitizer keeps freed
// blocks resident for a while to catch late uses; a daemon whose resident
// memory is measured frees its at once, as it would run.
struct NoQuarantine {
#if defined(__SANITIZE_ADDRESS__)
  NoQuarantine() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    previous = asan != nullptr ? asan : "";
    ::setenv("ASAN_OPTIONS", (previous + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  }
  ~NoQuarantine() { ::setenv("ASAN_OPTIONS", previous.c_str(), 1); }
  NoQuarantine(const NoQuarantine&) = delete;
  NoQuarantine& operator=(const NoQuarantine&) = delete;
  std::string previous;
#else
  NoQuarantine() {}
#endif
};

// The descriptors another process holds open.
inline size_t descriptors_of(pid_t pid) {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

}  // namespace zel::testing
