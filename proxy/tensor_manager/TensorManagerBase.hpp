#pragma once
// What both pool strategies share: the single tensors of the model-load
// flows, the lease and hand-back log lines, and the pause between empty tries.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "concurrent/Queue.hpp"
#include "conf_mgmnt/MemoryConfiguration.hpp"
#include "memory_manager/IMemoryManager.hpp"
#include "model/IModel.hpp"
#include "tensor_manager/IOSBuffer.hpp"
#include "tensor_manager/ITensorManager.hpp"
#include "tensor_manager/Stats.hpp"

namespace tvx::wox::logger {
class LoggerFacade;
}

namespace tvx::wox::proxy::tensor_manager {

using IOSBufferQueue = concurrent::Queue<std::shared_ptr<IOSBuffer>>;

class TensorManagerBase : public ITensorManager {
 public:
  std::optional<std::shared_ptr<ITensor>> allocate_tensor(uint64_t size) override;
  std::optional<std::shared_ptr<ITensor>> allocate_tensor_at_address(uint64_t size, uint64_t address) override;
  int deallocate_tensor(const std::shared_ptr<ITensor>& tensor) override;
  std::string get_name() override { return name_; }
  std::shared_ptr<IStats> get_stats() override { return stats_; }

  // Bytes an input or output tensor of the model needs: its layers are
  // placed by offset, so the tensor reaches the end of the furthest one
  // (never less than the summed sizes, which a response packs).
  static uint64_t input_tensor_size(const ModelPtr& model);
  static uint64_t output_tensor_size(const ModelPtr& model);

 protected:
  // `class_name` starts the trace lines; `counted` keeps statistics 4 and 5.
  TensorManagerBase(std::string class_name, bool counted, std::string name,
                    const conf_mgmnt::proxy::TensorManager& configuration,
                    std::shared_ptr<memory_manager::IMemoryManager> memory_manager, std::shared_ptr<Stats> stats,
                    const std::string& logger_name);

  // LLM models get no buffer sets: true for them, after saying so.
  bool skipped_as_llm(const ModelPtr& model, bool allocating) const;
  // Under the set's lease lock; the log lines name the model and the set.
  std::shared_ptr<IOSBufferEnvelope> lease(const ModelPtr& model, const std::shared_ptr<IOSBuffer>& set);
  void sleep_between_tries() const;
  uint32_t slot_count() const { return static_cast<uint32_t>(preallocated_slots_); }

  const std::string class_name_;
  const bool counted_;
  std::shared_ptr<Stats> stats_;
  std::shared_ptr<memory_manager::IMemoryManager> memory_manager_;
  const uint64_t preallocated_slots_;
  const uint64_t padding_size_;
  const uint64_t alignment_bytes_;
  const uint64_t max_trail_count_;
  const uint64_t thread_sleep_time_;
  const conf_mgmnt::proxy::TensorManager configuration_;
  const std::string name_;
  std::shared_ptr<logger::LoggerFacade> logger_;

 private:
  std::optional<std::shared_ptr<ITensor>> make_tensor(uint64_t size, uint64_t address);
};

}  // namespace tvx::wox::proxy::tensor_manager
