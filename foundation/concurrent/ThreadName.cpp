/*
 * Each thread records its name and kernel thread id in thread-local variables, so setting and
 * reading them needs no lock.
 */
#include "concurrent/ThreadName.hpp"

#include <pthread.h>
#include <unistd.h>

namespace tvx::wox::concurrent {

namespace {
thread_local std::string CURRENT_TASK_NAME = "n/a";
thread_local int32_t CURRENT_TASK_PID = -1;

constexpr size_t kSystemNameMax = 15;
}  // namespace

void task_setup_current_name_pid(const std::string& name) {
  CURRENT_TASK_NAME = name;
  CURRENT_TASK_PID = static_cast<int32_t>(gettid());
  // Longer names are cut because pthread_setname_np refuses them outright instead of shortening
  // them.
  pthread_setname_np(pthread_self(), name.substr(0, kSystemNameMax).c_str());
}

void task_get_current_name_pid(std::string& name, int32_t& pid) {
  name = CURRENT_TASK_NAME;
  pid = CURRENT_TASK_PID;
}

}  // namespace tvx::wox::concurrent
