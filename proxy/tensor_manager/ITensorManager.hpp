#pragma once
// A device's tensors and pooled input/output buffer sets. LLM models (types
// 2, 3 and 4) get no buffer sets.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tensor_manager/IIOSBuffer.hpp"
#include "tensor_manager/IStats.hpp"
#include "tensor_manager/ITensor.hpp"

namespace tvx::wox::proxy::model {
class IModel;
}

namespace tvx::wox::proxy::tensor_manager {

// The lease of one buffer set: the set and its generation at the lease
// (tensor_manager/IOSBuffer.hpp).
class IOSBufferEnvelope;

using IOSBufferList = std::vector<std::shared_ptr<IIOSBuffer>>;

class ITensorManager {
 public:
  using ModelPtr = std::shared_ptr<model::IModel>;

  virtual ~ITensorManager() = default;
  // Makes the model's buffer sets; false when device memory runs short.
  virtual bool allocate_ios_buffers(const ModelPtr& model) = 0;
  // Empty when the memory manager cannot serve the size.
  virtual std::optional<std::shared_ptr<ITensor>> allocate_tensor(uint64_t size) = 0;
  virtual std::optional<std::shared_ptr<ITensor>> allocate_tensor_at_address(uint64_t size, uint64_t address) = 0;
  // The tensor's deallocate result; 0 for an empty pointer.
  virtual int deallocate_tensor(const std::shared_ptr<ITensor>& tensor) = 0;
  // Leases one set of the model; empty when none can be had.
  virtual std::optional<std::shared_ptr<IOSBufferEnvelope>> get_ios_buffer(const ModelPtr& model) = 0;
  // The model's sets in slot order; empty pointer when it has none.
  virtual std::shared_ptr<IOSBufferList> get_list_of_ios_buffer(const ModelPtr& model) = 0;
  // Hands a lease back; each lease exactly once.
  virtual void return_ios_buffer(const ModelPtr& model, const std::shared_ptr<IOSBufferEnvelope>& envelope) = 0;
  virtual bool deallocate_ios_buffers(const ModelPtr& model) = 0;
  virtual std::string get_name() = 0;
  virtual void init() = 0;
  virtual void run() = 0;
  virtual void exit() = 0;
  virtual std::shared_ptr<IStats> get_stats() = 0;
};

}  // namespace tvx::wox::proxy::tensor_manager
