/*
 * Lays hidden command-line pauses over the configured ones by walking a table of member pointers
 * and copying each value that differs from its default.
 */
#include "config/SleepParameters.hpp"

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("sleep_parameters");

// A field missing from this table would be parsed but never overlaid, so a new pause needs an
// entry here too.
constexpr uint64_t SleepParameters::*kFields[] = {
    &SleepParameters::sync_app_wait_sleep_time,
    &SleepParameters::async_app_wait_sleep_time,
    &SleepParameters::async_parallel_app_submit_inference_sleep_time,
    &SleepParameters::async_parallel_app_wait_for_completion_sleep_time,
    &SleepParameters::async_parallel_app_wait_sleep_time,
    &SleepParameters::factory_test_app_submit_inference_sleep_time,
    &SleepParameters::factory_test_app_wait_for_completion_sleep_time,
    &SleepParameters::factory_test_app_wait_sleep_time,
    &SleepParameters::device_stats_task_sleep_time,
    &SleepParameters::host_stats_task_sleep_time,
    &SleepParameters::per_infer_stats_task_sleep_time,
    &SleepParameters::batch_stats_task_sleep_time,
    &SleepParameters::print_stats_sleep_time,
};
}  // namespace

void SleepParameters::apply_cmdline(const SleepParameters& cmdline) {
  // The command-line record starts from the defaults, so only a change counts.
  const SleepParameters defaults;
  // Zero counts as given here: 0 against a default of 1000 replaces the field, while 1000 itself
  // reads as not given.
  for (auto field : kFields)
    if (cmdline.*field != defaults.*field) this->*field = cmdline.*field;
}

}  // namespace tvx::wox::modelrun::config
