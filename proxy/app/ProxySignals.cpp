// SIGINT, SIGTERM, SIGHUP and SIGPIPE. The handlers only note the signal and
// wake the signal thread through a pipe (both steps are async-signal-safe);
// the thread logs, and on SIGINT, SIGTERM (what service managers send) or
// SIGHUP stops the devices, removes the pid file and ends the process.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "app/ProxyApp.hpp"
#include "concurrent/ThreadName.hpp"
#include "logger/Logger.hpp"
#include "transporter/UVUnixInterface.hpp"

namespace tvx::wox::proxy {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("proxy/main");

// Written by the handlers, read by the signal thread.
int wake_pipe[2] = {-1, -1};
std::atomic<int> pending_sigint{0};
std::atomic<int> pending_sigpipe{0};
static_assert(std::atomic<int>::is_always_lock_free, "signal handlers need a lock-free flag");

void note_signal(std::atomic<int>& pending) {
  const int saved_errno = errno;
  pending.store(1);
  const char wake = 1;
  // Non-blocking: a full pipe already holds a wake-up for the thread.
  [[maybe_unused]] const ssize_t written = ::write(wake_pipe[1], &wake, 1);
  errno = saved_errno;
}

bool install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return sigaction(signal_number, &action, nullptr) == 0;
}

}  // namespace

void ProxyApp::on_sigint(int) { note_signal(pending_sigint); }

void ProxyApp::on_sigpipe(int) { note_signal(pending_sigpipe); }

void ProxyApp::install_signal_handlers() {
  if (wake_pipe[0] < 0) {
    if (pipe2(wake_pipe, O_CLOEXEC) != 0) {
      L->error("cannot create the signal pipe, signals keep their default action:", std::strerror(errno));
      return;
    }
    fcntl(wake_pipe[1], F_SETFL, fcntl(wake_pipe[1], F_GETFL) | O_NONBLOCK);
  }
  if (!install(SIGINT, &ProxyApp::on_sigint)) {
    L->warn("received SIGINT");
    return;
  }
  // Service managers stop a daemon with SIGTERM; a closed terminal sends SIGHUP.
  for (int signal_number : {SIGTERM, SIGHUP})
    if (!install(signal_number, &ProxyApp::on_sigint)) L->warn("cannot handle signal", signal_number);
  if (!install(SIGPIPE, &ProxyApp::on_sigpipe)) L->warn("received SIGPIPE");
}

void ProxyApp::start_signal_thread() {
  if (wake_pipe[0] < 0) return;
  std::thread([this] {
    concurrent::task_setup_current_name_pid("signal_thread");
    char buffer[64];
    for (;;) {
      const ssize_t got = ::read(wake_pipe[0], buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        L->error("the signal pipe failed, signals are no longer handled");
        return;
      }
      if (pending_sigpipe.exchange(0) != 0) L->warn("Received SIGPIPE, ignoring and continuing");
      if (pending_sigint.exchange(0) != 0) handle_sigint();
    }
  }).detach();
}

void ProxyApp::handle_sigint() {
  shutdown_devices();
  transporter::UVUnixInterface::remove_bound_sockets();
  if (remove_pid_file() == 0) {
    L->debug("proxy pid file deleted successfully");
  } else {
    L->error("not able to delete the proxy pid file", std::strerror(errno));
  }
  // At once: the tasks and the transport are not stopped one by one.
  end_process(0);
}

}  // namespace tvx::wox::proxy
