#pragma once
// One range of device memory reserved through the device's memory manager.
#include <cstdint>
#include <memory>
#include <string>

namespace tvx::wox::proxy::tensor_manager {

class ITensor {
 public:
  virtual ~ITensor() = default;
  // The device address; only meaningful while the tensor holds memory.
  virtual uint64_t get_address() = 0;
  // Empty when the tensor holds no memory.
  virtual std::shared_ptr<uint64_t> get_address_ptr() = 0;
  // The size that was asked for.
  virtual uint64_t get_size() = 0;
  virtual std::string get_name() = 0;
  virtual std::string get_tag() = 0;
  virtual uint64_t get_id() = 0;
  virtual bool is_marked() = 0;
  virtual void mark() = 0;
  // Gives the range back to the memory manager: 1 freed (or nothing held), 0 refused.
  virtual int deallocate() = 0;
};

}  // namespace tvx::wox::proxy::tensor_manager
