// tensorgate_emulated as a user runs it: emulated chips found by the real
// discovery and brought up behind the real PCIe backend, the daemon's exit on
// SIGINT and without devices, and the chips' sysfs tree.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "ScopedTmpdir.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

size_t count_matches(const std::string& text, const std::regex& pattern) {
  return static_cast<size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), pattern),
                                           std::sregex_iterator()));
}

// The tree's folder, as the backend's log line names it (empty when none does).
fs::path tree_of(const std::string& log) {
  std::smatch m;
  if (!std::regex_search(log, m, std::regex(R"(zel2 pci device folder path: (\S+)/devices/)"))) return {};
  return fs::path(m[1].str());
}

// Points the temporary folders of the processes started meanwhile at `dir`.
using zel::testing::ScopedTmpdir;

TEST(EmulatedDaemon, TwoChipsComeUpAndTheirTasksEndOnSigint) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool interrupts;
    size_t pcie;  // functions the PCIe backend set up
    size_t usb;   // chips the USB backend set up
  };
  const std::vector<Case> cases{
      {"PCIe, MSI", {"--chips", "2"}, true, 2, 0},
      {"PCIe, polling", {"--chips", "2"}, false, 2, 0},
      {"PCIe and USB, interrupts", {"--chips", "1", "--usb-chips", "1"}, true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::testing::TempDir dir;
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path(), "DEBUG");
    daemon.extra_args = c.args;
    daemon.extra_proxy_config =
        std::string("  interrupt_based_response_reading: ") + (c.interrupts ? "true" : "false") + "\n";
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(eventually([&] { return daemon.log().find("device created device_id  1") != std::string::npos; }))
        << daemon.log();
    const std::string up = daemon.log();
    // The real discoveries found the chips and the real backends set each up.
    EXPECT_EQ(count_matches(up, std::regex(R"(zel2 pci device folder path: \S+/0000:0[12]:00\.0/)")), c.pcie) << up;
    EXPECT_EQ(count_matches(up, std::regex(R"(launched usb interrupt thread)")), c.usb) << up;
    EXPECT_THAT(up, HasSubstr("device created device_id  0"));
    EXPECT_THAT(up, Not(HasSubstr("Running Proxy with no devices enumerated")));

    EXPECT_EQ(daemon.stop(), 0) << daemon.log();
    const std::string down = daemon.log();
    EXPECT_THAT(down, HasSubstr("Removed all devices"));
    EXPECT_THAT(down, Not(HasSubstr("task did not end in time")));
  }
}

// A test process killed while its daemon runs (no destructor of its runs)
// takes the daemon with it.
TEST(EmulatedDaemon, AKilledTestLeavesNoDaemonRunning) {
  zel::testing::TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t parent = ::getpid();
  const pid_t test = ::fork();
  ASSERT_GE(test, 0);
  if (test == 0) {
    if (!zel::testing::end_with_starter(parent)) ::_exit(1);
    ::close(fds[0]);
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon.extra_args = {"--chips", "1"};
    const pid_t started = daemon.start() ? daemon.pid() : -1;
    if (::write(fds[1], &started, sizeof started) != sizeof started) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t daemon = -1;
  ASSERT_EQ(::read(fds[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
  ::close(fds[0]);
  ::kill(test, SIGKILL);
  ::waitpid(test, nullptr, 0);
  ASSERT_GT(daemon, 0);
  // Gone, or a zombie of whoever inherited it: not running.
  const auto running = [daemon] {
    std::ifstream stat("/proc/" + std::to_string(daemon) + "/stat");
    std::string pid, name, state;
    return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
  };
  EXPECT_TRUE(eventually([&] { return !running(); })) << "daemon " << daemon << " still runs";
}

TEST(EmulatedDaemon, UnknownArgumentsAreRefusedNamingThem) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--chip", "1"},
                                               std::vector<std::string>{"--bogus"}}) {
    SCOPED_TRACE(args[0]);
    zel::testing::TempDir dir;
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon.extra_args = args;
    EXPECT_FALSE(daemon.start());
    EXPECT_EQ(daemon.wait_exit(), 1);
    std::string words;
    for (const auto& a : args) words += (words.empty() ? "" : " ") + a;
    EXPECT_THAT(daemon.log(), HasSubstr("failed to parse commandline args : unknown arguments: " + words));
  }
}

TEST(EmulatedDaemon, NoChipWithExitOnNoDeviceEndsWith253) {
  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
  daemon.extra_args = {"--chips", "0"};
  daemon.exit_on_no_device = true;
  daemon.start();
  EXPECT_EQ(daemon.wait_exit(), 253) << daemon.log();
  EXPECT_THAT(daemon.log(), HasSubstr("Exiting Proxy as no devices enumerated."));
  EXPECT_FALSE(fs::exists(daemon.pid_file()));
}

TEST(EmulatedDaemon, TheSysfsTree) {
  // A chosen folder holds the tree and keeps it; a temporary one goes at exit.
  zel::testing::TempDir dir;
  const fs::path chosen = dir / "tree";
  std::string daemon_log_of_chosen;
  {
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon.extra_args = {"--chips", "3", "--sysfs-root", chosen.string()};
    ASSERT_TRUE(daemon.start()) << daemon.log();
    EXPECT_EQ(daemon.stop(), 0);
    daemon_log_of_chosen = daemon.log();
  }
  for (const char* location : {"0000:01:00.0", "0000:02:00.0", "0000:03:00.0"}) {
    const fs::path function = chosen / "devices/pci0000:00/0000:00:01.0" / location;
    EXPECT_TRUE(fs::exists(function / "vendor")) << function;
  }
  EXPECT_EQ(tree_of(daemon_log_of_chosen), chosen);
  {
    // The temporary tree goes into a parent of this run's own, so that only
    // this daemon's leftovers could show there.
    const fs::path parent = dir / "tmp";
    fs::create_directories(parent);
    const ScopedTmpdir tmpdir(parent);
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(eventually([&] { return !tree_of(daemon.log()).empty(); })) << daemon.log();
    const fs::path temporary = tree_of(daemon.log());
    EXPECT_EQ(temporary.parent_path(), parent);
    EXPECT_TRUE(fs::exists(temporary / "devices"));
    EXPECT_EQ(daemon.stop(), 0);
    EXPECT_FALSE(fs::exists(temporary)) << temporary;
    EXPECT_TRUE(fs::is_empty(parent)) << parent;
  }
  {
    // A killed daemon cannot remove its tree: the next start does.
    const fs::path parent = dir / "tmp-killed";
    fs::create_directories(parent);
    const ScopedTmpdir tmpdir(parent);
    fs::path killed_tree;
    {
      tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
      daemon.remove_killed_tree = false;
      ASSERT_TRUE(daemon.start()) << daemon.log();
      ASSERT_TRUE(eventually([&] { return !tree_of(daemon.log()).empty(); })) << daemon.log();
      killed_tree = tree_of(daemon.log());
      ::kill(daemon.pid(), SIGKILL);
      daemon.wait_exit();
    }
    ASSERT_TRUE(fs::exists(killed_tree / "devices"));
    // A folder that names no pid is not one of these trees.
    fs::create_directories(parent / "tensorgate_emulated_sysfs.notapid");
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    ASSERT_TRUE(daemon.start()) << daemon.log();
    ASSERT_TRUE(eventually([&] { return !tree_of(daemon.log()).empty(); })) << daemon.log();
    EXPECT_FALSE(fs::exists(killed_tree)) << killed_tree;
    EXPECT_TRUE(fs::exists(parent / "tensorgate_emulated_sysfs.notapid"));
    EXPECT_EQ(daemon.stop(), 0);
    fs::remove(parent / "tensorgate_emulated_sysfs.notapid");
    EXPECT_TRUE(fs::is_empty(parent)) << parent;
  }
}

// Options it cannot use end it with status 1 before anything is served.
TEST(EmulatedDaemon, RefusedOptions) {
  zel::testing::TempDir dir;
  std::ofstream(dir / "bad_knobs.yaml") << "answers:\n  - {type: 258, action: explode}\n";
  fs::create_directories(dir / "full");
  std::ofstream(dir / "full" / "file") << "x";
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const std::vector<Case> cases{
      {{"--chips", "65"}, "--chips must be 0 to 64"},
      {{"--chips", "-1"}, "--chips must be 0 to 64"},
      {{"--usb-chips", "65"}, "--usb-chips must be 0 to 64"},
      {{"--sysfs-root", (dir / "full").string()}, "not an empty folder"},
      {{"--knob-file", (dir / "bad_knobs.yaml").string()}, "answers[0]: unknown action"},
      {{"--knob-file", (dir / "missing.yaml").string()}, "knob file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon.extra_args = c.args;
    daemon.start();
    EXPECT_EQ(daemon.wait_exit(), 1);
    EXPECT_THAT(daemon.log(), HasSubstr(c.says));
    EXPECT_FALSE(fs::exists(daemon.socket_path()));
    EXPECT_FALSE(fs::exists(daemon.pid_file()));
  }
}

// The README's main job: the demo client on the emulated build's socket loads
// a model and runs inferences whose outputs match the reference function.
TEST(EmulatedDaemon, TheDemoClientOpensASessionAndPrintsTheAnswers) {
  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
  daemon.mock_client = false;
  ASSERT_TRUE(daemon.start()) << daemon.log();
  const fs::path out = dir / "demo.txt";
  const std::string command =
      std::string(TENSORGATE_DEMO_CLIENT) + " " + daemon.socket_path() + " > " + out.string() + " 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const std::string& line :
       {"session on " + daemon.socket_path() + ": open", std::string("supported versions:"),
        std::string("current versions:"), std::string("model load: status 0 (ZT_SUCCESS)"),
        std::string("sync inference: status 0 (ZT_SUCCESS), outputs match the reference"),
        std::string("async inference: status 0 (ZT_SUCCESS), outputs match the reference"),
        std::string("model unload: status 0 (ZT_SUCCESS)"),
        std::string("model load after unload: status 0 (ZT_SUCCESS)"),
        std::string("model load from bytes: status 0 (ZT_SUCCESS), model id 0xde5c0001, failed devices 0"),
        std::string("model load by path: status 0 (ZT_SUCCESS), model id 0xde5c0001, failed devices 0"),
        std::string("session closed: status 0")})
    EXPECT_THAT(text, HasSubstr(line)) << text;
  EXPECT_EQ(daemon.stop(), 0);
}

std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The live firmware logger of a daemon started beside the log information
// the emulated build ships: the chips' firmware log what they serve, and
// every line is decoded. The demo client runs two inferences on chip 0.
TEST(EmulatedDaemon, TheLiveLoggerDecodesTheEmulatedFirmwaresLog) {
  const struct {
    const char* settings;
    const char* suffix;  // of the files the logger writes
    bool filled;         // the DDR ring takes only messages at its level or above
  } cases[] = {
      {"", ".txt", true},
      {", ddr_log_en: true, ddr_log_level: INFO", "_ddr.txt", true},
      {", ddr_log_en: true", "_ddr.txt", false},  // CRITICAL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    zel::testing::TempDir dir;
    fs::copy(TENSORGATE_EMULATED_LOG_INFO, dir / "log_info");
    tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon.mock_client = false;
    daemon.extra_args = {"--chips", "1"};
    daemon.extra_proxy_config = std::string("  fw_live_logging: {live_logging: true, proc_list: [mcp0, nnp0, sbp]") +
                                c.settings + "}\n";
    ASSERT_TRUE(daemon.start()) << daemon.log();
    // Each reader has taken what its ring held at its start.
    ASSERT_TRUE(eventually([&] { return count_matches(daemon.log(), std::regex("Outstanding Stats")) == 3; }))
        << daemon.log();
    const std::string command = std::string(TENSORGATE_DEMO_CLIENT) + " " + daemon.socket_path() + " > " +
                                (dir / "demo.txt").string() + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const fs::path logs = dir / "fw_log" / "Device_0";
    const fs::path nnp = logs / (std::string("nnp0_log") + c.suffix);
    if (c.filled) {
      EXPECT_TRUE(eventually([&] { return lines_of(nnp).size() >= 2; })) << daemon.log();
    }
    EXPECT_EQ(daemon.stop(), 0);

    const auto mcp = lines_of(logs / (std::string("mcp0_log") + c.suffix));
    const auto sbp = lines_of(logs / (std::string("sbp_log") + c.suffix));
    const auto nnp_lines = lines_of(nnp);
    if (!c.filled) {
      EXPECT_TRUE(fs::exists(nnp));
      EXPECT_TRUE(mcp.empty() && sbp.empty() && nnp_lines.empty());
      continue;
    }
    // Header: level 5 (info), the build's commit, the message's number, the processor.
    const std::regex inference(R"( \[5\]\[2e3a11c07\]\[#[01]\]\[p2\] nnp0: ran inference cmd_id 0x[0-9a-f]+ )"
                               R"(of model slot 0x0 buffer set 0x[01] loops 0x1)");
    ASSERT_EQ(nnp_lines.size(), 2u);
    for (const auto& line : nnp_lines) EXPECT_TRUE(std::regex_match(line, inference)) << line;
    // The MCP answered both inferences (type 0x102) among its other requests.
    size_t inferences = 0;
    for (const auto& line : mcp) {
      EXPECT_TRUE(std::regex_match(line, std::regex(R"( \[5\]\[2e3a11c07\]\[#\d+\]\[p0\] mcp0: answered request )"
                                                    R"(type 0x[0-9a-f]+ cmd_id 0x[0-9a-f]+ on queue 0x6 status 0xfab0fab0)")))
          << line;
      inferences += line.find("type 0x102 ") != std::string::npos;
    }
    EXPECT_EQ(inferences, 2u);
    // The SBP set the log context of processor 13 (its own, the last) before answering anything else.
    ASSERT_FALSE(sbp.empty());
    EXPECT_EQ(sbp[0], " [5][2e3a11c07][#0][p13] sbp: log context of processor 0xd set, ddr ring 0x83400000 of "
                      "0x10000 messages, level 0x" + std::string(std::string(c.settings).find("INFO") != std::string::npos ? "5" : "2"));
    EXPECT_THAT(daemon.log(), Not(HasSubstr("Error opening file for reading")));
  }
}

TEST(EmulatedDaemon, HelpNamesTheEmulationOptions) {
  zel::testing::TempDir dir;
  const fs::path out = dir / "help.txt";
  const std::string command = std::string(TENSORGATE_EMULATED_BINARY) + " --help > " + out.string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* option : {"--chips", "--usb-chips", "--sysfs-root", "--knob-file"}) EXPECT_THAT(text, HasSubstr(option));
}

}  // namespace
