#include "signal_handler/SignalHandler.hpp"

#include <utility>

#include <fmt/format.h>

#include "common/zt_status_code.h"
#include "concurrent/Monitor.hpp"
#include "flows/IFlow.hpp"

namespace tvx::wox::proxy::signal_handler {

namespace {

// Built while the program starts, like the other process-wide services.
[[maybe_unused]] const auto process_handler = SignalHandler::get_instance();

}  // namespace

std::shared_ptr<SignalHandler> SignalHandler::get_instance() {
  static const std::shared_ptr<SignalHandler> instance = std::make_shared<SignalHandler>("SignalHandler");
  return instance;
}

// The queue is handed to the watchdog by init, not here: the watchdog's first
// use starts its thread, and the daemon may still fork after static
// initialisation, which would leave the child without that thread.
SignalHandler::SignalHandler(std::string name)
    : name_(std::move(name)),
      queue_(std::make_shared<FlowQueue>(fmt::format("queue_{}", "thermal_flow_processing_queue"))),
      logger_(logger::LoggerFactory::make("SignalHandler", "SignalHandler")) {}

std::string SignalHandler::get_name() { return name_; }

void SignalHandler::init() {
  concurrent::Monitor::get_instance()->observe(queue_);
  task_ = WorkerTask::make("thermal_flow_processing_task", &SignalHandler::worker);
}

void SignalHandler::run() {
  if (!task_) {
    logger_->error(name_, ": run before init, no worker to start");
    return;
  }
  // The worker holds the queue, not the handler, so it never outlives what it uses.
  task_->run(queue_);
}

void SignalHandler::exit() {
  if (task_) task_->abort();
  // Wakes a worker that waits on an empty queue, so that it sees the stop flag.
  queue_->stop();
}

bool SignalHandler::submit_flow(std::shared_ptr<flows::IFlow> flow) {
  logger_->trace(name_, ": submit_flow");
  if (!flow) {
    logger_->error(name_, ": flow instance doesn't exist");
    return false;
  }
  logger_->debug(name_, ": submitting the flow to thermal flow processing queue");
  queue_->push(std::move(flow));
  return true;
}

int32_t SignalHandler::worker(WorkerTask::Ptr task, std::shared_ptr<FlowQueue> queue) {
  for (;;) {
    task->advance();
    if (task->is_aborted()) break;
    std::optional<std::shared_ptr<flows::IFlow>> next = queue->pop();
    if (!next) {
      // Only a stopped queue answers empty; nothing can be taken from it any more.
      if (queue->is_stopped()) break;
      continue;
    }
    std::shared_ptr<flows::IFlow> flow = std::move(*next);
    if (!flow) continue;
    const zt_status_code status = flow->begin();
    if (status == ZT_SUCCESS || status == ZT_PARTIAL_SUCCESS) flow->wait();
    flow->finish();
  }
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::proxy::signal_handler
