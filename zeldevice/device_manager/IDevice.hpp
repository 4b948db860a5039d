#pragma once
// One accelerator endpoint as the proxy's components see it.
#include <cstdint>
#include <string>

#include "common/proxy_enums.hpp"

namespace tvx::wox::proxy::device_manager {

class IDevice {
 public:
  virtual ~IDevice() = default;
  // The endpoint id: the device's bit number in an endpoint mask.
  virtual uint64_t get_id() = 0;
  virtual std::string get_name() = 0;
  // Stores the device's state; in state 1 the device holds back its work.
  virtual int32_t set_device_state(ENDPOINT_STATE state) = 0;
  // Aborts every flow queued on the device's infer, wait and model queues.
  virtual int32_t abort_all_flows() = 0;
};

}  // namespace tvx::wox::proxy::device_manager
