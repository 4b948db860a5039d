/*
 * Holds the pause lengths of the application loops and statistics tasks, whose defaults also tell
 * the overlay what was not given.
 */
#pragma once
#include <cstdint>

namespace tvx::wox::modelrun::config {

// Pause lengths in milliseconds; set only by hidden command-line options.
struct SleepParameters {
  SleepParameters() = default;
  void set_default() { *this = SleepParameters(); }
  void apply_cmdline(const SleepParameters& cmdline);

  // The defaults are 1 for submitting, waiting for completion, per-inference and batch statistics,
  // and 1000 for the others. Changing one also changes which command-line value is taken as not
  // given.
  uint64_t sync_app_wait_sleep_time = 1000;
  uint64_t async_app_wait_sleep_time = 1000;
  uint64_t async_parallel_app_submit_inference_sleep_time = 1;
  uint64_t async_parallel_app_wait_for_completion_sleep_time = 1;
  uint64_t async_parallel_app_wait_sleep_time = 1000;
  uint64_t factory_test_app_submit_inference_sleep_time = 1;
  uint64_t factory_test_app_wait_for_completion_sleep_time = 1;
  uint64_t factory_test_app_wait_sleep_time = 1000;
  uint64_t device_stats_task_sleep_time = 1000;
  uint64_t host_stats_task_sleep_time = 1000;
  uint64_t per_infer_stats_task_sleep_time = 1;
  uint64_t batch_stats_task_sleep_time = 1;
  uint64_t print_stats_sleep_time = 1000;
};

}  // namespace tvx::wox::modelrun::config
