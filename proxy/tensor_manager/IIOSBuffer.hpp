#pragma once
// The input, output and scratch tensors that one inference leases together.
#include <cstdint>
#include <memory>
#include <string>

#include "tensor_manager/ITensor.hpp"

namespace tvx::wox::proxy::tensor_manager {

class IIOSBuffer {
 public:
  virtual ~IIOSBuffer() = default;
  virtual const std::string& get_name() = 0;
  // Any of the three may be empty.
  virtual std::shared_ptr<ITensor> get_input_tensor() = 0;
  virtual std::shared_ptr<ITensor> get_output_tensor() = 0;
  virtual std::shared_ptr<ITensor> get_scratch_tensor() = 0;
  // The set's slot in its pool.
  virtual int get_index() = 0;
  // Grows at every lease; a hand-back must carry the value of its own lease.
  virtual uint64_t get_generation() = 0;
};

}  // namespace tvx::wox::proxy::tensor_manager
