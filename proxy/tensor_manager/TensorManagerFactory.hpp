#pragma once
// Picks a device's tensor manager by the configured allocation strategy.
#include <memory>
#include <string>

#include "conf_mgmnt/MemoryConfiguration.hpp"
#include "memory_manager/IMemoryManager.hpp"
#include "tensor_manager/ITensorManager.hpp"
#include "tensor_manager/Stats.hpp"

namespace tvx::wox::proxy::tensor_manager {

// COMMON_BUFFER_POOL: one pool for all models; PER_MODEL_BUFFER: one per model.
std::shared_ptr<ITensorManager> create_tensor_manager(const std::string& name,
                                                      const conf_mgmnt::proxy::TensorManager& configuration,
                                                      std::shared_ptr<memory_manager::IMemoryManager> memory_manager,
                                                      std::shared_ptr<Stats> stats);

}  // namespace tvx::wox::proxy::tensor_manager
