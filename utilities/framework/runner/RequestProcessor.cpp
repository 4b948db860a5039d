#include "runner/RequestProcessor.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "concurrent/Monitor.hpp"
#include "exit/ProcessExit.hpp"

namespace tvx::wox::runner {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("RequestProcessor");

int32_t current_thread_id() { return static_cast<int32_t>(::syscall(SYS_gettid)); }

// An error line must not end a task body: once the process's error limit is
// reached the logger throws after writing the line, and the pipeline has to go
// on so that barriers and waits end.
void log_error(const std::shared_ptr<logger::LoggerFacade>& logger, const std::string& line) {
  try {
    logger->error(line);
  } catch (const std::exception&) {
  }
}

void log_warning(const std::shared_ptr<logger::LoggerFacade>& logger, const std::string& line) {
  try {
    logger->warn(line);
  } catch (const std::exception&) {
  }
}

std::string name_of(const std::shared_ptr<IRequest>& request) {
  try {
    return request->get_instance_name();
  } catch (const std::exception&) {
    return "(unnamed)";
  }
}

}  // namespace

// ---------------------------------------------------------------- BarrierRequest

RequestProcessor::BarrierRequest::BarrierRequest(uint64_t request_id, std::shared_ptr<RequestProcessor> processor)
    : request_id(request_id), processor(std::move(processor)) {}

std::string RequestProcessor::BarrierRequest::get_instance_name() {
  return "BarrierRequest" + std::to_string(request_id);
}

void RequestProcessor::BarrierRequest::execute() { processor->wait_until_empty(*processor->completion_queue); }

// ---------------------------------------------------------------- RequestProcessor

// Formatted only when it is written: submissions are on the hot road.
void RequestProcessor::trace(const char* operation) const {
  if (logger->get_log_level() <= spdlog::level::trace) logger->trace(fmt::format("{},{}", name, operation));
}

RequestProcessor::RequestProcessor(std::string name)
    : name(std::move(name)), logger(L), pause([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

RequestProcessor::~RequestProcessor() = default;

void RequestProcessor::init() {
  trace("init");
  request_queue = RequestQueue::make("req_q_" + name);
  completion_queue = RequestQueue::make("comp_q_" + name);
  request_task = TaskT::make("request_queue_processing_task_" + name, &RequestProcessor::request_body);
  completion_task = TaskT::make("completion_queue_processing_task_" + name, &RequestProcessor::completion_body);
}

void RequestProcessor::run() {
  trace("run");
  if (!request_task) {
    log_error(logger, fmt::format("{},run before init: nothing started", name));
    return;
  }
  auto self = shared_from_this();
  utils::register_stoppable(std::static_pointer_cast<utils::Stoppable>(self));
  request_task->run(self);
  completion_task->run(self);
}

void RequestProcessor::exit() { trace("exit"); }

void RequestProcessor::queue(std::shared_ptr<IRequest> request) {
  if (!request_queue) throw std::logic_error(fmt::format("{}: request submitted before init", name));
  if (is_stopping()) {
    log_warning(logger, fmt::format("{},stopped: request {} dropped", name, name_of(request)));
    return;
  }
  request_queue->push(std::move(request));
}

void RequestProcessor::submit(std::shared_ptr<IRequest> request) {
  trace("submit");
  queue(std::move(request));
}

void RequestProcessor::submit_and_wait(std::shared_ptr<IRequest> request) {
  trace("submit_and_wait");
  const uint64_t id = request->get_request_id();
  queue(std::move(request));
  queue(std::make_shared<BarrierRequest>(id, shared_from_this()));
}

void RequestProcessor::wait_and_submit(std::shared_ptr<IRequest> request) {
  trace("wait_and_submit");
  queue(std::make_shared<BarrierRequest>(request->get_request_id(), shared_from_this()));
  queue(std::move(request));
}

void RequestProcessor::wait_for_queue_completion() {
  trace("wait_for_queue_completion");
  if (!request_queue) return;
  // The request stage moves a request on before it takes it off the request
  // queue, so once that queue is empty everything is in the completion queue.
  wait_until_empty(*request_queue);
  wait_until_empty(*completion_queue);
  // A stop made by a thread ending the process ends this wait too; the
  // caller (never a runner thread) must not go on with its work meanwhile.
  utils::hold_if_exiting();
}

void RequestProcessor::wait_until_empty(RequestQueue& queue) {
  const auto monitor = concurrent::Monitor::get_instance();
  while (!monitor->should_stop() && !is_stopping()) {
    if (queue.wait_empty(kLookTimeout)) return;
    pause_between_looks();
  }
}

void RequestProcessor::set_pause(Pause replacement) {
  std::lock_guard<std::mutex> lock(pause_mutex);
  pause = std::move(replacement);
}

void RequestProcessor::pause_between_looks() {
  Pause current;
  {
    std::lock_guard<std::mutex> lock(pause_mutex);
    current = pause;
  }
  current(kRetryPause);
}

bool RequestProcessor::run_stage(const std::shared_ptr<IRequest>& request, bool request_stage) {
  const char* step = request_stage ? "prepare" : "finalize";
  try {
    if (request_stage) {
      request->prepare();
      step = "execute";
      request->execute();
    } else {
      request->finalize();
      step = "check";
      request->check();  // the answer is the request's business
    }
    return true;
  } catch (const std::exception& e) {
    log_error(logger, fmt::format("{},request {} failed in {}: {}; its remaining steps are skipped", name,
                                  name_of(request), step, e.what()));
  } catch (...) {
    log_error(logger, fmt::format("{},request {} failed in {} with a non-standard exception; its remaining steps "
                                  "are skipped",
                                  name, name_of(request), step));
  }
  return false;
}

void RequestProcessor::request_body(std::shared_ptr<TaskT> task, std::shared_ptr<RequestProcessor> self) {
  for (;;) {
    task->advance();
    if (task->is_aborted()) return;
    const auto front = self->request_queue->tpeek(kLookTimeout);
    // Stopped meanwhile: what is queued is left to stop.
    if (!front || task->is_aborted()) continue;
    const std::shared_ptr<IRequest>& request = *front;
    // A request that failed here has nothing left to finish.
    if (self->run_stage(request, true)) self->completion_queue->push(request);
    self->request_queue->try_pop();
  }
}

void RequestProcessor::completion_body(std::shared_ptr<TaskT> task, std::shared_ptr<RequestProcessor> self) {
  for (;;) {
    task->advance();
    if (task->is_aborted()) return;
    const auto front = self->completion_queue->tpeek(kLookTimeout);
    if (!front || task->is_aborted()) continue;
    self->run_stage(*front, false);
    self->completion_queue->try_pop();
  }
}

void RequestProcessor::stop() {
  // The first caller does the work; no lock is held while it waits, so a
  // request that ends the process meanwhile does not wait on it.
  if (stop_claimed.exchange(true, std::memory_order_acq_rel)) return;
  if (request_task) {
    for (const auto& task : {request_task, completion_task}) task->abort();
    // Ends the tasks' one-second looks and the barrier's wait at once.
    request_queue->stop();
    completion_queue->stop();
  }
  // Set last: whoever sees it knows that no task takes on new work.
  stopping.store(true, std::memory_order_release);
  if (!request_task) return;
  const int32_t me = current_thread_id();
  for (const auto& task : {request_task, completion_task}) {
    // A step running on this very task cannot be waited for (a request that
    // ends the process); its loop ends after the step.
    if (task->get_pid() == me) continue;
    if (auto done = task->get_completion(); done.valid()) done.wait();
  }
  // Oldest first: what was already executed, then what never started.
  std::vector<std::string> dropped;
  for (const auto& queue : {completion_queue, request_queue})
    while (auto request = queue->try_pop()) dropped.push_back(name_of(*request));
  if (!dropped.empty()) {
    std::string names;
    for (const auto& n : dropped) names += (names.empty() ? "" : " ") + n;
    log_warning(logger, fmt::format("{},stopped with {} pending request(s), dropped: {}", name, dropped.size(), names));
  }
}

}  // namespace tvx::wox::runner
