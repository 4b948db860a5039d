#pragma once
// A runner of host requests on one device: a fixed list of request processors
// named <name>0, <name>1, ... Its destructor (and the process exit helper)
// stops their tasks and waits for them.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logger/Logger.hpp"
#include "runner/IRequestProcessor.hpp"
#include "runner/IRunner.hpp"

namespace tvx::wox::runner {

class DeviceRunner : public IRunner, public std::enable_shared_from_this<DeviceRunner> {
 public:
  // A count of 0 (or less) leaves the runner without processors, with a
  // critical line; every indexed operation then fails.
  DeviceRunner(std::string name, int32_t request_processor_count);
  ~DeviceRunner() override;
  DeviceRunner(const DeviceRunner&) = delete;
  DeviceRunner& operator=(const DeviceRunner&) = delete;

  void init() override;
  void run() override;
  void exit() override;
  void submit(uint32_t index, std::shared_ptr<IRequest> request) override;
  void wait_and_submit(uint32_t index, std::shared_ptr<IRequest> request) override;
  void submit_and_wait(uint32_t index, std::shared_ptr<IRequest> request) override;
  void wait_for_all_and_submit(uint32_t index, std::shared_ptr<IRequest> request) override;
  void submit_and_wait_for_all(uint32_t index, std::shared_ptr<IRequest> request) override;
  void wait_for_queue_completion(uint32_t index) override;
  void wait_for_all_queues() override;

  // Stops every processor's tasks and waits for them; queued requests are
  // dropped with a warning.
  void stop();

  const std::string& get_name() const { return name; }
  const std::vector<std::shared_ptr<IRequestProcessor>>& get_processors() const { return processors; }

 private:
  IRequestProcessor& at(uint32_t index) const;

  std::string name;
  std::shared_ptr<logger::LoggerFacade> logger;
  std::vector<std::shared_ptr<IRequestProcessor>> processors;
};

}  // namespace tvx::wox::runner
