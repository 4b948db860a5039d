// A utility with one test tool, run by the tests as a subprocess on the
// framework's own main. Its options say what each step does (return true or
// false, or throw) and what it leaves to the runner; "probe: " lines on
// standard output report what happened.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/BaseWoxApp.hpp"
#include "app/WoxUtility.hpp"
#include "exit/ProcessExit.hpp"
#include "logger/Logger.hpp"
#include "requests/BaseHostRequest.hpp"
#include "runner/DeviceRunner.hpp"

namespace {

using tvx::wox::common::app1::BaseWoxApp;
using namespace std::chrono_literals;

const std::shared_ptr<tvx::wox::logger::LoggerFacade> L = tvx::wox::logger::LoggerFactory::make("Probe");

void report(const std::string& text) { std::cout << "probe: " << text << std::endl; }

int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Threads of the runner's tasks still listed by the kernel ("task_request_qu"
// and "task_completion" are their names cut to 15 characters).
int runner_threads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("task_request_", 0) == 0 || name.rfind("task_completion", 0) == 0) ++count;
  }
  closedir(dir);
  return count;
}

// Runs once main has returned, before the static objects made before it are
// destroyed. A thread that has signalled its end may still be leaving, so it
// looks again for a while (a hang guard, not a pace).
void report_threads_at_exit() {
  int left = runner_threads();
  for (int i = 0; i < 1000 && left > 0; ++i) {
    std::this_thread::sleep_for(10ms);
    left = runner_threads();
  }
  report("runner threads at exit=" + std::to_string(left));
}

// Set once the busy request is executing.
std::mutex busy_mutex;
std::condition_variable busy_cv;
bool busy_started = false;

// A request that reports its steps; a busy one sleeps in execute, a fatal
// one ends the process from the request thread.
class ProbeRequest final : public tvx::wox::runner::BaseHostRequest {
 public:
  enum class Kind { Quick, Busy, Fatal };
  ProbeRequest(uint64_t id, Kind kind, int code = 0) : BaseHostRequest(id, nullptr), kind(kind), code(code) {}

  void prepare() override { report("request " + instance_name + " prepare"); }
  void execute() override {
    report("request " + instance_name + " execute");
    if (kind == Kind::Busy) {
      {
        std::lock_guard<std::mutex> lock(busy_mutex);
        busy_started = true;
      }
      busy_cv.notify_all();
      std::this_thread::sleep_for(2s);
      report("request " + instance_name + " execute done");
    }
    if (kind == Kind::Fatal) tvx::wox::utils::exit_process(code);
  }
  void finalize() override { report("request " + instance_name + " finalize"); }

 private:
  Kind kind;
  int code;
};

class ProbeTool : public BaseWoxApp {
 public:
  using BaseWoxApp::BaseWoxApp;

  void add_arguments() override {
    args->add_argument<std::string>("", "init", "init: true, false, throw, error-limit or other-throw", false);
    args->add_argument<std::string>("", "run", "run: the same choices", false);
    args->add_argument<bool>("", "busy", "run leaves a busy request and two queued ones to a runner", false);
    args->add_argument<int32_t>("", "exit-helper", "run ends the process through the exit helper", false);
    args->add_argument<int32_t>("", "exit-from-request", "a request ends the process through the exit helper",
                                false);
  }

  bool init() override {
    std::atexit(report_threads_at_exit);
    BaseWoxApp::init();
    report("step=init");
    return step("init");
  }

  bool run() override {
    report("step=run");
    if (args->is_set("busy") || args->is_set("exit-helper")) start_runner(true);
    if (const auto code = args->get<int32_t>("exit-from-request")) {
      start_runner(false);
      runner->submit(0, std::make_shared<ProbeRequest>(9, ProbeRequest::Kind::Fatal, *code));
      runner->wait_for_queue_completion(0);
      report("the fatal request returned");
    }
    if (const auto code = args->get<int32_t>("exit-helper")) {
      wait_until_busy();
      tvx::wox::utils::exit_process(*code);
    }
    const bool result = step("run");
    report("run ended at=" + std::to_string(monotonic_ms()));
    return result;
  }

  bool wait() override {
    report("step=wait");
    return BaseWoxApp::wait();
  }

  bool stop() override {
    report("step=stop");
    return BaseWoxApp::stop();
  }

  bool exit() override {
    report("step=exit at=" + std::to_string(monotonic_ms()));
    return BaseWoxApp::exit();
  }

  std::optional<std::string> get_documentation() override { return std::string("# probe\nthe framework's test tool"); }

 private:
  bool step(const std::string& which) {
    const std::string mode = args->get<std::string>(which).value_or("true");
    if (mode == "throw") throw std::runtime_error("probe " + which + " threw");
    if (mode == "other-throw") throw 42;
    if (mode == "error-limit") {
      // The process's error limit is 1: the first error line throws.
      tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(1);
      L->error("probe " + which + " reached the error limit");
    }
    return mode != "false";
  }

  void start_runner(bool busy) {
    runner = std::make_shared<tvx::wox::runner::DeviceRunner>("runner", 1);
    runner->init();
    runner->run();
    if (!busy) return;
    runner->submit(0, std::make_shared<ProbeRequest>(1, ProbeRequest::Kind::Busy));
    runner->submit(0, std::make_shared<ProbeRequest>(2, ProbeRequest::Kind::Quick));
    runner->submit(0, std::make_shared<ProbeRequest>(3, ProbeRequest::Kind::Quick));
  }

  static void wait_until_busy() {
    std::unique_lock<std::mutex> lock(busy_mutex);
    busy_cv.wait(lock, [] { return busy_started; });
  }

  std::shared_ptr<tvx::wox::runner::DeviceRunner> runner;
};

const tvx::wox::common::app1::ToolRegistration registration(
    "probe", "utility framework test tool",
    [](std::shared_ptr<tvx::wox::common::args::Args> args, int argc, char** argv) {
      return std::make_shared<ProbeTool>("probe", std::move(args), argc, argv);
    });

}  // namespace
