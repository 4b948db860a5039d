// The option tree in-process: which field of the command-line tree each
// option writes, for the settings that the dump does not show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/ModelrunArgs.hpp"
#include "config/Config.hpp"

namespace {

using tvx::wox::modelrun::app::ModelrunArgs;
namespace cfg = tvx::wox::modelrun::config;

// Feeds option words to a fresh ModelrunArgs and checks which fields of its parameter tree they
// reach. The parse helper puts a program name in front, because argument zero is not read as an
// option. Its ASSERT_EQ returns from the helper alone, so a failed parse is reported while the
// calling test carries on. Tests that go on to process_args change the one Config instance, so
// they end with set_default to keep those values from the next case.
void parse(ModelrunArgs& args, std::vector<std::string> words) {
  words.insert(words.begin(), "modelrun");
  std::vector<const char*> argv;
  for (const auto& w : words) argv.push_back(w.c_str());
  ASSERT_EQ(args.parse(static_cast<int>(argv.size()), argv.data()), 0);
}

TEST(AppArgsTest, EachSleepOptionSetsItsOwnField) {
  const struct {
    const char* option;
    // A pointer to member lets one loop read each field by table row, so a new option needs only a
    // new row here.
    uint64_t cfg::SleepParameters::*field;
  } options[] = {
      {"--sync_app_wait_sleep_time", &cfg::SleepParameters::sync_app_wait_sleep_time},
      {"--async_app_wait_sleep_time", &cfg::SleepParameters::async_app_wait_sleep_time},
      {"--async_parallel_app_submit_inference_sleep_time",
       &cfg::SleepParameters::async_parallel_app_submit_inference_sleep_time},
      {"--async_parallel_app_wait_for_completion_sleep_time",
       &cfg::SleepParameters::async_parallel_app_wait_for_completion_sleep_time},
      {"--async_parallel_app_wait_sleep_time", &cfg::SleepParameters::async_parallel_app_wait_sleep_time},
      {"--factory_test_app_submit_inference_sleep_time",
       &cfg::SleepParameters::factory_test_app_submit_inference_sleep_time},
      {"--factory_test_app_wait_for_completion_sleep_time",
       &cfg::SleepParameters::factory_test_app_wait_for_completion_sleep_time},
      {"--factory_test_app_wait_sleep_time", &cfg::SleepParameters::factory_test_app_wait_sleep_time},
      {"--device_stats_task_sleep_time", &cfg::SleepParameters::device_stats_task_sleep_time},
      {"--host_stats_task_sleep_time", &cfg::SleepParameters::host_stats_task_sleep_time},
      {"--per_infer_stats_task_sleep_time", &cfg::SleepParameters::per_infer_stats_task_sleep_time},
      {"--batch_stats_task_sleep_time", &cfg::SleepParameters::batch_stats_task_sleep_time},
      {"--print_stats_sleep_time", &cfg::SleepParameters::print_stats_sleep_time},
  };
  const cfg::SleepParameters defaults;
  for (const auto& o : options) {
    SCOPED_TRACE(o.option);
    ModelrunArgs args("modelrun");
    parse(args, {"sleep", o.option, "7"});
    const auto& sleep = args.cmdline_parameters().sleep;
    // Reads all thirteen fields after each single option. If --host_stats_task_sleep_time also
    // wrote the device field, that field would hold 7 instead of its default and the row would
    // name it.
    for (const auto& other : options)
      EXPECT_EQ(sleep.*other.field, other.field == o.field ? 7u : defaults.*other.field) << other.option;
  }
  // Several at once, and the tree that the overlay then holds.
  ModelrunArgs args("modelrun");
  parse(args, {"sleep", "--print_stats_sleep_time", "9", "--sync_app_wait_sleep_time", "1000"});
  auto& config = cfg::Config::get_instance();
  // Must come before process_args, which does the overlay. The command line gave 1000 here, yet 42
  // has to survive, while the 9 given for print_stats_sleep_time replaces the stored value.
  config.get_parameters().sleep.sync_app_wait_sleep_time = 42;  // as if from elsewhere: a default does not count
  ASSERT_TRUE(args.process_args());
  EXPECT_EQ(config.get_parameters().sleep.print_stats_sleep_time, 9u);
  EXPECT_EQ(config.get_parameters().sleep.sync_app_wait_sleep_time, 42u);
  config.set_default();
}

TEST(AppArgsTest, FlagsOfOneInferenceSubcommandLeaveTheOtherRecordAlone) {
  for (const char* sub : {"sync", "async"}) {
    SCOPED_TRACE(sub);
    ModelrunArgs args("modelrun");
    // Both subcommands take flags of the same spelling but own separate records, so each pass
    // expects true in one record and false in the other.
    parse(args, {"mode", "infer", sub, "--dump-only-errors", "--run-once-and-for-all"});
    ASSERT_TRUE(args.process_args());
    const auto& infer = args.cmdline_parameters().mode.infer;
    const bool is_sync = std::string(sub) == "sync";
    EXPECT_EQ(infer.type, sub);
    EXPECT_EQ(infer.sync.dump_only_errors, is_sync);
    EXPECT_EQ(infer.sync.run_once_and_for_all, is_sync);
    EXPECT_EQ(infer.async.dump_only_errors, !is_sync);
    EXPECT_EQ(infer.async.run_once_and_for_all, !is_sync);
    // This flag was not given, so it has to stay false in both records.
    EXPECT_FALSE(infer.sync.dump_with_timestamp || infer.async.dump_with_timestamp);
    cfg::Config::get_instance().set_default();
  }
}

}  // namespace
