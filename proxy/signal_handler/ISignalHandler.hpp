#pragma once
// A single worker that executes handed-over flows one after another, on a
// thread of its own, away from the client connections and the device threads.
// The endpoint thermal flow hands itself to it from its run.
#include <memory>
#include <string>

namespace tvx::wox::proxy::flows {
class IFlow;
}

namespace tvx::wox::proxy::signal_handler {

class ISignalHandler {
 public:
  virtual ~ISignalHandler() = default;

  virtual std::string get_name() = 0;
  // Creates the worker task, replacing one created before.
  virtual void init() = 0;
  // Starts the worker created by init.
  virtual void run() = 0;
  // Asks the worker to stop; flows still queued are not run.
  virtual void exit() = 0;
  // Queues a flow behind those already queued; false for an empty flow.
  virtual bool submit_flow(std::shared_ptr<flows::IFlow> flow) = 0;
};

}  // namespace tvx::wox::proxy::signal_handler
