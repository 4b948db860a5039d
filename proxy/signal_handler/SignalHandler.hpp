#pragma once
// The process-wide flow-event handler: a queue of flows and the one task that
// drives each through begin, wait and finish, strictly in submission order.
#include <memory>
#include <string>

#include "concurrent/Queue.hpp"
#include "concurrent/Task.hpp"
#include "logger/Logger.hpp"
#include "signal_handler/ISignalHandler.hpp"

namespace tvx::wox::proxy::signal_handler {

class SignalHandler : public ISignalHandler, public std::enable_shared_from_this<SignalHandler> {
 public:
  using FlowQueue = concurrent::Queue<std::shared_ptr<flows::IFlow>>;
  using WorkerTask = concurrent::Task<std::shared_ptr<FlowQueue>>;

  // The instance built while the program starts, named "SignalHandler".
  static std::shared_ptr<SignalHandler> get_instance();

  // Makes the queue "queue_thermal_flow_processing_queue"; starts nothing.
  explicit SignalHandler(std::string name);
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

  std::string get_name() override;
  void init() override;
  void run() override;
  void exit() override;
  bool submit_flow(std::shared_ptr<flows::IFlow> flow) override;

  const std::shared_ptr<FlowQueue>& get_queue() const { return queue_; }
  // Empty until init.
  const WorkerTask::Ptr& get_task() const { return task_; }

 private:
  static int32_t worker(WorkerTask::Ptr task, std::shared_ptr<FlowQueue> queue);

  std::string name_;
  std::shared_ptr<FlowQueue> queue_;
  WorkerTask::Ptr task_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

}  // namespace tvx::wox::proxy::signal_handler
