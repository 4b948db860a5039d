// modelrun: prints its banner, parses the command line over the
// configuration read at start-up, validates and dumps it, and drives the
// application of the configured mode through its four steps.
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "app/AppFactory.hpp"
#include "app/ModelrunArgs.hpp"
#include "concurrent/ThreadName.hpp"
#include "config/Config.hpp"
#include "logger/Logger.hpp"
#include "mode/BaseApp.hpp"

namespace {

namespace logger = tvx::wox::logger;
using tvx::wox::modelrun::config::Config;

const std::shared_ptr<logger::LoggerFacade> L =
    logger::LoggerFactory::make("AppFactory");  // main shares the factory's unit name

void print_banner(int argc, char** argv) {
  std::ostringstream banner;
  const char* const box = "*---------------------------------------------------------------*\n";
  banner << box << "*              Neural Network Inference Application             *\n" << box;
  banner << "\nRun: \n";
  std::error_code ec;
  banner << "working directory: " << std::filesystem::current_path(ec).string() << "\n";
  for (int i = 0; i < argc; ++i) banner << argv[i] << " ";
  banner << "\n";
  banner << "the app expects the inputs as raw tensors. The inputs are assumed to be preprocessed and written to a "
            "file\n"
         << "the inputs have to be in the below format:\n"
         << "<input_image_name>/quantized/layer<layer_id>-<blob_name>-<blob_id>_input_zt.dat\n"
         << "and the golden inputs in the below format:\n"
         << "<input_image_name>/quantized/<layer_name>-<layer_id>-<blob_name>-<blob_id>\n";
  std::cout << banner.str() << std::flush;
}

// The applications' steps run inside this; an exception that leaves them
// (the error limit's among them) ends the run with status 1.
int run_application(tvx::wox::modelrun::config::ModelrunParameters& params) {
  std::shared_ptr<tvx::wox::modelrun::mode::IApp> app;
  try {
    app = tvx::wox::modelrun::app::AppFactory::create_app(&params);
    if (!app) return 1;
    app->init();
    app->run();
    app->wait();
    app->exit();
  } catch (const std::exception& e) {
    try {
      L->error("run stopped by exception:", e.what());
      // What the application holds (models, groups, session) is given back
      // as at a normal end, and its report covers what ran.
      if (app) app->exit();
    } catch (...) {
    }
    return 1;
  }
  return 0;
}

extern "C" void on_stop_signal(int signal_number) { tvx::wox::modelrun::mode::BaseApp::request_stop(signal_number); }

// The CNN runs stop at their next inference on SIGINT or SIGTERM and still
// write their statistics and unload their models; a second signal ends the
// process at once. The other modes keep the default: they end by themselves.
void install_stop_handlers(const tvx::wox::modelrun::config::ModelrunParameters& params) {
  const auto& mode = params.mode;
  const bool loops = mode.type == "factory_test" || (mode.type == "infer" && mode.infer.type != "llm");
  if (!loops) return;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  tvx::wox::concurrent::task_setup_current_name_pid("main");
  auto* loggers = logger::LoggerFactory::get_instance();
  loggers->set_max_error_count(-1);
  print_banner(argc, argv);

  tvx::wox::modelrun::app::ModelrunArgs args("modelrun");
  args.parse(argc, argv);
  // A configuration file named on the command line that did not load.
  if (!args.process_args()) return 1;

  Config& config = Config::get_instance();
  // The start-up file failed to load (its error line is above) and no other replaced it.
  if (!config.last_read_succeeded()) return 1;
  config.validate();
  auto& params = config.get_parameters();
  // A folder that cannot take the first file of the run takes none of the others.
  if (!config.print()) return 1;
  if (params.log.max_error_count > 0) loggers->set_max_error_count(params.log.max_error_count);

  install_stop_handlers(params);
  const int ran = run_application(params);
  if (const int signal_number = tvx::wox::modelrun::mode::BaseApp::stop_signal(); signal_number != 0) {
    L->warn("the run was stopped by", signal_number == SIGINT ? "SIGINT" : "SIGTERM",
            "; its statistics cover what ran before");
    return 128 + signal_number;
  }
  if (ran != 0) return 1;
  // Failed set-up, inferences, comparisons or unloads are logged as errors.
  return loggers->get_logged_error_count() > 0 ? 1 : 0;
}
