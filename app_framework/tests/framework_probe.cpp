// A small tool on the framework, run by the tests as a subprocess. Its own
// options choose the step that fails and the lines it logs; "probe: " lines
// on standard output report what it saw.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/WoxUtility.hpp"
#include "concurrent/ThreadName.hpp"
#include "conf_mgmnt/ConfigDb.hpp"
#include "logger/Logger.hpp"
#include "rand/Random.hpp"

namespace {

using tvx::wox::common::app1::BaseWoxApp;
using tvx::wox::common::app1::WoxUtility;
using tvx::wox::logger::LoggerFacade;
using tvx::wox::logger::LoggerFactory;

// Made before main, like every component logger: they start out pending.
std::shared_ptr<LoggerFacade> L = LoggerFactory::make("Probe");
// Same component name as L but a logger name of its own, so a level configured for "ProbeNamed"
// can be told apart from the default.
std::shared_ptr<LoggerFacade> L_named = LoggerFactory::make("ProbeNamed", "Probe");

// std::endl flushes, so the report is out even if a later step ends the process abruptly.
void report(const std::string& text) { std::cout << "probe: " << text << std::endl; }

// "level:text" logs through the one-name logger, "level@name:text" through
// the named one.
void emit(const std::string& entry) {
  // Only the first colon splits, so "warn@ProbeNamed:a:b" gives the level warn, the logger
  // ProbeNamed and the text "a:b". An entry without a colon is ignored.
  const auto colon = entry.find(':');
  if (colon == std::string::npos) return;
  std::string level = entry.substr(0, colon);
  const std::string text = entry.substr(colon + 1);
  std::shared_ptr<LoggerFacade> facade = L;
  if (const auto at = level.find('@'); at != std::string::npos) {
    // ProbeNamed reuses the facade made before main, while any other name gets a new facade for
    // each line, made at the moment of logging.
    facade = level.substr(at + 1) == "ProbeNamed" ? L_named : LoggerFactory::make(level.substr(at + 1), "Probe");
    level = level.substr(0, at);
  }
  // A maximum that is reached shows up as an exception from the logging call. It is reported and
  // swallowed, so the remaining lines are still logged. An unknown level matches none of the tests
  // and logs nothing.
  try {
    if (level == "trace") facade->trace(text);
    if (level == "debug") facade->debug(text);
    if (level == "info") facade->info(text);
    if (level == "warn") facade->warn(text);
    if (level == "error") facade->error(text);
    if (level == "critical") facade->critical(text);
  } catch (const std::runtime_error& e) {
    report(std::string("thrown=") + e.what());
  }
}

class ProbeApp : public BaseWoxApp {
 public:
  using BaseWoxApp::BaseWoxApp;

  // Every option may be left out; the steps below read them through is_set or with a fallback
  // value.
  void add_arguments() override {
    args->add_argument<std::string>("", "fail", "step that returns false: init, run, wait or exit", false);
    args->add_argument<std::vector<std::string>>("", "emit", "lines logged by run: level[@logger]:text", false);
    args->add_argument<std::vector<std::string>>("", "early", "lines logged before the logger is set up", false);
    args->add_argument<int32_t>("", "repeat", "times each line is logged", false);
    args->add_argument<bool>("", "thread", "log one line from a thread without a name", false);
    args->add_argument<bool>("", "no-doc", "the tool has no documentation", false);
    args->add_argument<bool>("", "dump", "report the configuration", false);
    args->add_argument<std::vector<std::string>>("", "query", "configdb lookups: type:key", false);
    args->add_argument<bool>("", "draw", "report two random numbers", false);
    args->add_argument<int32_t>("", "code-sink", "logger section built in code with this sink type", false);
  }

  // The order is the point of this step: limits first, then the base's set-up, then the reports
  // that need the configuration, then the early lines, and init_logger last, so that early lines
  // are logged while the loggers are still pending.
  bool init() override {
    // Read from the environment and ahead of the base's init, so that the limits already hold for
    // whatever is logged there.
    if (std::getenv("PROBE_LIMITS_AT_ONE") != nullptr) {
      // As tight as a program can start: the first warning or error throws.
      LoggerFactory::get_instance()->set_max_error_count(1);
      LoggerFactory::get_instance()->set_max_warn_count(1);
    }
    BaseWoxApp::init();
    report("step=init");
    if (args->is_set("dump")) dump();
    // value_or returns the vector by value and the loop keeps it alive, although the optional it
    // came from is gone before the first pass.
    for (const auto& query : args->get<std::vector<std::string>>("query").value_or(std::vector<std::string>{})) {
      lookup(query);
    }
    if (args->is_set("draw")) {
      // The bound 1 << 30 is 1073741824, which still fits into int32_t.
      report("draw=" + std::to_string(tvx::wox::rand::rand_int32_uniform(0, 1 << 30)) + "," +
             std::to_string(tvx::wox::rand::rand_int32_uniform(0, 1 << 30)));
    }
    // Leaves before the early lines and before init_logger, so a failing init never sets the
    // loggers up.
    if (fails("init")) return false;
    for (const auto& entry : args->get<std::vector<std::string>>("early").value_or(std::vector<std::string>{})) {
      emit(entry);
    }
    if (const auto sink_type = args->get<int32_t>("code-sink")) {
      // Replaces the whole logger section, including anything read from a file. Fields other than
      // the sink type keep the defaults of LoggerConfiguration. It has to happen before
      // init_logger.
      configuration->logger = std::make_shared<tvx::wox::conf_mgmnt::LoggerConfiguration>();
      configuration->logger->sink_type = *sink_type;
    }
    init_logger();
    return true;
  }

  bool run() override {
    report("step=run");
    const int repeat = args->get<int32_t>("repeat").value_or(1);
    // The list is repeated as a whole: two entries a and b with a repeat of 2 are logged as a, b,
    // a, b.
    for (int i = 0; i < repeat; ++i) {
      for (const auto& entry : args->get<std::vector<std::string>>("emit").value_or(std::vector<std::string>{})) {
        emit(entry);
      }
    }
    // The thread gets no name on purpose, and it is joined at once so that its line is written
    // before the step ends.
    if (args->is_set("thread")) std::thread([] { L->info("from a thread", 7); }).join();
    // Checked last, so a run that is told to fail has still logged its lines.
    return !fails("run");
  }

  // No one-second pause: the tests run the probe many times.
  bool wait() override {
    report("step=wait");
    return !fails("wait");
  }

  bool exit() override {
    report("step=exit");
    return !fails("exit");
  }

  std::optional<std::string> get_documentation() override {
    if (args->is_set("no-doc")) return std::nullopt;
    return std::string("# Probe\nthe framework's test tool");
  }

 private:
  // Without the option the value is the empty string, which equals no step name, so no step fails.
  bool fails(const std::string& step) const { return args->get<std::string>("fail").value_or("") == step; }

  void dump() const {
    // The configuration and its logger section can each be null; a null one is reported as none or
    // absent and ends the dump there.
    const auto config = get_configuration();
    if (!config) {
      report("configuration=none");
      return;
    }
    report("program=" + config->executable_path);
    report("dir=" + config->program_dir);
    report("output=" + config->output_dir);
    report("app=" + config->app_name);
    report(std::string("util=") + (config->util ? "present" : "absent"));
    if (!config->logger) {
      report("logger=absent");
      return;
    }
    const auto& section = *config->logger;
    report("logger sink=" + std::to_string(section.sink_type) + " path=" + section.file_sink_path +
           " level=" + std::to_string(section.default_log_level));
    for (const auto& [logger_name, level] : section.logger_levels) {
      report("logger level " + logger_name + "=" + std::to_string(level));
    }
  }

  static void lookup(const std::string& query) {
    using tvx::wox::conf_mgmnt::ConfigDb;
    // Splits at the first colon, so a key may contain further ones. Without a colon, npos + 1
    // wraps to 0 and the whole query serves as both type and key.
    const auto colon = query.find(':');
    const std::string type = query.substr(0, colon);
    const std::string key = query.substr(colon + 1);
    // Stays in place for a key without a value and for an unknown type alike. Strings are quoted
    // below so that an empty one, '', differs from a missing one.
    std::string value = "missing";
    if (type == "bool") {
      if (const auto v = ConfigDb::get_bool(key)) value = *v ? "true" : "false";
    } else if (type == "string") {
      if (const auto v = ConfigDb::get_string(key)) value = "'" + *v + "'";
    } else if (type == "uint32") {
      if (const auto v = ConfigDb::get_uint32(key)) value = std::to_string(*v);
    }
    report("configdb " + type + ":" + key + "=" + value);
  }
};

// Built during static initialisation, so the tool is in the registry before main asks for an
// instance. The application itself is made later, when the function is called.
const tvx::wox::common::app1::ToolRegistration registration(
    "probe", "framework test tool", [](std::shared_ptr<tvx::wox::common::args::Args> args, int argc, char** argv) {
      return std::make_shared<ProbeApp>("probe", std::move(args), argc, argv);
    });

// Held at namespace scope, so the tool and its application live on after main returns, until
// static objects are destroyed.
std::shared_ptr<WoxUtility> current_tool;

}  // namespace

int main(int argc, char** argv) {
  // Comes first so that lines logged from this thread carry its name and id instead of n/a_0.
  tvx::wox::concurrent::task_setup_current_name_pid("telvix_main");
  current_tool = WoxUtility::instance();
  // A parent process sees the -1 as exit status 255, since only the low eight bits are passed on.
  return current_tool->run(argc, argv) ? 0 : -1;
}
