#pragma once
// Runs the framework's test tool as a subprocess with its own working
// directory, argv[0] and environment, and collects its output and status.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.hpp"

extern char** environ;

namespace probe {

inline std::string probe_path() { return FRAMEWORK_PROBE; }

struct Result {
  bool exited = false;  // false when a signal ended it
  int status = -1;
  std::string out;
  std::string err;

  bool has_out(const std::string& text) const { return out.find(text) != std::string::npos; }
  bool has_err(const std::string& text) const { return err.find(text) != std::string::npos; }
};

struct Launch {
  std::vector<std::string> args;
  std::filesystem::path cwd;       // a fresh temporary directory when empty
  std::string exe = probe_path();  // the file executed
  std::string argv0;               // exe when empty
  std::vector<std::string> env;    // NAME=value additions
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline Result run(const Launch& launch) {
  zel::testing::TempDir io;
  zel::testing::TempDir scratch;  // keeps the seed file out of the source tree
  const std::string cwd = launch.cwd.empty() ? scratch.path().string() : launch.cwd.string();
  const std::string out_path = (io / "out").string();
  const std::string err_path = (io / "err").string();

  // Everything the child needs is built before the fork.
  std::vector<std::string> words{launch.argv0.empty() ? launch.exe : launch.argv0};
  words.insert(words.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e) env_words.emplace_back(*e);
  env_words.insert(env_words.end(), launch.env.begin(), launch.env.end());
  std::vector<char*> envp;
  for (auto& e : env_words) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(120);
    dup2(out, 1);
    dup2(err, 2);
    execve(launch.exe.c_str(), argv.data(), envp.data());
    _exit(121);
  }
  Result result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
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
