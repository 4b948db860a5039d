#pragma once
// Helpers of the benches that start tensorgate_emulated and time the client
// library against a raw echo of the same bytes.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "zelclient.h"

namespace emulated_daemon_bench {

inline double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

inline void check(zt_status_code status, const char* what) {
  if (status != ZT_SUCCESS) throw std::runtime_error(std::string(what) + " failed: status " + std::to_string(status));
}

// The daemon binary: the first argument, TENSORGATE_EMULATED_BINARY, or the
// build tree's own.
inline std::filesystem::path find_daemon(int argc, char** argv) {
  if (argc > 1) return std::filesystem::absolute(argv[1]);
  if (const char* env = std::getenv("TENSORGATE_EMULATED_BINARY")) return env;
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "proxy/app/emulated" /
         "tensorgate_emulated";
}

}  // namespace emulated_daemon_bench
