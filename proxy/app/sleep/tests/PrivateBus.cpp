/*
 * Starts a real dbus-daemon as a child process and ends it with the object that owns it. The
 * constructor writes a configuration into the given directory, forks, and blocks until the daemon
 * has printed its address through a pipe. A failure during that wait kills and reaps the child
 * before the exception leaves, as no destructor runs for a half-built object.
 */
#include "PrivateBus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace zel::testing {

namespace {

// execv does no PATH search, so the lookup happens here: with PATH=/a:/b it tries /a/name, then
// /b/name.
std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto candidate = std::filesystem::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " not found");
}

// Reads the first line the daemon prints, its address.
std::string read_line(int fd, int timeout_ms) {
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The time-out covers each wait for data, not the whole line, as a new poll starts after every
    // partial read.
    if (::poll(&p, 1, timeout_ms) <= 0) throw std::runtime_error("dbus-daemon printed no address");
    char buf[256];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("dbus-daemon ended before printing its address");
    line.append(buf, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

PrivateBus::PrivateBus(const std::filesystem::path& dir, const std::string& extra_config)
    : socket_path_((dir / "bus").string()) {
  const auto config_path = dir / "bus.conf";
  {
    // The inner scope closes the stream, which flushes the file before the daemon reads it.
    std::ofstream config(config_path);
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig>\n"
              "  <type>session</type>\n"
              "  <listen>unix:path="
           << socket_path_
           << "</listen>\n"
              "  <auth>EXTERNAL</auth>\n"
              "  <policy context=\"default\">\n"
              "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
              "    <allow eavesdrop=\"true\"/>\n"
              "    <allow own=\"*\"/>\n"
              "  </policy>\n"
           << extra_config << "\n</busconfig>\n";
  }

  const std::string program = find_program("dbus-daemon");
  const std::string config_arg = "--config-file=" + config_path.string();
  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(config_arg.c_str()),
                          const_cast<char*>("--print-address"), const_cast<char*>("--nofork"), nullptr};
  int out[2];
  // The dup2 copy on the child's stdout does not inherit close-on-exec, so the daemon keeps just
  // that write end and the parent sees end of file once it exits.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The daemon must not outlive a test process that ends abruptly.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Catches a parent that died before prctl took effect, for which no signal would come.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  try {
    address_ = read_line(out[0], 10000);
  } catch (...) {
    ::close(out[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw;
  }
  ::close(out[0]);
}

PrivateBus::~PrivateBus() {
  // kill with 0 or -1 would signal a whole group of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

}  // namespace zel::testing
