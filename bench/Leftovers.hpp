#pragma once
// What a bench leaves behind when it fails or is stopped: its child processes
// and its temporary folders. The tests' own mechanism serves here too: a
// child forked by a bench calls zel::testing::end_with_starter first, and a
// folder is handed to a zel::testing::OrphanReaper, whose watcher removes it
// when the bench ends however it ends (a signal or SIGKILL included). The
// guards below end them on the bench's ordinary roads out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "../testing/OrphanReaper.hpp"

namespace bench_leftovers {

// A private folder in the temporary folder for the bench's files (and a
// daemon's), removed at the end, however the bench ends. (The tests' TempDir
// comes with a second copy of the foundation library.)
struct BenchDir {
  explicit BenchDir(const std::string& prefix) {
    std::string name = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path = name;
    reaper_.arm(0, path.string());
  }
  ~BenchDir() {
    // Removed before the watcher lets go: a kill between the two leaves nothing.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
    reaper_.disarm();
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
  std::filesystem::path path;

 private:
  // Removes the folder when the bench ends without its destructors.
  zel::testing::OrphanReaper reaper_;
};

// A folder removed by its reaper when the bench ends without removing it;
// what made it removes it at the end.
class Dir {
 public:
  explicit Dir(std::filesystem::path path) : path_(std::move(path)), reaper_(0, path_.string()) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

 private:
  std::filesystem::path path_;
  zel::testing::OrphanReaper reaper_;
};

// SIGTERM, then SIGKILL when it is still there after two seconds; reaped.
inline void end_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (::waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// A child process ended (and reaped) when this goes, whatever the road out
// that runs destructors; the child's end_with_starter covers the others.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    end_child(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

}  // namespace bench_leftovers
