#pragma once
// One pool of buffer sets shared by every CNN model of the device, sized for
// the largest input, output and scratch area among them. Admitting a larger
// model or releasing the one that set a maximum rebuilds every set; the
// superseded sets leave circulation as they come back.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tensor_manager/TensorManagerBase.hpp"

namespace tvx::wox::proxy::tensor_manager {

class CommonIOSBufferTensorManager : public TensorManagerBase {
 public:
  CommonIOSBufferTensorManager(std::string name, const conf_mgmnt::proxy::TensorManager& configuration,
                               std::shared_ptr<memory_manager::IMemoryManager> memory_manager,
                               std::shared_ptr<Stats> stats);

  bool allocate_ios_buffers(const ModelPtr& model) override;
  std::optional<std::shared_ptr<IOSBufferEnvelope>> get_ios_buffer(const ModelPtr& model) override;
  std::shared_ptr<IOSBufferList> get_list_of_ios_buffer(const ModelPtr& model) override;
  void return_ios_buffer(const ModelPtr& model, const std::shared_ptr<IOSBufferEnvelope>& envelope) override;
  bool deallocate_ios_buffers(const ModelPtr& model) override;
  void init() override;
  void run() override;
  void exit() override;

 private:
  enum Kind { kInput = 0, kOutput = 1, kScratch = 2 };
  using Sizes = std::array<uint64_t, 3>;
  using Tensors = std::vector<std::shared_ptr<ITensor>>;
  struct Resized {
    Tensors tensors;
    bool changed = false;
  };

  // A slot's newest set waits here, out of the queue, while a set it
  // superseded is still on lease: both may hold the same carried-over tensor.
  struct SlotHold {
    std::vector<std::weak_ptr<IOSBuffer>> out_on_lease;
    std::shared_ptr<IOSBuffer> held;
  };

  bool rebuild(const Sizes& targets, bool grow);
  std::optional<Resized> resize(Kind kind, uint64_t target, bool grow);
  std::optional<Tensors> allocate_tensors(uint32_t count, uint64_t size);
  void replace_available_ios_buffers(std::vector<std::shared_ptr<IOSBuffer>> sets);
  uint64_t find_max_size(const std::multiset<uint64_t>& sizes) const;
  // Queues the held set of a slot none of whose predecessors is still out;
  // hold_mutex_ held.
  void release_hold(SlotHold& hold);
  void release_unblocked_holds();
  Tensors current_tensors(Kind kind) const;

  std::map<uint32_t, std::shared_ptr<IOSBuffer>> slot_map_;
  std::set<ModelPtr> served_models_;
  // Kept at full width: sizes come from model files and are never truncated.
  std::array<std::multiset<uint64_t>, 3> sizes_;
  std::mutex pool_mutex_;
  std::shared_ptr<IOSBufferQueue> queue_;
  Tensors input_tensors_;
  Tensors output_tensors_;
  std::shared_ptr<ITensor> scratch_tensor_;
  Sizes current_{0, 0, 0};
  std::mutex hold_mutex_;
  std::map<uint32_t, SlotHold> holds_;
};

}  // namespace tvx::wox::proxy::tensor_manager
