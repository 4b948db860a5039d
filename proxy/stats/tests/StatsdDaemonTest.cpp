// The daemon with a metrics section and publish_proc_stats publishes its
// self-monitor's figures to a real UDP listener.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TempDir.hpp"
#include "UdpListener.hpp"

namespace {

// Starts the real binary in a child process and reads its datagrams until two fds_open lines have
// come, then stops it with SIGINT and checks their order and form.
TEST(StatsdDaemonTest, TheDaemonDeliversFdsOpenLines) {
  zel::testing::TempDir dir;
  zel::testing::UdpListener server;
  const auto config = dir / "config.yaml";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the fork.
  std::ofstream(config) << "logger:\n  sink_type: console\n  default_log_level: INFO\n"
                        << "metrics:\n  hostname: 127.0.0.1\n  port: " << server.port()
                        << "\n  prefix: e2e\n  tags_key: []\n  tags_value: []\n  publish_proc_stats: true\n"
                        << "proxy:\n  exit_on_no_device: false\n  interface_socket_file: ["
                        << (dir / "ztproxy.sock").string() << "]\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // _exit ends the child without running the test process's exit handlers; 120 means chdir
    // failed, 121 that exec did.
    if (::chdir(dir.path().c_str()) != 0) ::_exit(120);
    ::setenv("TENSORGATE_PID_FILE", (dir / "ztproxy.pid").c_str(), 1);
    ::execl(TENSORGATE_BINARY, TENSORGATE_BINARY, "-c", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(121);
  }
  ASSERT_GT(pid, 0);
  std::vector<std::string> fds_lines;
  // Other metrics are skipped, up to 2000 datagrams in all; a receive that times out ends the wait
  // early.
  for (int i = 0; i < 2000 && fds_lines.size() < 2; ++i) {
    const auto line = server.receive();
    if (!line) break;
    if (line->rfind("e2e.fds_open_", 0) == 0) fds_lines.push_back(*line);
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked after the child is reaped, because a failing ASSERT returns at once and would leave
  // the daemon running.
  ASSERT_EQ(fds_lines.size(), 2u);
  EXPECT_EQ(fds_lines[0].rfind("e2e.fds_open_latest:", 0), 0u) << fds_lines[0];
  EXPECT_EQ(fds_lines[1].rfind("e2e.fds_open_count:", 0), 0u) << fds_lines[1];
  EXPECT_NE(fds_lines[0].find("|g|#run_id,"), std::string::npos) << fds_lines[0];
}

}  // namespace
