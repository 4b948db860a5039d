/*
 * Carries an application from its raw command line to a usable configuration. init drives the
 * sequence: the common options are declared before the derived class's own, parsing fills the
 * shared args object, and the seed, the configuration and the logging options are then taken from
 * it. A start-up that cannot go on ends the process here, so init has no path that returns false.
 * init_logger is a separate step that reads the logger section left by load_configuration, and so
 * belongs after init.
 */
#include "app/BaseWoxApp.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <iostream>
#include <vector>

#include "app/BuildInfo.hpp"
#include "conf_mgmnt/ConfigDb.hpp"
#include "conf_mgmnt/ConfigManager.hpp"
#include "rand/Random.hpp"
#include "utils/fs.hpp"

namespace tvx::wox::common::app1 {

// argv is kept as a pointer and not copied, so the array must stay valid until init has parsed it.
BaseWoxApp::BaseWoxApp(const std::string& name, std::shared_ptr<args::Args> args, int argc, char** argv)
    : logger(logger::LoggerFactory::make(name, "BaseWoxApp")),
      name(name),
      args(std::move(args)),
      argc(argc),
      argv(argv),
      app_name(name) {}

BaseWoxApp::~BaseWoxApp() = default;

// The types given here bind later readers: get<T> finds a value only under the type it was
// declared with.
void BaseWoxApp::add_common_arguments() {
  args->add_argument<std::string>("", "log-level", "console and file logging level (global setting)", false);
  args->add_argument<std::string>("", "log-file", "enable and direct log messages to file", false);
  args->add_argument<std::string>("", "config", "file to read configuration from", false);
  args->add_argument<int32_t>("", "random-seed", "random seed value", false);
  args->add_argument<bool>("", "man", "show detailed documentation", false);
  args->add_argument<bool>("", "version", "show version", false);
  args->add_argument<std::vector<std::string>>("", "configdb", conf_mgmnt::kConfigDbHelp, false);
}

void BaseWoxApp::load_configuration(const std::string& program, const std::string& dir,
                                    const std::string& output_dir) {
  // The logger's own maxima apply only once its section is read: until then a
  // warning or an error logged while decoding must not end start-up by itself.
  auto* factory = logger::LoggerFactory::get_instance();
  const int32_t max_error_count = factory->get_max_error_count();
  const int32_t max_warn_count = factory->get_max_warn_count();
  const auto restore_maxima = [&] {
    factory->set_max_error_count(max_error_count);
    factory->set_max_warn_count(max_warn_count);
  };
  factory->set_max_error_count(-1);
  factory->set_max_warn_count(-1);
  try {
    // The parameters must be set before get_configuration is called. The command line's logging
    // options are applied after it, on top of the section that was read.
    const auto manager = conf_mgmnt::ConfigManager::get_instance();
    manager->set_application_parameters(app_name, program, dir, output_dir, args);
    configuration = manager->get_configuration();
    if (configuration) configuration->apply_log_arguments(args);
    if (const auto entries = args->get<std::vector<std::string>>("configdb")) {
      conf_mgmnt::set_configdb_values(*entries);
    }
  } catch (const std::exception& e) {
    // std::exit does not return, so the call after the try block cannot serve this path.
    restore_maxima();
    // The program must not run on a configuration it could not read.
    std::cerr << "fatal: " << app_name << " cannot start : " << e.what() << std::endl;
    std::exit(1);
  }
  restore_maxima();
}

bool BaseWoxApp::init() {
  add_common_arguments();
  add_arguments();
  args->parse(argc, argv);

  const auto seed = args->get<int32_t>("random-seed");
  // The flag tells an explicit "--random-seed 0" from no seed at all, since both pass 0 as the
  // value.
  rand::init(seed.has_value(), seed.value_or(0));

  const std::string program =
      (argc > 0 && argv != nullptr && argv[0] != nullptr) ? utils::fs::canonical_path(argv[0]) : std::string();
  const std::string dir = utils::fs::absdir(program, false);
  // Beside the program's directory, not inside it.
  const std::string output_dir = dir + "_output";
  load_configuration(program, dir, output_dir);

  if (args->is_set("man")) {
    if (const auto documentation = get_documentation()) {
      std::cerr << *documentation << std::endl;
      std::exit(0);
    }
  }
  if (args->is_set("version")) {
    std::cerr << "commit=" << build_source_revision() << '\n'
              << "branch=" << build_source_branch() << '\n'
              << "klib=" << build_klib_release() << '\n'
              << "sysapi=" << build_sysapi_version() << std::endl;
    std::exit(0);
  }

  logger = logger::LoggerFactory::make(app_name, "BaseWoxApp");
  // Set last, so get_configuration still answers null while init is running, even once the field
  // is filled.
  initialised = true;
  return true;
}

void BaseWoxApp::init_logger() {
  // A local reference: the factory fills in its defaults without adding a
  // logger section to the configuration.
  std::shared_ptr<conf_mgmnt::LoggerConfiguration> section = configuration ? configuration->logger : nullptr;
  const int result = logger::LoggerFactory::get_instance()->init(section);
  if (result != 0) {
    std::cerr << "fatal: " << app_name << " cannot start its logger : result=" << result << std::endl;
    std::exit(-1);
  }
}

std::shared_ptr<conf_mgmnt::WoxConfiguration> BaseWoxApp::get_configuration() const {
  return initialised ? configuration : nullptr;
}

// nanosleep writes the unslept time back into the same object: a signal after 0.3 s leaves 0.7 s
// for the next round. Any other failure ends the loop, and the result is still true.
bool BaseWoxApp::wait() {
  timespec remaining{1, 0};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
  return true;
}

bool BaseWoxApp::stop() {
  logger->warn("stop is not implemented");
  return false;
}

// WoxUtility::run returns this value as the outcome of the whole run.
bool BaseWoxApp::exit() { return true; }

}  // namespace tvx::wox::common::app1
