#pragma once
// modelrun's command line: one subcommand per configuration section, the run
// mode as nested subcommands. Most options write into `params`, a second
// parameter tree that is laid over the configuration afterwards.
#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "config/ModelrunParameters.hpp"

namespace tvx::wox::modelrun::args_parser {

class AppArgs : public CLI::App {
 public:
  explicit AppArgs(const std::string& app_name);
  ~AppArgs() override = default;

  // Returns 0 after a parse; a help request ends the process with status 0
  // after the full help, a parse error with status 1 after "Error: ...".
  int parse(int argc, const char* const* argv);

 protected:
  config::ModelrunParameters params = config::ModelrunParameters::for_cmdline();
  CLI::Option* config_option = nullptr;
  std::string config_path;
  std::string override_text;  // bound by every "--override"
  std::string program_name = "modelrun";  // as started: the quick starts name it so

  CLI::App* log_cmd = nullptr;
  CLI::App* stats_cmd = nullptr;
  CLI::App* connection_cmd = nullptr;
  CLI::App* mode_cmd = nullptr;
  CLI::App* sleep_cmd = nullptr;
  CLI::App* infer_cmd = nullptr;
  CLI::App* factory_test_cmd = nullptr;
  CLI::App* ifc_perf_cmd = nullptr;
  CLI::App* list_devices_cmd = nullptr;
  CLI::App* sync_cmd = nullptr;
  CLI::App* async_cmd = nullptr;
  CLI::App* async_parallel_cmd = nullptr;

  CLI::Option* device_stats_flag = nullptr;
  // The flags of sync and async, in this order: run-once, dump-only-errors, dump-with-timestamp.
  struct LoopFlags {
    CLI::Option* override_option = nullptr;
    CLI::Option* run_once_and_for_all = nullptr;
    CLI::Option* dump_only_errors = nullptr;
    CLI::Option* dump_with_timestamp = nullptr;
  };
  LoopFlags sync_options;
  LoopFlags async_options;
  CLI::Option* async_parallel_override = nullptr;
  CLI::Option* factory_test_override = nullptr;

 private:
  [[noreturn]] void print_help_and_exit() const;
  LoopFlags add_loop_app_options(CLI::App* cmd);
  CLI::Option* add_override_option(CLI::App* cmd, const std::string& help);
};

}  // namespace tvx::wox::modelrun::args_parser
