#pragma once
// Runs the real tensorgate with the simulated client (or the normal one) on a
// Unix socket in a private directory and on 127.0.0.1, and stops it with
// SIGINT.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FreePort.hpp"
#include "OrphanReaper.hpp"
#include "VpuImage.hpp"

namespace tgtest {

class DaemonProcess {
 public:
  // `log_level` is a configuration level word; with a level above INFO the
  // daemon does not report its port, so a free one is chosen beforehand.
  DaemonProcess(std::filesystem::path binary, std::filesystem::path dir, std::string log_level = "INFO")
      : binary_(std::move(binary)), dir_(std::move(dir)), log_level_(std::move(log_level)) {}
  ~DaemonProcess() { stop(); }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  // Set before start: the normal client instead of the simulated one, and
  // more lines of the proxy section (each "  key: value\n").
  bool mock_client = true;
  std::string extra_proxy_config;
  // The proxy setting exit_on_no_device, and arguments after "-c <config>".
  bool exit_on_no_device = false;
  std::vector<std::string> extra_args;
  // A daemon a signal ended has its chip tree removed; false for a test of
  // what the next daemon does with such a tree.
  bool remove_killed_tree = true;
  // A TCP port of its own instead of one the system picks (0), for clients
  // with a built-in address; only where nothing else can hold it.
  uint16_t fixed_tcp_port = 0;

  std::string socket_path() const { return (dir_ / "proxy.sock").string(); }
  std::filesystem::path pid_file() const { return dir_ / "tensorgate.pid"; }
  uint16_t tcp_port() const { return port_; }
  pid_t pid() const { return pid_; }

  std::string log() const {
    std::ifstream in(dir_ / "daemon.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Starts the daemon and waits until it listens on both endpoints.
  bool start(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const bool report_port = log_level_ == "INFO" || log_level_ == "DEBUG" || log_level_ == "TRACE";
    const uint16_t port = fixed_tcp_port != 0 ? fixed_tcp_port : report_port ? 0 : zel::testing::free_loopback_port();
    const auto config = dir_ / "tensorgate.yaml";
    // The VPU image a device boots (none is packaged).
    const auto firmware = dir_ / "firmware";
    if (!zel::testing::write_vpu_image(firmware)) return false;
    std::ofstream(config) << "logger:\n  sink_type: console\n  default_log_level: " << log_level_
                          << "\nproxy:\n  interface_socket_file: [\"" << socket_path()
                          << "\"]\n  interface_ip_address: [\"127.0.0.1\"]\n  interface_port: [" << port
                          << "]\n" << (mock_client ? "  cm_type: MOCK\n" : "")
                          << "  exit_on_no_device: " << (exit_on_no_device ? "true" : "false") << "\n"
                          << "  dm_firmware_path: \"" << firmware.string() << "\"\n"
                          << extra_proxy_config;

    const std::string log_path = (dir_ / "daemon.log").string();
    // An earlier run's log must not be taken for this one's start.
    std::error_code ignored;
    std::filesystem::remove(log_path, ignored);
    const std::string pid_env = "TENSORGATE_PID_FILE=" + pid_file().string();
    std::vector<std::string> env_strings{pid_env};
    for (char** e = environ; *e != nullptr; ++e)
      if (std::string(*e).rfind("TENSORGATE_PID_FILE=", 0) != 0) env_strings.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    const std::string bin = binary_.string();
    const std::string cfg = config.string();
    const std::string cwd = dir_.string();
    // Made before the fork: the child only calls what is safe there.
    std::vector<const char*> argv{bin.c_str(), "-c", cfg.c_str()};
    for (const auto& arg : extra_args) argv.push_back(arg.c_str());
    // A run of a suite with other chip knobs for every emulated daemon; a
    // test's own knob file keeps its knobs and takes the run's looks for
    // each kind it leaves to the timing.
    const char* knobs = std::getenv("ZEL_EMULATED_KNOB_FILE");
    const bool own_knobs = std::find(extra_args.begin(), extra_args.end(), "--knob-file") != extra_args.end();
    if (knobs != nullptr && *knobs != '\0' && binary_.filename() == "tensorgate_emulated") {
      argv.push_back(own_knobs ? "--more-looks" : "--knob-file");
      argv.push_back(knobs);
    }
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    reaped_ = false;
    status_ = -1;
    pid_ = ::fork();
    if (pid_ == 0) {
      // A test process killed, or ended without its destructors, takes its
      // daemon with it (the signal comes when the forking thread ends).
      if (!zel::testing::end_with_starter(parent)) ::_exit(122);
      const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log_fd < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(120);
      ::dup2(log_fd, STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
      ::execve(bin.c_str(), const_cast<char* const*>(argv.data()), envp.data());
      ::_exit(121);
    }
    if (pid_ < 0) return false;
    // Not left running when this process ends without stopping it.
    // The emulated daemon's chip tree (named after its pid, in the temporary
    // folder it inherits) goes with it.
    reaper_.arm(pid_, binary_.filename() == "tensorgate_emulated" ? zel::testing::emulated_chip_tree(pid_)
                                                                   : std::string());

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::regex tcp_line(R"(listening on 127\.0\.0\.1:(\d+))");
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return false;
      if (!report_port) {
        if (std::filesystem::exists(socket_path()) && can_connect(port)) {
          port_ = port;
          return true;
        }
      } else {
        const std::string text = log();
        std::smatch m;
        if (text.find("listening on " + socket_path()) != std::string::npos && std::regex_search(text, m, tcp_line)) {
          port_ = static_cast<uint16_t>(std::stoi(m[1]));
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A daemon that is not serving by now (a bring-up that does not end, for
    // one) is of no use to the test: it goes now, and the test's output says
    // what was waited for.
    const int status = stop();
    std::cerr << "DaemonProcess: " << bin << " did not listen on " << socket_path() << " and 127.0.0.1 within "
              << timeout.count() << " s; stopped, exit status " << status << "\n";
    return false;
  }

  // SIGINT, then the exit status (-1 when it had to be killed).
  int stop(std::chrono::seconds timeout = std::chrono::seconds(10)) {
    if (pid_ <= 0) return status_;
    if (!exited()) {
      ::kill(pid_, SIGINT);
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      while (!exited() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!exited()) {
        // Killed, its chip tree goes too: a killed daemon leaves it.
        reaper_.reap_now();
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
        status_ = -1;
      }
    }
    pid_ = -1;
    return status_;
  }

  // Waits for the daemon to end by itself: its exit status, or -1 when it
  // still runs after the time-out.
  int wait_exit(std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return exited() ? status_ : -1;
  }

  bool exited() {
    if (reaped_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    reaped_ = true;
    // Its pid may now be given to another process; the watcher holds the
    // process itself, not its pid. A daemon a signal ended left its chip
    // tree: the watcher removes it.
    if (WIFSIGNALED(status) && remove_killed_tree)
      reaper_.reap_now();
    else
      reaper_.disarm();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

 private:
  static bool can_connect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
  }

  std::filesystem::path binary_;
  std::filesystem::path dir_;
  std::string log_level_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool reaped_ = false;
  int status_ = -1;
  zel::testing::OrphanReaper reaper_;
};

}  // namespace tgtest
