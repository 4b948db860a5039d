/*
 * Turns the parsed subcommands and options into a tree of settings and lays it over the
 * configuration. A configuration file is read first and the command-line tree applied last, so the
 * order of these two steps must stay. In between, the chosen subcommand sets the mode type, and an
 * override text fills that mode's models.
 */
#include "app/ModelrunArgs.hpp"

#include "config/Config.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::app {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("AppArgs");

// An option that was not created counts as not given.
bool given(const CLI::Option* option) { return option != nullptr && option->count() > 0; }
}  // namespace

bool ModelrunArgs::process_args() {
  L->trace("ModelrunArgs::process_args");
  if (given(config_option) && !config::Config::get_instance().read_yaml_file(config_path)) return false;

  if (stats_cmd->parsed() && given(device_stats_flag)) params.stats.device_stats = true;

  auto& mode = params.mode;
  if (mode_cmd->parsed()) {
    if (infer_cmd->parsed()) {
      mode.type = "infer";
      // Shared by sync and async, which have the same flags. A flag is only ever switched on here;
      // an absent one leaves its field untouched.
      const auto loop_app = [this](const std::string& type, const LoopFlags& options, config::LoopAppParameters& app) {
        params.mode.infer.type = type;
        if (given(options.override_option)) apply_model_override(type);
        if (given(options.run_once_and_for_all)) app.run_once_and_for_all = true;
        if (given(options.dump_only_errors)) app.dump_only_errors = true;
        if (given(options.dump_with_timestamp)) app.dump_with_timestamp = true;
      };
      // Only the first of the inference subcommands given counts.
      if (sync_cmd->parsed()) {
        loop_app("sync", sync_options, mode.infer.sync);
      } else if (async_cmd->parsed()) {
        loop_app("async", async_options, mode.infer.async);
      } else if (async_parallel_cmd->parsed()) {
        mode.infer.type = "async_parallel";
        // This mode takes only the override, so it does not go through loop_app.
        if (given(async_parallel_override)) apply_model_override("async_parallel");
      }
    } else if (ifc_perf_cmd->parsed()) {
      mode.type = "ifc_perf";
    } else if (factory_test_cmd->parsed()) {
      mode.type = "factory_test";
      if (given(factory_test_override)) apply_model_override("factory_test");
    } else if (list_devices_cmd->parsed()) {
      mode.type = "list_devices";
    }
  }

  config::Config::get_instance().override_config_with_cmdline_args(params);
  return true;
}

}  // namespace tvx::wox::modelrun::app
