#pragma once
// The flow interface: one object per piece of work, whose life-cycle
// operations different threads call in a fixed order (init and run by the
// creator; begin, wait and finish by the thread that executes it; abort at any
// time from elsewhere). Flows are always held by shared references.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/zt_status_code.h"

namespace tvx::wox::proxy::device_manager {
class IDevice;
}

namespace tvx::wox::proxy::flows {

enum FlowState : int32_t {
  FLOW_INIT = 0,
  FLOW_ACTIVE = 1,
  FLOW_SUCCESS = 2,
  FLOW_FAILURE = 3,
  FLOW_ABORTED = 4,
  FLOW_RUNNING = 5,
};

// The detail of a flow's outcome, carried in the response header.
#pragma pack(push, 1)
struct status_code_fields {
  uint32_t status;
  uint16_t extended_code;
  uint8_t category;
  uint8_t severity;
};
#pragma pack(pop)
static_assert(sizeof(status_code_fields) == 8);

// The flow interface, in slot order.
class IFlow {
 public:
  virtual ~IFlow() = default;
  virtual std::string get_instance_name() = 0;
  virtual zt_status_code run() = 0;
  virtual zt_status_code begin() = 0;
  virtual status_code_fields wait_for_result() = 0;
  virtual zt_status_code wait() = 0;
  virtual zt_status_code finish() = 0;
  virtual zt_status_code abort() = 0;
  virtual zt_status_code init() = 0;
  virtual zt_status_code wait_for_completion() = 0;
  virtual FlowState get_flow_state() = 0;
  virtual zt_status_code get_status() = 0;
  virtual void set_flow_state(FlowState state) = 0;
  virtual std::optional<std::shared_ptr<IFlow>> get_parent_flow() = 0;
  virtual std::optional<std::shared_ptr<std::vector<std::shared_ptr<IFlow>>>> get_subflows() = 0;
  virtual std::shared_ptr<device_manager::IDevice> get_device() = 0;
};

// What a flow that the device manager's model-flow task runs may touch: the
// model ids whose records and maps its begin and finish change. Flows whose
// scopes meet run one after the other in the order they were submitted; the
// others run beside each other, so a flow waiting on one chip's firmware
// holds up no other model's flow. The devices need no such order here: each
// device's own model-flow task runs the sub-flows placed on it in turn. A
// flow that names no scope meets every other.
struct FlowScope {
  bool everything = true;
  std::vector<uint32_t> models;

  bool meets(const FlowScope& other) const {
    if (everything || other.everything) return true;
    for (const uint32_t m : models)
      for (const uint32_t o : other.models)
        if (m == o) return true;
    return false;
  }
};

// Implemented by the flows that can say their scope; asked on the model-flow
// task just before the flow would start.
class IScopedFlow {
 public:
  virtual ~IScopedFlow() = default;
  virtual FlowScope flow_scope() = 0;
};

}  // namespace tvx::wox::proxy::flows
