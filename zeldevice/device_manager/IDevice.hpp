#pragma once
// One accelerator endpoint as the proxy's components see it. The load
// balancer's view (IWorker) is its base.
#include <cstdint>
#include <memory>
#include <string>

#include "common/proxy_enums.hpp"
#include "common/zt_status_code.h"
#include "lb/IWorker.hpp"

namespace tvx::wox::zeldevice {
class IZelIO;
}

namespace tvx::wox::proxy::lb {
class IWorkItem;
}

namespace tvx::wox::proxy::device_manager {

class IDevice : public lb::IWorker {
 public:
  ~IDevice() override = default;
  virtual std::string get_name() = 0;
  // Brings the chip up; 0 when it is ready for work.
  virtual zt_status_code init() = 0;
  // Starts the device's tasks.
  virtual zt_status_code run() = 0;
  // Stops the tasks and the backend; always 0.
  virtual zt_status_code exit() = 0;
  // Queues a flow by its work type; 203 for a type no queue takes.
  virtual zt_status_code submit(std::shared_ptr<lb::IWorkItem> item) = 0;
  // The endpoint id: the device's bit number in an endpoint mask.
  virtual uint64_t get_id() = 0;
  // The same id, without a log line.
  virtual uint64_t get_device_id() = 0;
  virtual std::shared_ptr<zeldevice::IZelIO> get_zel_io() = 0;
  // Aborts every flow queued on the device's infer, wait and model queues.
  virtual int32_t abort_all_flows() = 0;
};

}  // namespace tvx::wox::proxy::device_manager
