#pragma once
// A chip simulator behind the simulator backend: register and memory windows
// in host memory, and the shared memory that `forward` hands out, in which the
// simulator serves each host-interface queue through a request ring and a
// response ring. The simulator's side of a ring (taking requests, posting
// responses) is driven by the test.
//
// Shared-memory layout for queue q: request read, write and count words at
// 24 q, 24 q + 32 and 24 q + 64, its 128 data bytes at 0xC00 + 128 q; the
// response words 1536 bytes further on, its data at 0x2C00 + 128 q. Indices
// run free and are taken modulo 128; the count says how many bytes a ring holds.
#include <cstdint>
#include <memory>
#include <vector>

#include "io/Zel2DeviceSIM.hpp"

namespace tvx::wox::emulator {

class SimMemory final : public zeldevice::ISimSpace {
 public:
  explicit SimMemory(size_t bytes) : words_((bytes + 3) / 4) {}
  uint8_t* host_address() override { return reinterpret_cast<uint8_t*>(words_.data()); }

 private:
  std::vector<uint32_t> words_;  // word-aligned, as the ring words need
};

class EmulatedSimulator final : public zeldevice::ISimulator {
 public:
  static constexpr size_t SHARED_BYTES = 0x4C00;
  static constexpr uint32_t RING_BYTES = 128;

  void* forward(uint64_t, void*) override { return shared_.host_address(); }

  // The simulator's side: up to `max` request bytes of queue q, oldest first.
  std::vector<uint8_t> take_request(uint32_t q, size_t max);
  // Posts response bytes on queue q as far as the ring has room; the number posted.
  size_t post_response(uint32_t q, const std::vector<uint8_t>& bytes);
  // The count word of queue q's request or response ring.
  uint32_t request_count(uint32_t q);
  uint32_t response_count(uint32_t q);

 private:
  uint32_t& word(uint64_t offset) { return *reinterpret_cast<uint32_t*>(shared_.host_address() + offset); }
  SimMemory shared_{SHARED_BYTES};
};

class EmulatedSimIO final : public zeldevice::Zel2DeviceSIM {
 public:
  // The simulator's windows as it has them: 4 KiB of registers from
  // 0x10000000 and 4 KiB of memory from 0x80000000.
  static constexpr size_t REGISTER_WINDOW_BYTES = 0x1000;
  static constexpr size_t MEMORY_WINDOW_BYTES = 0x1000;

  static std::shared_ptr<EmulatedSimIO> create();

  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const zeldevice::ContextPtr&) override {
    return memory_read(addr, buf, size);
  }
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const zeldevice::ContextPtr&) override {
    return memory_write(addr, buf, size);
  }
  std::string get_instance_name() override { return "emulated_sim"; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  std::shared_ptr<zeldevice::dev_info> get_device_info() override { return info_; }
  zt_status_code init_read_strap_id_from_dev() override { return ZT_SUCCESS; }
  zt_status_code init() override { return ZT_SUCCESS; }
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }

  EmulatedSimulator& simulator() { return *simulator_; }

  EmulatedSimIO(std::shared_ptr<EmulatedSimulator> simulator, std::shared_ptr<SimMemory> memory,
                std::shared_ptr<SimMemory> registers);

 private:
  std::shared_ptr<EmulatedSimulator> simulator_;
  std::shared_ptr<zeldevice::dev_info> info_ = std::make_shared<zeldevice::dev_info>();
};

}  // namespace tvx::wox::emulator
