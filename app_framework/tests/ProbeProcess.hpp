#pragma once
// Runs the framework's test tool as a subprocess with its own working
// directory, argv[0] and environment, and collects its output and status.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.hpp"
#include "TempDir.hpp"

namespace probe {

inline std::string probe_path() { return FRAMEWORK_PROBE; }

using Result = zel::testing::ChildResult;

struct Launch {
  std::vector<std::string> args;
  std::filesystem::path cwd;       // a fresh temporary directory when empty
  std::string exe = probe_path();  // the file executed
  std::string argv0;               // exe when empty
  std::vector<std::string> env;    // NAME=value additions
};

inline std::string read_file(const std::filesystem::path& path) { return zel::testing::read_whole_file(path); }

inline Result run(const Launch& launch) {
  zel::testing::TempDir scratch;  // keeps the seed file out of the source tree
  std::vector<std::string> words{launch.argv0.empty() ? launch.exe : launch.argv0};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  return zel::testing::run_child(launch.exe, words, launch.cwd.empty() ? scratch.path() : launch.cwd, launch.env);
}

inline Result run(std::vector<std::string> args) {
  Launch launch;
  launch.args = std::move(args);
  return run(launch);
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A private copy of the probe, so that a configuration can lie beside it.
inline std::filesystem::path copy_probe(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  const auto copy = dir / "probe";
  std::filesystem::copy_file(probe_path(), copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  return copy;
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace probe
