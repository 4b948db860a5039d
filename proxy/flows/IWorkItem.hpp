#pragma once
// What a device asks of a piece of work that it queues.
#include <cstdint>
#include <optional>
#include <string>

#include "common/zt_status_code.h"

namespace tvx::wox::proxy::lb {

class IWorkItem {
 public:
  virtual ~IWorkItem() = default;
  virtual std::string get_instance_name() = 0;
  virtual uint64_t get_work_id() = 0;
  virtual int32_t get_work_type() = 0;
  virtual uint32_t get_cycles() = 0;
  virtual std::optional<double> get_estimated_latency() = 0;
  virtual zt_status_code set_estimated_latency(double value, bool engaged) = 0;
  virtual zt_status_code flush_estimated_latency() = 0;
};

}  // namespace tvx::wox::proxy::lb
