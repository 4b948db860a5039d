/*
 * Builds the manager for one configuration and hands it out as the ITensorManager interface, so
 * callers do not depend on the strategy behind it.
 */
#include "tensor_manager/TensorManagerFactory.hpp"

#include <utility>

#include "tensor_manager/CommonIOSBufferTensorManager.hpp"
#include "tensor_manager/PerModelIOSBufferTensorManager.hpp"

namespace tvx::wox::proxy::tensor_manager {

std::shared_ptr<ITensorManager> create_tensor_manager(const std::string& name,
                                                      const conf_mgmnt::proxy::TensorManager& configuration,
                                                      std::shared_ptr<memory_manager::IMemoryManager> memory_manager,
                                                      std::shared_ptr<Stats> stats) {
  // Only this value selects the common pool; any other, including one outside the known
  // strategies, falls through to the per-model manager.
  if (configuration.allocation_strategy == conf_mgmnt::proxy::COMMON_BUFFER_POOL)
    return std::make_shared<CommonIOSBufferTensorManager>(name, configuration, std::move(memory_manager),
                                                          std::move(stats));
  return std::make_shared<PerModelIOSBufferTensorManager>(name, configuration, std::move(memory_manager),
                                                          std::move(stats));
}

}  // namespace tvx::wox::proxy::tensor_manager
