#pragma once
// The library's threads write to the proxy's socket; a proxy that went away
// must show up as EPIPE on that write, never as a SIGPIPE that ends the
// application. Blocking the signal per thread leaves the application's own
// disposition untouched.
#include <csignal>
#include <pthread.h>

namespace tvx::wox::client_lib::transporter {

inline void block_sigpipe_on_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace tvx::wox::client_lib::transporter
