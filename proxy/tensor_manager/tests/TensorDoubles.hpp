/*
 * Builds what the tensor manager tests run on: make_device sets up a memory window, fresh
 * statistics and the manager the factory picks for a configuration, and returns them together. The
 * manager works on the same memory and statistics objects that the bundle holds, so a test drives
 * the manager and reads the effect from the other two. Models are passed to the manager call by
 * call.
 */
#pragma once
// A model with the sizes and type the tensor managers read, and a device's
// real memory manager and statistics to build a manager over.
#include <cstdint>
#include <memory>
#include <string>

#include "ProxyModelStubs.hpp"
#include "conf_mgmnt/MemoryConfiguration.hpp"
#include "memory_manager/MemoryManager.hpp"
#include "tensor_manager/IOSBuffer.hpp"
#include "tensor_manager/Stats.hpp"
#include "tensor_manager/TensorManagerFactory.hpp"

namespace zel::testing {

class SizedModel : public StubModel {
 public:
  SizedModel(uint32_t crc, uint64_t ip, uint64_t op, uint64_t scratch,
             uint32_t type = tvx::wox::proxy::model::kModelTypeCnn)
      : StubModel(crc), ip_(ip), op_(op), scratch_(scratch), type_(type) {}
  // Log lines are matched against this name: crc 7 gives "Model_7".
  std::string get_instance_name() override { return "Model_" + std::to_string(get_crc32()); }
  uint64_t get_ip_size() override { return ip_; }
  uint64_t get_op_size() override { return op_; }
  uint64_t get_scratch_size() override { return scratch_; }
  uint32_t get_model_type() override { return type_; }

 private:
  uint64_t ip_;
  uint64_t op_;
  uint64_t scratch_;
  uint32_t type_;
};

// Members are destroyed in reverse order, so the bundle lets go of the manager before the memory
// it allocates from.
struct TestDevice {
  std::shared_ptr<tvx::wox::proxy::memory_manager::MemoryManager> memory;
  std::shared_ptr<tvx::wox::proxy::tensor_manager::Stats> stats;
  std::shared_ptr<tvx::wox::proxy::tensor_manager::ITensorManager> manager;

  uint64_t allocated_blocks() { return memory->get_stats()->get_allocated_block_count(); }
};

// A manager over a window of `pages` pages (0: the default window).
inline TestDevice make_device(const tvx::wox::conf_mgmnt::proxy::TensorManager& config, uint64_t pages = 0) {
  tvx::wox::conf_mgmnt::proxy::MemoryManager window;
  if (pages != 0) {
    // Nothing is reserved here, so a test can count on exactly `pages` pages.
    window.mem_size = pages * 4096;
    window.reserved_occupancy_size = 0;
  }
  TestDevice device;
  device.memory = std::make_shared<tvx::wox::proxy::memory_manager::MemoryManager>("MemoryManager_0");
  device.memory->init(window);
  device.stats = std::make_shared<tvx::wox::proxy::tensor_manager::Stats>();
  device.manager =
      tvx::wox::proxy::tensor_manager::create_tensor_manager("TensorManager_0", config, device.memory, device.stats);
  device.manager->init();
  return device;
}

}  // namespace zel::testing
