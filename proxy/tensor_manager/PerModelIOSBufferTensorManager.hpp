#pragma once
// Each CNN model of the device gets its own buffer sets, sized for it, in a
// queue of its own; unloading the model removes the queue and frees them.
#include <memory>
#include <string>

#include "concurrent/Map.hpp"
#include "tensor_manager/TensorManagerBase.hpp"

namespace tvx::wox::proxy::tensor_manager {

class PerModelIOSBufferTensorManager : public TensorManagerBase {
 public:
  PerModelIOSBufferTensorManager(std::string name, const conf_mgmnt::proxy::TensorManager& configuration,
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
  // Keyed by the model record's identity.
  concurrent::Map<ModelPtr, std::shared_ptr<IOSBufferQueue>> queue_map_;
  concurrent::Map<ModelPtr, std::shared_ptr<IOSBufferList>> list_map_;
};

}  // namespace tvx::wox::proxy::tensor_manager
