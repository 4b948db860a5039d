#pragma once
// What a bench leaves behind when it fails or is stopped: its child processes
// and its temporary folders. Each is registered while it lives; a failure
// unwinds through the guards below, and SIGINT or SIGTERM (once
// stop_on_signals() ran) ends every registered child and removes every
// registered folder before the process ends with the signal's status.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace bench_leftovers {

class Leftovers {
 public:
  static Leftovers& get() {
    static Leftovers* one = new Leftovers;  // never destroyed: the signal thread may use it to the end
    return *one;
  }

  void add_child(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.insert(pid);
  }
  void drop_child(pid_t pid) {
    std::lock_guard<std::mutex> lock(mutex_);
    children_.erase(pid);
  }
  void add_dir(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.insert(dir);
  }
  void drop_dir(const std::filesystem::path& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    dirs_.erase(dir);
  }

  // From here on SIGINT and SIGTERM clean up and end the process. A child
  // forked without exec that gets one of them acts on it as by default.
  void stop_on_signals() {
    owner_ = ::getpid();
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    std::thread([this] {
      unsigned char sig = 0;
      while (::read(pipe_[0], &sig, 1) != 1) {
      }
      clean();
      ::_exit(128 + sig);
    }).detach();
    struct sigaction action {};
    action.sa_handler = &Leftovers::on_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
  }

  // Removes every registered folder and ends every registered child
  // (SIGTERM, SIGKILL after a while): the folders first, so that a child slow
  // to end does not keep them when the process is killed while it waits.
  void clean() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& dir : dirs_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    }
    dirs_.clear();
    for (pid_t pid : children_) end_child(pid);
    children_.clear();
  }

  // SIGTERM, then SIGKILL when it is still there after two seconds; reaped.
  static void end_child(pid_t pid) {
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

 private:
  static void on_signal(int sig) {
    Leftovers& self = get();
    if (::getpid() != self.owner_) {
      ::signal(sig, SIG_DFL);
      ::raise(sig);
      return;
    }
    const unsigned char byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = ::write(self.pipe_[1], &byte, 1);
  }

  std::mutex mutex_;
  std::set<pid_t> children_;
  std::set<std::filesystem::path> dirs_;
  pid_t owner_ = -1;
  int pipe_[2] = {-1, -1};
};

// In a forked child, first thing: `sig` comes to it when the bench's forking
// thread ends, however it ends (SIGKILL included); and when the bench
// (`parent`, its pid taken before the fork) is already gone, it ends here.
inline void end_with_parent(pid_t parent, int sig = SIGKILL) {
  if (::prctl(PR_SET_PDEATHSIG, sig) != 0 || ::getppid() != parent) ::_exit(0);
}

// A folder removed by a signal's clean-up while this lives; what made it
// removes it at the end.
class Dir {
 public:
  explicit Dir(std::filesystem::path path) : path_(std::move(path)) { Leftovers::get().add_dir(path_); }
  ~Dir() { Leftovers::get().drop_dir(path_); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

 private:
  std::filesystem::path path_;
};

// A child process ended (and reaped) when this goes, whatever the road out.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) { Leftovers::get().add_child(pid_); }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    Leftovers::get().drop_child(pid_);
    Leftovers::end_child(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// A child that something else ends and reaps (a daemon's own stop): only
// ended here when a signal stops the bench while it runs.
class Watched {
 public:
  explicit Watched(pid_t pid) : pid_(pid) { Leftovers::get().add_child(pid_); }
  ~Watched() { Leftovers::get().drop_child(pid_); }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

 private:
  pid_t pid_;
};

}  // namespace bench_leftovers
