// The README's commands and modelrun's quick starts as a new user runs them:
// each command is taken from the text itself, pointed at a private daemon
// of the emulated build (two chips) instead of the main job's socket and at
// this build instead of build/default, and must end with status 0.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.hpp"
#include "DaemonProcess.hpp"
#include "FreePort.hpp"
#include "FullFileSystem.hpp"
#include "OrphanReaper.hpp"
#include "TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The README's indented blocks that are commands, dedented, one text per
// block, and its inline commands with arguments; the set-up scripts are
// left to CI, which runs them.
std::vector<std::string> readme_commands() {
  std::istringstream in(zel::testing::read_whole_file(ZEL_README));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::vector<std::string> commands;
  for (size_t i = 0; i < lines.size(); ++i) {
    const bool starts_block = lines[i].rfind("    ", 0) == 0 && (i == 0 || lines[i - 1].empty());
    if (!starts_block) continue;
    std::string block;
    size_t j = i;
    for (; j < lines.size() && lines[j].rfind("    ", 0) == 0; ++j) block += lines[j].substr(4) + "\n";
    const std::string first = block.substr(0, block.find('\n'));
    if (first.rfind("build/default/", 0) == 0 && first.find("/bench/") == std::string::npos) {
      // A block of one-line commands, each its own example.
      std::istringstream each(block);
      for (std::string line; std::getline(each, line);)
        if (!line.empty()) commands.push_back(line);
    } else if (first.rfind("repo=", 0) == 0) {
      commands.push_back(block);
    }
    i = j;
  }
  const std::string text = zel::testing::read_whole_file(ZEL_README);
  static const std::regex kInline("`(build/default/[^` ]+ [^`]+)`");
  for (std::sregex_iterator m(text.begin(), text.end(), kInline), end; m != end; ++m) commands.push_back((*m)[1]);
  return commands;
}

class ReadmeExamplesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, daemon_dir_.path());
    daemon_->mock_client = false;
    daemon_->extra_args = {"--chips", "2"};
    ASSERT_TRUE(daemon_->start()) << daemon_->log();
  }

  // The command as the user wrote it, pointed at this test's daemon, build and folders.
  std::string localised(std::string command) const {
    replace_all(command, "$repo/build/default/", std::string(ZEL_BUILD_DIR) + "/");
    // Only paths relative to the repository's root, not a build path already absolute.
    command = std::regex_replace(command, std::regex(R"((^|[\s"'])build/default/)"), "$1" ZEL_BUILD_DIR "/");
    replace_all(command, "/tmp/tensorgate.sock", daemon_->socket_path());
    replace_all(command, "/tmp/fx", (work_ / "fx").string());
    replace_all(command, "/tmp/llm", (work_ / "llm").string());
    replace_all(command, "/tmp/fwlog", (work_ / "fwlog").string());
    replace_all(command, "127.0.0.1:8080", "127.0.0.1:" + std::to_string(tokenizer_port_));
    replace_all(command, "--port 8080", "--port " + std::to_string(tokenizer_port_));
    // Two models of one file are left aside here: the second entry is another fixture.
    const size_t first = command.find("<path to ztm>");
    if (first != std::string::npos) command.replace(first, 13, (work_ / "fx" / "net.zel2").string());
    replace_all(command, "<path to ztm>", (work_ / "fx1" / "net.zel2").string());
    replace_all(command, "<batch size>", "2");
    replace_all(command, "<iterations>", "2");
    return command;
  }

  zel::testing::ChildResult shell(const std::string& command) const {
    return zel::testing::run_child("/bin/bash", {"/bin/bash", "-ec", command}, work_.path());
  }

  void write_fixture() const {
    const std::string writer = std::string(ZEL_BUILD_DIR) + "/testing/fixture_tree/zel_fixture_tree ";
    const auto r = shell(writer + (work_ / "fx").string() + " && " + writer + (work_ / "fx1").string() + " 1");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // A service the README starts in another shell: started here in the
  // background, ready once it says it listens.
  void start_service(const std::string& command) {
    const std::string out = (work_ / "service.out").string();
    const std::string line = localised(command);
    const pid_t test = ::getpid();
    service_ = ::fork();
    if (service_ == 0) {
      if (!zel::testing::end_with_starter(test)) ::_exit(122);
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl("/bin/bash", "bash", "-c", ("exec " + line).c_str(), static_cast<char*>(nullptr));
      ::_exit(121);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (zel::testing::read_whole_file(out).find("listening on") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_THAT(zel::testing::read_whole_file(out), HasSubstr("listening on 127.0.0.1:" + std::to_string(tokenizer_port_)));
  }

  void TearDown() override {
    if (service_ > 0) {
      ::kill(service_, SIGTERM);
      ::waitpid(service_, nullptr, 0);
    }
  }

  zel::testing::TempDir daemon_dir_;
  zel::testing::TempDir work_;
  std::unique_ptr<tgtest::DaemonProcess> daemon_;
  int tokenizer_port_ = zel::testing::free_loopback_port();
  pid_t service_ = -1;
};

TEST_F(ReadmeExamplesTest, EveryCommandOfTheReadmeRunsAsWritten) {
  const auto commands = readme_commands();
  // The demo client, the three quick starts, the fixture sync run, the
  // tokenizer service, the LLM run, the session probe and the live firmware
  // logger's daemon.
  ASSERT_GE(commands.size(), 9u);
  write_fixture();
  for (const auto& command : commands)
    if (command.find("zel_tokenizer_service") != std::string::npos) start_service(command);
  ASSERT_GT(service_, 0) << "the README starts no tokenizer service";
  for (const auto& command : commands) {
    if (command.find("zel_tokenizer_service") != std::string::npos) continue;
    SCOPED_TRACE(command);
    // The interactive sample gets its keys as a user types them: the one-shot
    // views, then 0 and the key it waits for before it ends.
    const bool sample = command.find("SampleModelrun") != std::string::npos;
    const auto r = shell(sample ? "printf '2\\n3\\n4\\n7\\n0\\nk' | " + localised(command) : localised(command));
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (command.find("zel_fixture_tree") != std::string::npos) {
      EXPECT_THAT(r.err, HasSubstr("total number of inferences:  6"));
      EXPECT_THAT(r.err, HasSubstr("Supported from r1.2 release onwards (repeated 5 more times)"));
    }
    if (command.find("zel_llm_fixture") != std::string::npos) {
      EXPECT_THAT(r.err, HasSubstr("|| Total number of tokens generated:"));
      EXPECT_TRUE(fs::exists(work_ / "llm" / "out_summary"));
    }
    if (command.find("memtune_emu") != std::string::npos || command.find("ramforge_emu") != std::string::npos) {
      // The table the build writes, on the twin's one emulated chip.
      EXPECT_THAT(r.out + r.err, HasSubstr("DDR configuation successful. DDR BIST: PASSED"));
    }
    if (sample) {
      EXPECT_THAT(r.out, HasSubstr("Found endpoints: count=2 \n "));
      for (const char* view :
           {"Zel Device Details", "Dram Statistics", "Endpoint Statistics", "\nstate ", " ZT_ENDPOINT_STATE_"})
        EXPECT_THAT(r.out, HasSubstr(view));
      EXPECT_THAT(r.out, HasSubstr("Exiting ...\n"));
    }
    if (command.find("fw_live_logging") != std::string::npos) {
      // The demo's inferences, decoded with the log information the build ships.
      EXPECT_THAT(r.out, HasSubstr("nnp0: ran inference cmd_id 0x"));
      EXPECT_FALSE(fs::exists(work_ / "fwlog" / "tensorgate.sock"));
      EXPECT_FALSE(fs::exists(work_ / "fwlog" / "tensorgate.pid"));
    }
  }
}

TEST_F(ReadmeExamplesTest, TheQuickStartsOfTheHelpRunAsWritten) {
  write_fixture();
  const auto help = shell(localised("build/default/modelrun/modelrun -h"));
  ASSERT_EQ(help.status, 0) << help.err;
  const std::string program = std::string(ZEL_BUILD_DIR) + "/modelrun/modelrun";
  std::istringstream in(help.out.substr(help.out.find("Quickstart commands:")));
  std::vector<std::string> commands;
  for (std::string line; std::getline(in, line);)
    if (line.find(program) != std::string::npos) commands.push_back(line.substr(line.find(program)));
  ASSERT_EQ(commands.size(), 3u) << help.out;
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    const auto r = shell(localised(command));
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

}  // namespace

namespace {

// The main job as scripts/run.sh starts it: the emulated daemon on the
// configuration the build writes (its socket moved into a private folder),
// and the README's clients of that daemon against it.
TEST(ReadmeMainJob, TheClientsOfTheSetUpRunOnTheMainJobsConfiguration) {
  zel::testing::TempDir dir;
  const std::string socket = (dir / "tensorgate.sock").string();
  std::string config =
      zel::testing::read_whole_file(std::string(ZEL_BUILD_DIR) + "/proxy/app/emulated/tensorgate_emulated.yaml");
  ASSERT_NE(config.find("/tmp/tensorgate.sock"), std::string::npos) << config;
  replace_all(config, "/tmp/tensorgate.sock", socket);
  std::ofstream(dir / "main_job.yaml") << config;
  const std::string log = (dir / "daemon.log").string();
  const std::string daemon_line = "exec env TENSORGATE_PID_FILE=" + (dir / "tensorgate.pid").string() + " " +
                                  TENSORGATE_EMULATED_BINARY + " -c " + (dir / "main_job.yaml").string() +
                                  " --chips 2 >" + log + " 2>&1";
  const pid_t test = ::getpid();
  const pid_t daemon = ::fork();
  if (daemon == 0) {
    if (!zel::testing::end_with_starter(test)) ::_exit(122);
    ::execl("/bin/bash", "bash", "-c", daemon_line.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  ASSERT_GT(daemon, 0);
  // The shell execs the daemon, which keeps its pid: killed with its chip
  // tree when the test ends anywhere before the clean stop at its end.
  zel::testing::OrphanReaper reaper(daemon, zel::testing::emulated_chip_tree(daemon));
  struct EndDaemon {
    zel::testing::OrphanReaper& reaper;
    pid_t pid;
    ~EndDaemon() {
      reaper.reap_now();
      ::waitpid(pid, nullptr, WNOHANG);
    }
  } end_daemon{reaper, daemon};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (zel::testing::read_whole_file(log).find("listening on " + socket) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && ::waitpid(daemon, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_THAT(zel::testing::read_whole_file(log), HasSubstr("listening on " + socket));

  std::vector<std::string> clients{"build/default/testing/demo_client/tensorgate_demo_client /tmp/tensorgate.sock"};
  for (const auto& command : readme_commands())
    if (command.find("SampleModelrun") != std::string::npos) clients.push_back("printf '2\\n0\\nk' | " + command);
  ASSERT_EQ(clients.size(), 2u) << "the README shows no SampleModelrun command";
  for (auto command : clients) {
    replace_all(command, "/tmp/tensorgate.sock", socket);
    command = std::regex_replace(command, std::regex(R"((^|[\s"'])build/default/)"), "$1" ZEL_BUILD_DIR "/");
    SCOPED_TRACE(command);
    const auto r = zel::testing::run_child("/bin/bash", {"/bin/bash", "-ec", command}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (command.find("SampleModelrun") != std::string::npos) {
      EXPECT_THAT(r.out, HasSubstr("Found endpoints: count=2 \n "));
      EXPECT_THAT(r.out, HasSubstr("Zel Device Details"));
    } else {
      EXPECT_THAT(r.out, HasSubstr("async inference: status 0 (ZT_SUCCESS), outputs match the reference"));
    }
  }
  ::kill(daemon, SIGINT);
  int status = -1;
  ::waitpid(daemon, &status, 0);
  reaper.disarm();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << zel::testing::read_whole_file(log);
  EXPECT_FALSE(fs::exists(socket));
}

}  // namespace

namespace {

// The demo client and the session probe take one socket path, the fixture
// writers a folder or a file: "-h" is a help request, never a path, and other
// options are refused, before anything is tried or written.
TEST(ReadmePrograms, TheyTakeHelpAsHelp) {
  zel::testing::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const auto socket_cases = [](const std::string& exe) {
    return std::vector<Case>{
        {{"-h"}, 0, "usage: " + exe + " [socket path]   (default /tmp/tensorgate.sock)\n", ""},
        {{"--help"}, 0, "usage: " + exe + " [socket path]", ""},
        {{"--socket"}, 1, "", exe + ": unknown option\nusage: "},
        {{"a.sock", "b.sock"}, 1, "", exe + ": one socket path at most\nusage: "},
    };
  };
  const auto writer_cases = [](const std::string& exe, const std::string& operands) {
    const std::string usage = "usage: " + exe + " " + operands + "\n";
    return std::vector<Case>{
        {{"-h"}, 0, usage, ""},
        {{"--help"}, 0, usage, ""},
        {{"-x"}, 2, "", exe + ": unknown option -x\n" + usage},
        {{}, 2, "", usage},
    };
  };
  const std::string build = ZEL_BUILD_DIR;
  const std::vector<std::pair<std::string, std::vector<Case>>> programs = {
      {build + "/testing/demo_client/tensorgate_demo_client",
       socket_cases(build + "/testing/demo_client/tensorgate_demo_client")},
      {build + "/proxy/tensorgate_session_probe", socket_cases(build + "/proxy/tensorgate_session_probe")},
      {build + "/testing/fixture_tree/zel_fixture_tree",
       writer_cases(build + "/testing/fixture_tree/zel_fixture_tree", "DIR [VARIANT]")},
      {build + "/testing/fixture_tree/zel_llm_fixture",
       writer_cases(build + "/testing/fixture_tree/zel_llm_fixture", "FILE")},
  };
  for (const auto& [exe, cases] : programs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(exe + " " + (c.args.empty() ? "" : c.args[0]));
      std::vector<std::string> words{exe};
      words.insert(words.end(), c.args.begin(), c.args.end());
      const auto r = zel::testing::run_child(exe, words, dir.path());
      EXPECT_EQ(r.status, c.status);
      EXPECT_THAT(r.out, HasSubstr(c.out));
      EXPECT_THAT(r.err, HasSubstr(c.err));
      EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("session on")));  // no path was tried
      EXPECT_TRUE(fs::is_empty(dir.path()));
    }
  }
}

}  // namespace

namespace {

// The fixture writers on a full disk: one line naming the file and the
// error, a failure status, and no file left half-written.
TEST(ReadmePrograms, FixtureWritersOnAFullDiskSaySoAndLeaveNoFile) {
  zel::testing::TempDir dir;
  zel::testing::FullFileSystem full(dir / "full");
  if (!full.mounted()) GTEST_SKIP() << full.why_not();
  const std::string build = ZEL_BUILD_DIR;
  const std::string tree = build + "/testing/fixture_tree/zel_fixture_tree";
  const std::string llm = build + "/testing/fixture_tree/zel_llm_fixture";
  const struct {
    std::string exe;
    std::string target;
    std::string file;
  } cases[] = {
      {tree, (full.path() / "fx").string(), (full.path() / "fx" / "net.zel2").string()},
      {llm, (full.path() / "llm.zel2").string(), (full.path() / "llm.zel2").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    const auto r = zel::testing::run_child(c.exe, {c.exe, c.target}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.exe + ": cannot write " + c.file + ": No space left on device\n");
    EXPECT_EQ(r.out, "");
    for (const auto& path : full.left_behind()) EXPECT_TRUE(fs::is_directory(path)) << path;
  }
}

}  // namespace
