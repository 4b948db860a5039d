// Runs in a subprocess of the logger tests: the level is read from the
// environment once, when the factory is built, so each case needs a new process.
#include <cstring>
#include <memory>

#include "logger/Logger.hpp"

using namespace tvx::wox;

int main(int argc, char** argv) {
  auto log = logger::LoggerFactory::make("probe");
  if (argc > 1 && std::strcmp(argv[1], "filesink") == 0) {
    auto config = std::make_shared<conf_mgmnt::LoggerConfiguration>();
    config->sink_type = conf_mgmnt::LOGGER_SINK_FILE;
    config->max_error_count = 2;
    logger::LoggerFactory::get_instance()->init(config);
    log->info("into the file");
    log->error("first error");
    try {
      log->error("second error");
    } catch (const std::runtime_error&) {
      log->info("maximum reached");
    }
    return 0;
  }
  log->trace("trace-line");
  log->debug("debug-line");
  log->info("info-line");
  log->warn("warn-line");
  log->error("error-line");
  return 0;
}
