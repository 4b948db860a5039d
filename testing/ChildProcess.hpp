#pragma once
// Runs a program as a child process in a given working directory and
// collects its standard output, standard error and exit status.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TempDir.hpp"

extern char** environ;

namespace zel::testing {

struct ChildResult {
  bool exited = false;  // false when a signal ended it
  int status = -1;
  std::string out;
  std::string err;

  bool has_out(const std::string& text) const { return out.find(text) != std::string::npos; }
  bool has_err(const std::string& text) const { return err.find(text) != std::string::npos; }
};

inline std::string read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `words` is the whole argument vector, argv[0] first; `env` adds NAME=value
// entries; `pid`, when given, holds the child's pid while it runs (for a
// signal from another thread).
inline ChildResult run_child(const std::string& exe, const std::vector<std::string>& words,
                             const std::filesystem::path& cwd, const std::vector<std::string>& env = {},
                             std::atomic<pid_t>* pid_out = nullptr) {
  TempDir io;
  const std::string out_path = (io / "out").string();
  const std::string err_path = (io / "err").string();
  const std::string dir = cwd.string();

  // Everything the child needs is built before the fork.
  std::vector<std::string> arg_words = words;
  std::vector<char*> argv;
  for (auto& w : arg_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_words;
  for (char** e = environ; *e != nullptr; ++e) env_words.emplace_back(*e);
  env_words.insert(env_words.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_words) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!end_with_starter(parent)) _exit(122);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(120);
    dup2(out, 1);
    dup2(err, 2);
    execve(exe.c_str(), argv.data(), envp.data());
    _exit(121);
  }
  if (pid_out != nullptr) pid_out->store(pid);
  // Killed with the test, an emulated utility would leave its chip tree.
  OrphanReaper reaper(pid > 0 ? pid : 0, pid > 0 ? emulated_chip_tree(pid) : std::string());
  ChildResult result;
  int status = 0;
  const bool reaped = pid > 0 && waitpid(pid, &status, 0) == pid;
  reaper.disarm();
  if (pid_out != nullptr) pid_out->store(-1);
  if (reaped) {
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  result.out = read_whole_file(out_path);
  result.err = read_whole_file(err_path);
  return result;
}

}  // namespace zel::testing
