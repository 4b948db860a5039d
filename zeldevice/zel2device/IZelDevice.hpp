#pragma once
// One chip as the device object library drives it: host-driven model
// placement and inference, register and memory access through its backend,
// and the life cycle of its work tasks. Operations keep their slot order;
// the reserved ones have no meaning here.
#include <cstdint>
#include <memory>
#include <span>

#include "Endpoint.hpp"
#include "common/zt_status_code.h"
#include "io/IZelIO.hpp"

namespace tvx::wox::zeldevice {

class IZelDevice {
 public:
  virtual ~IZelDevice() = default;
  // Places a compiled model (its whole file) in device memory and checks it by reading it back.
  virtual zt_status_code load_model(std::span<const uint8_t> model) = 0;
  virtual zt_status_code unload_model(uint32_t model_id) = 0;
  // Runs one inference; input and output hold at least the model's input and output sizes.
  virtual zt_status_code infer(uint32_t model_id, std::span<const uint8_t> input, std::span<uint8_t> output) = 0;
  virtual void reserved_op3() = 0;
  virtual int32_t reserved_op4() = 0;
  virtual int32_t reserved_op5() = 0;
  virtual zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) = 0;
  // The value read, or all ones when the read failed.
  virtual uint32_t reg_read_value(uint64_t addr, const ContextPtr& ctx) = 0;
  virtual zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) = 0;
  virtual zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) = 0;
  virtual zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) = 0;
  virtual int32_t reserved_op11() = 0;
  // Makes the work queues and tasks without starting them.
  virtual int32_t init() = 0;
  virtual int32_t run() = 0;
  // Asks the tasks to stop; wait returns once both have ended.
  virtual int32_t stop() = 0;
  virtual int32_t wait() = 0;
  virtual int32_t reserved_op16() = 0;
  virtual int32_t reserved_op17() = 0;
  // Queues an inference work item for the submitter task.
  virtual bool submit(std::shared_ptr<lb::WorkItem> item) = 0;
};

}  // namespace tvx::wox::zeldevice
