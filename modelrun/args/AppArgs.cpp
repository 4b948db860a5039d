/*
 * Builds modelrun's command line as a CLI11 tree and turns bad input or a help request into a
 * process exit. The constructor declares five top-level sections and ties most of their options to
 * fields of params, so a successful parse leaves the values there without a copying step. Plain
 * flags and the override options are also kept as option pointers, through which a caller can ask
 * whether they were given. The commands that take an override share one text, which is stored
 * whole and not split into entries here. A help request prints the sections one after another,
 * then the quick starts.
 */
#include "args/AppArgs.hpp"

#include <cstdlib>
#include <iostream>

namespace tvx::wox::modelrun::args_parser {

namespace {

// Entries are separated by colons and have the form index.key=value: "0.name=foo:4.path=/foo/bar"
// sets name for model 0 and path for model 4.
const char* const kOverrideHelp =
    "override model parameters. example \"--override 0.name=foo:4.path=/foo/bar:1.input_path=/foo/bar\"";
const char* const kFactoryTestOverrideHelp =
    "override model parameters. example \"--override "
    "0.name=foo:4.path=/foo/bar:1.input_path=/foo/bar:11.batch_size=64\"";

// A flag without a variable; process_args asks whether it was given.
CLI::Option* add_plain_flag(CLI::App* app, const std::string& name, const std::string& help) {
  return app->add_flag(name, help);
}

// The examples run as written against the main job's daemon (two chips,
// endpoints 0 and 1, Unix socket /tmp/tensorgate.sock), with the program
// named as it was started; the debug transfers of ifc-perf are served over
// the Unix socket only.
std::string quickstart(const std::string& program) {
  // The newline ends each example, since this text closes every command line.
  const std::string connection = " connection -t unix -s /tmp/tensorgate.sock\n";
  // ReadmeExamplesTest depends on this layout: it searches for the heading, expects exactly three
  // lines holding the program name, and runs each from that name to the end of its line. It also
  // replaces the placeholders by their literal text, so a reworded placeholder or a command split
  // over two lines breaks it.
  return "\nQuickstart commands:\n"
         "Async inference:          " +
         program + " mode infer async --override 0.m=<path to ztm>:0.b=<batch size>:0.i=<iterations>:0.e=0" +
         connection + "Async inference 2 models: " + program +
         " mode infer async --override 0.m=<path to ztm>:0.b=<batch size>:0.i=<iterations>:0.e=0:1.m=<path to "
         "ztm>:1.b=<batch size>:1.i=<iterations>:1.e=1" +
         connection + "I/O speed test:           " + program + " mode ifc-perf -e all -r" + connection + "\n";
}

}  // namespace

AppArgs::AppArgs(const std::string& app_name) : CLI::App("", app_name) {
  // Comes before the subcommands because CLI11 copies the parent's help flag into each one as it
  // is created; -h thus works at every level.
  set_help_flag("-h,--help", "Print this help message and exit");
  // Only the path is stored. This is an ordinary option, not CLI11's own configuration support, so
  // parsing checks that the file exists but does not read it.
  config_option = add_option("-c,--config", config_path, "path to the yaml config file")->check(CLI::ExistingFile);

  log_cmd = add_subcommand("log", "log parameters");
  stats_cmd = add_subcommand("stats", "stats parameters");
  connection_cmd = add_subcommand("connection", "connection parameters");
  mode_cmd = add_subcommand("mode", "mode parameters");
  sleep_cmd = add_subcommand("sleep", "sleep parameters");
  // None of the sections is mandatory, and all five may appear in one command line, as when the
  // quick starts put connection after mode. A sixth section needs a higher maximum.
  require_subcommand(0, 5);

  auto& log = params.log;
  log_cmd->add_option("-d,--dump-path", log.dump_path, "log dump path");
  log_cmd->add_option("-e,--max-error-count", log.max_error_count, "max error count for app exit");
  log_cmd->add_option("-t,--tag", log.tag, "name tag for log files");
  // In require_option a maximum of 0 means no upper limit: "log" needs at least one option after
  // it, and "log" alone is a parse error. The stats and connection sections follow the same rule.
  log_cmd->require_option(1, 0);

  device_stats_flag = add_plain_flag(stats_cmd, "--device-stats", "enable device_stats");
  stats_cmd
      ->add_option("-i,--infer-stats", params.stats.infer_stats,
                   "enable infer_stats. options - [0: default | 1: summary & batch | 2: summary & batch & iteration]")
      ->check(CLI::Range(0, 2));
  stats_cmd->require_option(1, 0);

  auto& connection = params.connection;
  connection_cmd->add_option("-t,--type", connection.type, "options - [tcp | unix]");
  connection_cmd->add_option("-s,--sock-file", connection.sock_file, "sock file");
  connection_cmd->add_option("-n,--named_pipe_path", connection.named_pipe_path, "named pipe");
  // Only a dotted IPv4 address passes; a host name such as localhost is refused during parsing.
  connection_cmd->add_option("-i,--ip", connection.ip, "remote IP")->check(CLI::ValidIPV4);
  connection_cmd->add_option("-p,--port", connection.port, "port")->check(CLI::Range(1, 65535));
  connection_cmd->require_option(1, 0);

  infer_cmd = mode_cmd->add_subcommand("infer", "run in inference mode");
  factory_test_cmd = mode_cmd->add_subcommand("factory-test", "run in factory_test mode");
  ifc_perf_cmd = mode_cmd->add_subcommand("ifc-perf", "run in interface performance reporting mode");
  list_devices_cmd = mode_cmd->add_subcommand("list-devices", "run in list_devices mode");
  // A single positive argument means exactly that many, so "mode" alone and two modes together are
  // both errors.
  mode_cmd->require_subcommand(1);

  factory_test_override = add_override_option(factory_test_cmd, kFactoryTestOverrideHelp);
  auto& ifc_perf = params.mode.ifc_perf;
  ifc_perf_cmd->add_option("-e, --end-point", ifc_perf.end_points, "endpoint device index or \"all\"");
  ifc_perf_cmd->add_flag("-r, --report", ifc_perf.report, "perform test and report");

  sync_cmd = infer_cmd->add_subcommand("sync", "run inference in sync mode");
  async_cmd = infer_cmd->add_subcommand("async", "run inference in async mode");
  async_parallel_cmd = infer_cmd->add_subcommand("async-parallel", "run inference in async_parallel mode");
  sync_options = add_loop_app_options(sync_cmd);
  async_options = add_loop_app_options(async_cmd);
  async_cmd->footer(
      "A model without output_path has its outputs dumped into <dump_path, or the current folder>/<tag>/model<index>.");
  async_parallel_override = add_override_option(async_parallel_cmd, kOverrideHelp);

  auto& sleep = params.sleep;
  const std::pair<const char*, uint64_t*> sleeps[] = {
      {"--sync_app_wait_sleep_time", &sleep.sync_app_wait_sleep_time},
      {"--async_app_wait_sleep_time", &sleep.async_app_wait_sleep_time},
      {"--async_parallel_app_submit_inference_sleep_time", &sleep.async_parallel_app_submit_inference_sleep_time},
      {"--async_parallel_app_wait_for_completion_sleep_time", &sleep.async_parallel_app_wait_for_completion_sleep_time},
      {"--async_parallel_app_wait_sleep_time", &sleep.async_parallel_app_wait_sleep_time},
      {"--factory_test_app_submit_inference_sleep_time", &sleep.factory_test_app_submit_inference_sleep_time},
      {"--factory_test_app_wait_for_completion_sleep_time", &sleep.factory_test_app_wait_for_completion_sleep_time},
      {"--factory_test_app_wait_sleep_time", &sleep.factory_test_app_wait_sleep_time},
      {"--device_stats_task_sleep_time", &sleep.device_stats_task_sleep_time},
      {"--host_stats_task_sleep_time", &sleep.host_stats_task_sleep_time},
      {"--per_infer_stats_task_sleep_time", &sleep.per_infer_stats_task_sleep_time},
      {"--batch_stats_task_sleep_time", &sleep.batch_stats_task_sleep_time},
      {"--print_stats_sleep_time", &sleep.print_stats_sleep_time},
  };
  // The name serves twice: whole as the option, and without its two leading dashes in the
  // description, so "--print_stats_sleep_time" gives "modify print_stats_sleep_time in ms". The
  // empty group hides the option from help while it still parses. The pointers lead into params,
  // which CLI11 writes during parsing.
  for (const auto& [name, field] : sleeps)
    sleep_cmd->add_option(name, *field, "modify " + std::string(name + 2) + " in ms")->group("");
}

CLI::Option* AppArgs::add_override_option(CLI::App* cmd, const std::string& help) {
  // Stored as each is parsed, so that of several the last one given wins.
  return cmd->add_option("-o,--override", override_text, help)->trigger_on_parse();
}

// Each command gets its own set of flags, so a flag given to sync does not show up as given to
// async. The command owns the options; the returned pointers are valid as long as it exists.
AppArgs::LoopFlags AppArgs::add_loop_app_options(CLI::App* cmd) {
  LoopFlags flags;
  flags.override_option = add_override_option(cmd, kOverrideHelp);
  flags.run_once_and_for_all =
      add_plain_flag(cmd, "--run-once-and-for-all", "run all inputs for all models exactly once");
  flags.dump_only_errors = add_plain_flag(cmd, "--dump-only-errors", "dump only mismatched outputs");
  flags.dump_with_timestamp = add_plain_flag(cmd, "--dump-with-timestamp", "dump outputs with timestamp");
  return flags;
}

int AppArgs::parse(int argc, const char* const* argv) {
  // An absent or empty argv[0] leaves program_name as it was.
  if (argc > 0 && argv != nullptr && argv[0] != nullptr && *argv[0] != '\0') program_name = argv[0];
  try {
    CLI::App::parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help must be caught first: CallForHelp derives from ParseError, so with the handlers swapped
    // a help request would be reported as an error with status 1.
    print_help_and_exit();
  } catch (const CLI::ParseError& e) {
    std::cerr << "Error: " << e.what() << '\n' << std::flush;
    // Bad input ends the process here, so a caller that gets a return value knows that parsing
    // succeeded.
    std::exit(1);
  }
  return 0;
}

void AppArgs::print_help_and_exit() const {
  // The sleep section's own help is left out: its options are hidden.
  const CLI::App* const apps[] = {this,      log_cmd,           stats_cmd,    connection_cmd,   mode_cmd,
                                  infer_cmd, factory_test_cmd,  ifc_perf_cmd, list_devices_cmd, sync_cmd,
                                  async_cmd, async_parallel_cmd};
  for (const CLI::App* app : apps) {
    // CLI::App::help would describe the subcommand that was parsed instead.
    std::string path = app->get_name();
    // Walks up to the root to build the full usage name: for sync it grows from "sync" to "infer
    // sync", "mode infer sync" and finally the application name in front.
    for (const CLI::App* up = app->get_parent(); up != nullptr; up = up->get_parent())
      path = up->get_name() + " " + path;
    std::cout << app->get_formatter()->make_help(app, path, CLI::AppFormatMode::Normal) << '\n';
  }
  std::cout << quickstart(program_name) << std::flush;
  std::exit(0);
}

}  // namespace tvx::wox::modelrun::args_parser
