#pragma once
// The backend base for running against a chip simulator: registers come from
// a simulated register window, device memory from a simulated memory window
// (outside the interface), and `forward` reaches the simulator itself. A
// simulator integration supplies the spaces, the simulator and the
// remaining IZelIO operations.
#include <cstdint>
#include <memory>

#include "io/IZelIO.hpp"

namespace tvx::wox::zeldevice {

// A simulated address space; host_address is where its window starts in host memory.
class ISimSpace {
 public:
  virtual ~ISimSpace() = default;
  virtual uint8_t* host_address() = 0;
};

// The simulator object; `forward` passes its arguments on to it unchanged.
class ISimulator {
 public:
  virtual ~ISimulator() = default;
  virtual void* forward(uint64_t request, void* argument) = 0;
};

class Zel2DeviceSIM : public IZelIO {
 public:
  // Chip address windows (start included, end excluded); addresses are
  // compared as 32-bit numbers, so their upper half is ignored.
  static constexpr uint32_t REGISTER_WINDOW_START = 0x10000000;
  static constexpr uint32_t REGISTER_WINDOW_END = 0x10001000;
  static constexpr uint32_t MEMORY_WINDOW_START = 0x80000000;
  static constexpr uint32_t MEMORY_WINDOW_END = 0x80001000;

  Zel2DeviceSIM(std::shared_ptr<ISimulator> simulator, std::shared_ptr<ISimSpace> memory,
                std::shared_ptr<ISimSpace> registers);

  // 542 (reads) or 541 (writes) when the 4 bytes do not lie inside the register window.
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) override;
  uint32_t reg_read(uint64_t addr, const ContextPtr& ctx) override;  // 0 out of bounds
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) override;
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }

  // The memory window: 542 or 541 unless all `size` bytes lie inside it.
  zt_status_code memory_read(uint64_t addr, uint8_t* buf, uint64_t size);
  zt_status_code memory_write(uint64_t addr, const uint8_t* buf, uint64_t size);

  void* forward(uint64_t request = 0, void* argument = nullptr) { return simulator_->forward(request, argument); }

 protected:
  ~Zel2DeviceSIM() = default;

 private:
  std::shared_ptr<ISimulator> simulator_;
  std::shared_ptr<ISimSpace> memory_;
  std::shared_ptr<ISimSpace> registers_;
};

}  // namespace tvx::wox::zeldevice
