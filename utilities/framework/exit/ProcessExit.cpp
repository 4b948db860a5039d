#include "exit/ProcessExit.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <atomic>
#include <mutex>
#include <vector>

namespace tvx::wox::utils {

namespace {

struct Registry {
  std::mutex mutex;
  std::vector<std::weak_ptr<Stoppable>> objects;
};

// Never destroyed: runners are stopped by destructors of static objects too,
// after this unit's own statics would be gone.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

pid_t current_tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool on_main_thread() { return current_tid() == ::getpid(); }

// The thread that is ending the process, 0 while nobody is.
std::atomic<pid_t> exiting_thread{0};

}  // namespace

void register_stoppable(const std::weak_ptr<Stoppable>& object) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::erase_if(r.objects, [](const std::weak_ptr<Stoppable>& o) { return o.expired(); });
  r.objects.push_back(object);
}

void stop_all_runners() {
  std::vector<std::shared_ptr<Stoppable>> alive;
  {
    // Stopping waits for threads, which may register or release objects
    // themselves: the lock is not held meanwhile.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (const auto& weak : r.objects)
      if (auto object = weak.lock()) alive.push_back(std::move(object));
  }
  for (const auto& object : alive) object->stop();
}

void hold_if_exiting() {
  const pid_t exiting = exiting_thread.load(std::memory_order_acquire);
  if (exiting == 0 || exiting == current_tid()) return;
  for (;;) ::pause();
}

void exit_process(int code) {
  pid_t none = 0;
  exiting_thread.compare_exchange_strong(none, current_tid(), std::memory_order_acq_rel);
  stop_all_runners();
  if (on_main_thread()) std::exit(code);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tvx::wox::utils
