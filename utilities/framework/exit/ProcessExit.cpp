#include "exit/ProcessExit.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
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

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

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

void exit_process(int code) {
  stop_all_runners();
  if (on_main_thread()) std::exit(code);
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace tvx::wox::utils
