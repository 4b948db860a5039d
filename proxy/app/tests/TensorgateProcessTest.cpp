// The daemon as its users meet it: started from its command line with a
// configuration file, in a private directory with its own pid file and socket.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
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

#include "RawProxyClient.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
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
  pid_t start(const std::vector<std::string>& arguments, int n = 0, const fs::path& pid_path = {}) {
    const fs::path out = output(n);
    const fs::path pid_at = pid_path.empty() ? pid_file() : pid_path;
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (::chdir(dir_.path().c_str()) != 0) ::_exit(120);
      ::setenv("TENSORGATE_PID_FILE", pid_at.c_str(), 1);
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

TEST_F(TensorgateTest, FaultInjectionIsAnnouncedAtStartUp) {
  const char* const kWarning = "err_inj_en is on: inference requests of root and of the daemon's user";
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    const int n = on ? 1 : 0;
    const std::string keys = std::string("  exit_on_no_device: false\n  err_inj_en: ") + (on ? "true" : "false") + "\n";
    const pid_t pid = start({"-c", write_config(keys, "faults" + std::to_string(n) + ".yaml").string()}, n);
    ASSERT_TRUE(wait_ready(pid));
    ASSERT_TRUE(eventually([&] { return log_has(n, "Running proxy [ "); }));
    stop(pid);
    EXPECT_EQ(log_has(n, kWarning), on);
  }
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
      // It would answer every CNN model load with a failure.
      {"shared buffer pool", "proxy:\n" + socket_line + "  tensor_manager: {allocation_strategy: COMMON_BUFFER_POOL}\n",
       true, "tensor_manager allocation_strategy COMMON_BUFFER_POOL cannot load CNN models"},
      {"no configuration option", "", false, "failed to parse commandline args"},
      {"an unknown level word", "logger:\n  sink_type: console\n  default_log_level: LOUD\nproxy:\n" + socket_line, true,
       "logger default_log_level: \"LOUD\" is not a level word (ERROR, WARNING, INFO, DEBUG, TRACE)"},
      {"an unknown level word of one logger",
       "logger:\n  sink_type: console\n  DeviceManager: debug\nproxy:\n" + socket_line, true,
       "logger DeviceManager: \"debug\" is not a level word (ERROR, WARNING, INFO, DEBUG, TRACE)"},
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
    // Refused before the pid file was taken.
    EXPECT_FALSE(fs::exists(pid_file()));
    ++n;
  }
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each start-up failure names its path and cause in one line, and the
// daemon ends with status 1.
TEST_F(TensorgateTest, StartUpFailuresNameTheirPathAndCause) {
  const fs::path folder = dir_ / "a-folder.yaml";
  fs::create_directory(folder);
  const fs::path missing = dir_ / "no-such-folder" / "proxy.sock";
  const fs::path config = dir_ / "missing-folder.yaml";
  std::ofstream(config) << "logger:\n  sink_type: console\nproxy:\n  interface_socket_file: [" << missing.string()
                        << "]\n  exit_on_no_device: false\n";
  const fs::path absent = dir_ / "absent.yaml";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {folder, "invalid configuration file " + folder.string() + " : it is a folder, not a file"},
      {absent, "invalid configuration file " + absent.string() + " : the file does not exist"},
      {config, "cannot bind the socket " + missing.string() + " : the folder " + missing.parent_path().string() +
                   " does not exist"},
  };
  int n = 20;
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(message);
    const pid_t pid = start({"-c", path.string()}, n);
    EXPECT_EQ(wait_status(pid), 1);
    const std::string log = read_file(output(n));
    EXPECT_THAT(log, HasSubstr(message));
    EXPECT_THAT(log, Not(HasSubstr("underflow")));
    EXPECT_THAT(log, Not(HasSubstr("permission denied")));
    ++n;
    // Nothing left: the pid file of a start that failed after taking it is removed too.
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_FALSE(fs::exists(missing.parent_path()));
  }
}

// A user who may not write the default pid file is told why and what to set.
TEST_F(TensorgateTest, AnUnwritablePidFileSaysWhyAndNamesTheVariable) {
  const fs::path config = write_config("  exit_on_no_device: false\n");
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  const fs::path out = output(30);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    if (::chdir("/") != 0) ::_exit(120);
    // Root may write anywhere: the start runs as nobody then.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(122);
    ::unsetenv("TENSORGATE_PID_FILE");
    ::execl(TENSORGATE_BINARY, TENSORGATE_BINARY, "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  const auto status = wait_status(pid);
  if (status == 122) GTEST_SKIP() << "cannot change to the user nobody";
  if (::access("/var/run", W_OK) == 0 && ::geteuid() != 0) GTEST_SKIP() << "this user may write /var/run";
  EXPECT_EQ(status, 1) << read_file(out);
  EXPECT_THAT(read_file(out), HasSubstr("/var/run/ztproxy.pid\" : Permission denied (TENSORGATE_PID_FILE names "
                                        "another pid file)"));
}

// A pid file on a file system with no room left (a full tmpfs, mounted in a
// mount namespace of the start's own) is refused as one that cannot be
// opened, in the foreground and as a daemon: status 1, a line naming the file
// and the cause, and no pid file left behind.
TEST_F(TensorgateTest, APidFileThatCannotBeWrittenEndsTheStartWithStatus1AndLeavesNothing) {
  const fs::path full = dir_ / "full";
  fs::create_directory(full);
  const fs::path pid_at = full / "ztproxy.pid";
  const fs::path filler = full / "filler";
  const std::pair<const char*, std::string> cases[] = {
      {"in the foreground", "  exit_on_no_device: false\n"},
      {"as a daemon", "  daemon: true\n  exit_on_no_device: false\n"},
  };
  int n = 40;
  for (const auto& [name, keys] : cases) {
    SCOPED_TRACE(name);
    const fs::path config = write_config(keys, "full" + std::to_string(n) + ".yaml");
    const fs::path out = output(n);
    const fs::path seen = dir_ / ("seen" + std::to_string(n) + ".txt");
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only this process and the daemon see the mount, and it ends with them.
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("tmpfs", full.c_str(), "tmpfs", 0, "size=4k") != 0)
        ::_exit(123);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      const int fill = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      static char block[4096];
      while (fill >= 0 && ::write(fill, block, sizeof block) > 0) {
      }
      if (fill >= 0) ::close(fill);
      const pid_t started = ::fork();
      if (started == 0) {
        ::setpgid(0, 0);
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        if (::chdir(dir_.path().c_str()) != 0) ::_exit(120);
        ::setenv("TENSORGATE_PID_FILE", pid_at.c_str(), 1);
        ::execl(TENSORGATE_BINARY, TENSORGATE_BINARY, "-c", config.c_str(), static_cast<char*>(nullptr));
        ::_exit(121);
      }
      // A start that serves on regardless is ended after a while (125).
      int raw = 0;
      bool ended = false;
      for (int i = 0; i < 500 && !ended; ++i) {
        ended = ::waitpid(started, &raw, WNOHANG) == started;
        if (!ended) ::usleep(20000);
      }
      // What the full file system holds afterwards, seen from inside.
      const int report = ::open(seen.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const bool left = ::access(pid_at.c_str(), F_OK) == 0;
      if (report >= 0 && ::write(report, left ? "left" : "gone", 4) != 4) ::_exit(124);
      // Nothing stays running: the start, and a daemon it left (this
      // process is its subreaper).
      if (!ended) ::kill(-started, SIGKILL);
      char children[256] = {};
      const std::string list = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
      const int listed = ::open(list.c_str(), O_RDONLY);
      if (listed >= 0 && ::read(listed, children, sizeof children - 1) > 0) {
        for (char* at = children; *at != '\0';) {
          char* end = nullptr;
          const long child = std::strtol(at, &end, 10);
          if (end == at) break;
          if (child > 0) ::kill(static_cast<pid_t>(child), SIGKILL);
          at = end;
        }
      }
      if (!ended) {
        ::waitpid(started, &raw, 0);
        ::_exit(125);
      }
      ::_exit(WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw));
    }
    const auto status = wait_status(pid);
    if (status == 123) GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace of its own (this needs root)";
    const std::string log = read_file(out);
    EXPECT_EQ(status, 1) << log;
    EXPECT_THAT(log, HasSubstr("fatal: cannot write the pid into " + pid_at.string() + " : No space left on device"));
    EXPECT_EQ(read_file(seen), "gone");
    EXPECT_FALSE(fs::exists(socket()));
    ++n;
  }
}

// A word no option takes is refused naming it, before anything else is
// said of the command line; the unlisted socket path is accepted, and said
// to be unused.
TEST_F(TensorgateTest, UnknownArgumentsAreRefusedNamingThem) {
  const std::string config = write_config("  exit_on_no_device: false\n").string();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--bogus"}, "unknown arguments: --bogus (see --help)"},
      {{"-c", config, "--confg", "other.yaml"}, "unknown arguments: --confg other.yaml (see --help)"},
      {{"-c", config, "--chips", "1"}, "unknown arguments: --chips 1 (see --help)"},  // the emulated build's
  };
  int n = 10;
  for (const auto& [arguments, message] : cases) {
    SCOPED_TRACE(message);
    const pid_t pid = start(arguments, n);
    EXPECT_EQ(wait_status(pid), 1);
    EXPECT_FALSE(fs::exists(pid_file()));
    EXPECT_THAT(read_file(output(n)), HasSubstr("failed to parse commandline args : " + message));
    EXPECT_THAT(read_file(output(n)), Not(HasSubstr("is required")));
    ++n;
  }
  const pid_t pid = start({"-c", config, "-s", (dir_ / "elsewhere.sock").string()}, n);
  ASSERT_TRUE(wait_ready(pid));
  ASSERT_TRUE(eventually([&] { return log_has(n, "listening on " + socket().string()); }));
  EXPECT_TRUE(log_has(n, "-s/--socket-path is not used: the daemon listens on the interface_socket_file paths of " +
                             config));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere.sock"));
  stop(pid);
  // Listed only where it works.
  const pid_t help = start({"--help"}, n + 1);
  EXPECT_EQ(wait_status(help), 0);
  EXPECT_THAT(read_file(output(n + 1)), HasSubstr("--config"));
  EXPECT_THAT(read_file(output(n + 1)), Not(HasSubstr("socket-path")));
}

// Keys and sections of other versions are named once each with their file,
// and the daemon starts on the rest.
TEST_F(TensorgateTest, UnknownKeysAreNamedOnceAndTheDaemonStarts) {
  const fs::path config = dir_ / "typos.yaml";
  std::ofstream(config) << "logger:\n  sink_type: console\n  default_log_level: DEBUG\n"
                        << "loger: {sink_type: file}\n"
                        << "proxy:\n  interface_socket_file: [" << socket().string() << "]\n"
                        << "  exit_on_no_device: false\n  exit_on_no_devise: true\n"
                        << "  fw_live_logging: {live_logging: false, proc_lst: [mcp0]}\n";
  const pid_t pid = start({"-c", config.string()});
  ASSERT_TRUE(wait_ready(pid));
  ASSERT_TRUE(eventually([&] { return log_has(0, "listening on " + socket().string()); }));
  const std::string log = read_file(output(0));
  for (const std::string& line :
       {"unknown section \"loger\" in " + config.string() + " ignored",
        "unknown key \"proxy.exit_on_no_devise\" in " + config.string() + " ignored",
        "unknown key \"proxy.fw_live_logging.proc_lst\" in " + config.string() + " ignored"}) {
    EXPECT_EQ(count_of(log, line), 1u) << line << "\n" << log;
  }
  EXPECT_EQ(count_of(log, "unknown "), 3u) << log;
  stop(pid);
}

TEST_F(TensorgateTest, SigtermAndSighupShutDownAsSigintDoesEvenUnderLoad) {
  for (int signal_number : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal_number);
    const pid_t pid = start({"-c", write_config("  exit_on_no_device: false\n").string()}, signal_number);
    ASSERT_TRUE(wait_ready(pid));
    // The socket file appears at bind, a moment before the daemon listens:
    // ready is when a connection is accepted.
    ASSERT_TRUE(eventually([&] { return tgtest::RawClient::connect_unix(socket().string()).connected(); }));
    // Clients keep asking while the signal arrives.
    std::atomic<bool> stop_load{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> load;
    for (int t = 0; t < 3; ++t) {
      load.emplace_back([&] {
        tgtest::RawClient c = tgtest::RawClient::connect_unix(socket().string());
        for (uint64_t id = 1; c.connected() && !stop_load.load(); ++id) {
          if (!c.send_request(tgtest::make_request(id, PROXY_REQ_VERSION_GET)) || !c.read_response(5s)) break;
          ++answered;
        }
      });
    }
    ASSERT_TRUE(eventually([&] { return answered.load() > 30; }));
    ::kill(pid, signal_number);
    EXPECT_EQ(wait_status(pid), 0);
    stop_load = true;
    for (auto& t : load) t.join();
    EXPECT_FALSE(fs::exists(pid_file()));
    const std::string log = read_file(output(signal_number));
    EXPECT_THAT(log, HasSubstr("proxy pid file deleted successfully"));
    EXPECT_THAT(log, HasSubstr("No device found"));  // the device manager's exit ran
  }
}

TEST_F(TensorgateTest, ASecondDaemonDoesNotTakeALiveSocket) {
  const pid_t first = start({"-c", write_config("  exit_on_no_device: false\n").string()});
  ASSERT_TRUE(wait_ready(first));
  // Accepting only once its devices were looked for.
  ASSERT_TRUE(eventually([&] { return log_has(0, "listening on " + socket().string()); }));
  const fs::path other_pid = dir_ / "other.pid";
  const pid_t second =
      start({"-c", write_config("  exit_on_no_device: false\n", "second.yaml").string()}, 1, other_pid);
  EXPECT_EQ(wait_status(second), 1);
  EXPECT_THAT(read_file(output(1)), HasSubstr("a running daemon accepts connections on " + socket().string()));
  EXPECT_FALSE(fs::exists(other_pid));
  // The first still serves on its socket.
  tgtest::RawClient c = tgtest::RawClient::connect_unix(socket().string());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.send_request(tgtest::make_request(1, PROXY_REQ_VERSION_GET)));
  EXPECT_TRUE(c.read_response());
  stop(first);
  // A clean stop takes its socket away.
  EXPECT_FALSE(fs::exists(socket()));

  // A socket that nobody accepts on any more is taken over.
  {
    const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(stale);
  }
  ASSERT_TRUE(fs::exists(socket()));
  const pid_t third = start({"-c", write_config("  exit_on_no_device: false\n").string()}, 2);
  ASSERT_TRUE(wait_ready(third));
  EXPECT_TRUE(eventually([&] { return log_has(2, "listening on " + socket().string()); }));
  stop(third);
}

// The socket file goes with a clean stop only while it is still the one the
// daemon bound: another one put at the path since is left alone.
TEST_F(TensorgateTest, AStopRemovesOnlyItsOwnSocket) {
  const pid_t first = start({"-c", write_config("  exit_on_no_device: false\n").string()});
  ASSERT_TRUE(wait_ready(first));
  ASSERT_TRUE(eventually([&] { return log_has(0, "listening on " + socket().string()); }));
  ASSERT_TRUE(fs::remove(socket()));
  const int other = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  struct stat before {};
  ASSERT_EQ(::stat(socket().c_str(), &before), 0);
  stop(first);
  struct stat after {};
  ASSERT_EQ(::stat(socket().c_str(), &after), 0) << "another's socket was removed";
  EXPECT_EQ(after.st_ino, before.st_ino);
  ::close(other);
}

TEST_F(TensorgateTest, FileModesDoNotDependOnTheMode) {
  // In the foreground, with the default socket mode and with a configured one.
  struct Case {
    const char* keys;
    mode_t socket_mode;
  };
  int n = 0;
  for (const Case& c : {Case{"", 0666}, Case{"  interface_socket_mode: \"0660\"\n", 0660}}) {
    SCOPED_TRACE(c.keys);
    const pid_t pid = start({"-c", write_config(std::string("  exit_on_no_device: false\n") + c.keys).string()}, n);
    ASSERT_TRUE(wait_ready(pid));
    ASSERT_TRUE(eventually([&] { return log_has(n, "listening on " + socket().string()); }));
    EXPECT_EQ(mode_of(socket()), c.socket_mode);
    stop(pid);
    ++n;
  }

  // Logging to a file, started with a umask that masks nothing: in the
  // foreground and detached, the same socket mode and a log file that only
  // its owner writes.
  const fs::path log_file = dir_ / "daemon.log";
  auto file_config = [&](bool detached) {
    const fs::path config = dir_ / (detached ? "daemon.yaml" : "foreground.yaml");
    std::ofstream(config) << "logger:\n  sink_type: file\n  file_sink_path: " << log_file.string()
                          << "\n  default_log_level: DEBUG\nproxy:\n  interface_socket_file: [" << socket().string()
                          << "]\n  daemon: " << (detached ? "true" : "false") << "\n  exit_on_no_device: false\n";
    return config;
  };
  auto listening = [&] {
    return eventually(
        [&] { return read_file(log_file).find("listening on " + socket().string()) != std::string::npos; });
  };
  const mode_t inherited = ::umask(0);
  const pid_t foreground = start({"-c", file_config(false).string()}, n++);
  ASSERT_TRUE(wait_ready(foreground));
  ASSERT_TRUE(listening());
  EXPECT_EQ(mode_of(socket()), 0666u);
  EXPECT_EQ(mode_of(log_file), 0644u);
  stop(foreground);
  fs::remove(log_file);

  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const pid_t parent = start({"-c", file_config(true).string()}, n);
  ::umask(inherited);
  ASSERT_EQ(wait_status(parent), 0);
  const pid_t daemon = static_cast<pid_t>(std::stol(read_file(pid_file())));
  ASSERT_TRUE(listening());
  EXPECT_EQ(mode_of(socket()), 0666u);
  EXPECT_EQ(mode_of(log_file), 0644u);
  // The main thread's lines carry the daemon's own thread id, not its exited parent's.
  const std::string log = read_file(log_file);
  EXPECT_THAT(log, HasSubstr("[telvix_main_" + std::to_string(daemon) + "]"));
  EXPECT_THAT(log, Not(HasSubstr("[telvix_main_" + std::to_string(parent) + "]")));
  ::kill(daemon, SIGTERM);
  EXPECT_EQ(wait_status(daemon), 0);
  EXPECT_FALSE(fs::exists(pid_file()));
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

#ifdef TENSORGATE_SESSION_PROBE
// The main job's daemon on its sample configuration (on a private socket):
// a client library session opens, reads both version lists and closes.
TEST_F(TensorgateTest, AClientLibrarySessionOpensOnTheSampleConfiguration) {
  std::string sample = read_file(TENSORGATE_SAMPLE_CONFIG);
  const std::string fixed_path = "/tmp/tensorgate.sock";
  ASSERT_NE(sample.find(fixed_path), std::string::npos);
  while (sample.find(fixed_path) != std::string::npos)
    sample.replace(sample.find(fixed_path), fixed_path.size(), socket().string());
  const fs::path config = dir_ / "sample.yaml";
  std::ofstream(config) << sample;
  const pid_t pid = start({"-c", config.string()});
  ASSERT_TRUE(wait_ready(pid));
  ASSERT_TRUE(eventually([&] { return log_has(0, "listening on " + socket().string()); }));
  // Every key of the sample is one the daemon knows.
  EXPECT_THAT(read_file(output(0)), Not(HasSubstr("unknown ")));

  const fs::path out = dir_ / "probe.txt";
  const pid_t probe = ::fork();
  if (probe == 0) {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::execl(TENSORGATE_SESSION_PROBE, TENSORGATE_SESSION_PROBE, socket().c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  EXPECT_EQ(wait_status(probe), 0) << read_file(out);
  const std::string printed = read_file(out);
  EXPECT_THAT(printed, HasSubstr("session on " + socket().string() + ": open"));
  EXPECT_THAT(printed, HasSubstr("supported versions: 31"));
  EXPECT_THAT(printed, HasSubstr("current versions: 3"));
  EXPECT_THAT(printed, HasSubstr("session closed: status 0"));
  stop(pid);
}
#endif

}  // namespace

// A service manager's soft descriptor limit is far below what the client limits
// allow; the daemon lifts its soft limit to the hard one.
TEST_F(TensorgateTest, ItRaisesItsSoftDescriptorLimitToTheHardOne) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 256) GTEST_SKIP() << "hard descriptor limit too low to lower the soft one";
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const pid_t pid = start({"-c", write_config("  exit_on_no_device: false\n").string()});
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(wait_ready(pid));

  struct rlimit seen {};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &seen), 0);
  EXPECT_EQ(seen.rlim_cur, saved.rlim_max);
  stop(pid);
}
