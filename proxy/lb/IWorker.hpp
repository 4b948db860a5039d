#pragma once
// A device as the load balancer sees it. The proxy's devices derive from it.
#include <cstdint>
#include <string>
#include <utility>

#include "common/proxy_enums.hpp"

namespace tvx::wox::proxy::lb {

// (load, busy): busy is false when the device has no inference queued or
// waiting for its results, and the load is then 0.
using ActiveLoad = std::pair<double, bool>;

class IWorker {
 public:
  virtual ~IWorker() = default;
  virtual std::string get_instance_name() = 0;
  virtual ENDPOINT_STATE get_device_state() = 0;
  // The chip's thermal and power state, as an endpoint state (8 fail-safe).
  virtual ENDPOINT_STATE get_device_thermal_state() = 0;
  // The thermal state as last read from the chip (by the thermal task and the
  // flows that diagnose a chip), without touching it: the balancer runs for
  // every inference, on the event-loop thread.
  virtual ENDPOINT_STATE get_known_thermal_state() { return get_device_thermal_state(); }
  virtual int32_t set_device_state(ENDPOINT_STATE state) = 0;
  virtual ActiveLoad get_current_active_load() = 0;
  // Inferences run on the device.
  virtual uint64_t get_inference_count() = 0;
};

}  // namespace tvx::wox::proxy::lb
