/*
 * Carries randomness from the creating thread to the task's own: a seed is drawn on the first and
 * starts the generator on the second.
 */
#include "concurrent/Task.hpp"

#include <limits>

#include "rand/Random.hpp"

namespace tvx::wox::concurrent::detail {

int32_t draw_task_seed() {
  return rand::rand_int32_uniform(std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
}

int32_t enter_task_thread(const std::string& name, int32_t seed) {
  task_setup_current_name_pid(name);
  // The name read back is discarded; only the id is wanted.
  std::string scratch;
  int32_t pid = -1;
  task_get_current_name_pid(scratch, pid);
  rand::init_thr_rand(seed);
  return pid;
}

}  // namespace tvx::wox::concurrent::detail
