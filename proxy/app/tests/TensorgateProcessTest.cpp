// The daemon as its users meet it: started from its command line with a
// configuration file, in a private directory with its own pid file and socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kTimeout = std::chrono::seconds(30);
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr const char* kAlreadyRunning = "fatal: check tensorgate daemon already running? if not, remove ";

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(kPoll);
  }
  return condition();
}

// The exit status of a child (or of an orphan this process reaps), or none on time-out.
std::optional<int> wait_status(pid_t pid) {
  std::optional<int> status;
  eventually([&] {
    int raw = 0;
    const pid_t reaped = ::waitpid(pid, &raw, WNOHANG);
    if (reaped != pid) return false;
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  });
  return status;
}

bool still_running(pid_t pid) {
  int raw = 0;
  return ::waitpid(pid, &raw, WNOHANG) == 0;
}

class TensorgateTest : public ::testing::Test {
 protected:
  fs::path pid_file() const { return dir_ / "ztproxy.pid"; }
  fs::path socket() const { return dir_ / "ztproxy.sock"; }
  fs::path output(int n) const { return dir_ / ("out" + std::to_string(n) + ".txt"); }

  // A configuration whose proxy section listens on the private socket.
  fs::path write_config(const std::string& proxy_keys, const std::string& name = "config.yaml") const {
    const fs::path path = dir_ / name;
    std::ofstream(path) << "logger:\n  sink_type: console\n  default_log_level: DEBUG\n"
                        << "proxy:\n  interface_socket_file: [" << socket().string() << "]\n"
                        << proxy_keys;
    return path;
  }

  // Starts the daemon with the given arguments; its output goes to output(n).
  pid_t start(const std::vector<std::string>& arguments, int n = 0) {
    const fs::path out = output(n);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(120);
      ::setenv("TENSORGATE_PID_FILE", pid_file().c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(TENSORGATE_BINARY));
      for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(TENSORGATE_BINARY, argv.data());
      ::_exit(121);
    }
    return pid;
  }

  bool log_has(int n, const std::string& text) const { return read_file(output(n)).find(text) != std::string::npos; }

  // Running, with its handlers installed: the pid file names it.
  bool wait_ready(pid_t pid) {
    return eventually([&] { return read_file(pid_file()) == std::to_string(pid) + "\n"; });
  }

  void stop(pid_t pid) {
    ::kill(pid, SIGINT);
    EXPECT_EQ(wait_status(pid), 0);
  }

  zel::testing::TempDir dir_;
};

TEST_F(TensorgateTest, WithoutDeviceItEndsWith253AndRemovesItsPidFile) {
  const pid_t pid = start({"-c", write_config("").string()});
  EXPECT_EQ(wait_status(pid), 253);
  EXPECT_THAT(read_file(output(0)), HasSubstr("Exiting Proxy as no devices enumerated."));
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(TensorgateTest, SigintEndsItWithStatus0AndRemovesThePidFile) {
  const fs::path other = dir_ / "other.sock";
  const pid_t pid = start({"-s", other.string(), "--config", write_config("  exit_on_no_device: false\n").string()});
  ASSERT_TRUE(wait_ready(pid));
  EXPECT_TRUE(eventually([&] { return log_has(0, "Running Proxy with no devices enumerated"); }));
  // "-s" is accepted and changes nothing: the configured interface is the one served.
  EXPECT_TRUE(eventually([&] { return fs::exists(socket()); }));
  EXPECT_FALSE(fs::exists(other));

  ::kill(pid, SIGINT);
  EXPECT_EQ(wait_status(pid), 0);
  EXPECT_FALSE(fs::exists(pid_file()));
  const std::string log = read_file(output(0));
  EXPECT_THAT(log, HasSubstr("proxy pid file deleted successfully"));
  EXPECT_THAT(log, HasSubstr("No device found"));  // the device manager's exit ran
}

TEST_F(TensorgateTest, SigpipeIsLoggedAndIgnored) {
  const pid_t pid = start({"-c", write_config("  exit_on_no_device: false\n").string()});
  ASSERT_TRUE(wait_ready(pid));
  ::kill(pid, SIGPIPE);
  EXPECT_TRUE(eventually([&] { return log_has(0, "Received SIGPIPE, ignoring and continuing"); }));
  EXPECT_TRUE(still_running(pid));
  stop(pid);
}

TEST_F(TensorgateTest, SecondInstanceIsRefusedWhileTheFirstRuns) {
  const pid_t first = start({"-c", write_config("  exit_on_no_device: false\n").string()});
  ASSERT_TRUE(wait_ready(first));

  const pid_t second = start({"-c", write_config("  exit_on_no_device: false\n", "second.yaml").string()}, 1);
  EXPECT_EQ(wait_status(second), 1);
  const std::string refused = read_file(output(1));
  EXPECT_THAT(refused, HasSubstr(kAlreadyRunning));
  EXPECT_THAT(refused, HasSubstr(pid_file().string()));
  // The refused start leaves the running daemon and its pid file alone.
  EXPECT_TRUE(still_running(first));
  EXPECT_EQ(read_file(pid_file()), std::to_string(first) + "\n");
  stop(first);
}

TEST_F(TensorgateTest, StalePidFileDoesNotBlockAStart) {
  // Left behind by a daemon that crashed: the file exists, nobody holds its lock.
  std::ofstream(pid_file()) << "4242\n";
  const pid_t pid = start({"-c", write_config("  exit_on_no_device: false\n").string()});
  ASSERT_TRUE(wait_ready(pid));
  EXPECT_THAT(read_file(output(0)), Not(HasSubstr(kAlreadyRunning)));
  stop(pid);
  EXPECT_FALSE(fs::exists(pid_file()));
}

TEST_F(TensorgateTest, DaemonModeReturns0InTheParentAndLeavesASessionLeaderRunning) {
  // The daemon outlives its parent; as subreaper this process can still reap it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t parent = start({"-c", write_config("  daemon: true\n  exit_on_no_device: false\n").string()});
  ASSERT_EQ(wait_status(parent), 0);

  // The pid file names the daemon as soon as the parent has let go.
  const std::string text = read_file(pid_file());
  ASSERT_FALSE(text.empty());
  const pid_t daemon = static_cast<pid_t>(std::stol(text));
  EXPECT_NE(daemon, parent);
  EXPECT_EQ(::getsid(daemon), daemon);
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE(fd);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fs::path("/proc") / std::to_string(daemon) / "fd" / std::to_string(fd), ec),
              "/dev/null");
  }
  EXPECT_TRUE(still_running(daemon));

  ::kill(daemon, SIGINT);
  EXPECT_EQ(wait_status(daemon), 0);
  EXPECT_FALSE(fs::exists(pid_file()));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(TensorgateTest, StartUpFailuresEndWithStatus1AndSayWhy) {
  struct Case {
    std::string name;
    std::string config;  // written as the whole file
    bool with_config_option;
    std::string message;
  };
  const std::string socket_line = "  interface_socket_file: [" + socket().string() + "]\n";
  const std::vector<Case> cases = {
      {"no proxy section", "logger:\n  sink_type: console\n", true, "the file has no proxy section"},
      {"no interface", "proxy:\n  exit_on_no_device: false\n", true, "no interface configs found in config file"},
      {"loopback transporter", "proxy:\n" + socket_line + "  transporter_type: UV_LOOPBACK_TRANSPORTER\n", true,
       "transporter type UV_LOOPBACK_TRANSPORTER is not supported"},
      {"section that does not parse", "proxy: [unclosed\n", true, "fatal:"},
      {"no configuration option", "", false, "failed to parse commandline args"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = dir_ / ("case" + std::to_string(n) + ".yaml");
    std::ofstream(config) << c.config;
    const pid_t pid = start(c.with_config_option ? std::vector<std::string>{"-c", config.string()}
                                                 : std::vector<std::string>{},
                            n);
    EXPECT_EQ(wait_status(pid), 1);
    EXPECT_THAT(read_file(output(n)), HasSubstr(c.message));
    ++n;
  }
}

}  // namespace
