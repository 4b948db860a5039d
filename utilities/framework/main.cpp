// The entry of every silicon utility: the one registered tool runs through
// banner, init, run, the one-second wait and exit. Exit status 0 when every
// step succeeded, 255 otherwise. An exception that leaves a step ends the run
// with one line on standard error and 255 (the error limit's exception adds
// none: its line is already written); either way the runners' threads are
// stopped before main returns.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/WoxUtility.hpp"
#include "concurrent/ThreadName.hpp"
#include "exit/ProcessExit.hpp"
#include "stats/SelfMonitor.hpp"
#include "stats/StatsDPublishService.hpp"

namespace {

// Every utility carries the statsd publisher and the self-monitor as static
// objects of their units; these references (kept by the compiler) link them in.
[[gnu::used]] auto* const publish_service_unit = &tvx::wox::common::stats::StatsDPublishService::get_instance;
[[gnu::used]] auto* const self_monitor_unit = &tvx::wox::common::stats::SelfMonitor::get_instance;

std::shared_ptr<tvx::wox::common::app1::WoxUtility> current_tool;

// Straight to the stream: the counting logger may be what threw.
void report_escape(const char* program, const char* what) {
  std::fprintf(stderr, "%s: stopped by an exception: %s\n", program, what);
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  tvx::wox::concurrent::task_setup_current_name_pid("telvix_main");
  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "utility";
  int status = -1;
  try {
    current_tool = tvx::wox::common::app1::WoxUtility::instance();
    if (!current_tool) {
      std::fprintf(stderr, "%s: no tool is registered in this program\n", program);
    } else {
      status = current_tool->run(argc, argv) ? 0 : -1;
    }
  } catch (const tvx::wox::logger::LimitReached&) {
    // The logger wrote the line that reached the limit; once is enough.
  } catch (const std::exception& e) {
    report_escape(program, e.what());
  } catch (...) {
    report_escape(program, "an exception that is not a standard one");
  }
  tvx::wox::utils::stop_all_runners();
  return status;
}
