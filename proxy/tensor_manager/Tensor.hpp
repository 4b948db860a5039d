#pragma once
// A device range held for a model section, an inference input or output or a
// scratch area. The last reference gives the range back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "memory_manager/IMemoryManager.hpp"
#include "tensor_manager/ITensor.hpp"

namespace tvx::wox::logger {
class LoggerFacade;
}

namespace tvx::wox::proxy::tensor_manager {

class Tensor : public ITensor, public std::enable_shared_from_this<Tensor> {
 public:
  // A size of 0 still takes one 4096-byte page; address 0 asks for any place.
  Tensor(std::shared_ptr<memory_manager::IMemoryManager> memory_manager, uint64_t size, uint64_t padding,
         uint64_t alignment, uint64_t address = 0);
  ~Tensor() override;
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  uint64_t get_address() override;
  std::shared_ptr<uint64_t> get_address_ptr() override;
  uint64_t get_size() override;
  std::string get_name() override { return name_; }
  std::string get_tag() override { return tag_; }
  uint64_t get_id() override { return id_; }
  bool is_marked() override { return marked_.load(); }
  void mark() override { marked_.store(true); }
  int deallocate() override;

 private:
  std::shared_ptr<memory_manager::IMemoryManager> memory_manager_;
  std::shared_ptr<uint64_t> address_;
  uint64_t size_;
  uint64_t actual_size_ = 0;
  std::atomic<bool> marked_{false};
  std::string name_;
  std::string tag_;
  uint64_t id_;
  uint64_t alignment_;
  uint64_t padding_;
  std::mutex mutex_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

}  // namespace tvx::wox::proxy::tensor_manager
