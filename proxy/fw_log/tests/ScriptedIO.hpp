#pragma once
// The emulated backend with a firmware step after chosen reads: lets a test
// write messages while the reader is between two of its reads.
#include <functional>
#include <memory>

#include "EmulatedZelIO.hpp"

namespace zel::testing {

class ScriptedIO final : public tvx::wox::zeldevice::IZelIO {
 public:
  using Ctx = tvx::wox::zeldevice::ContextPtr;
  // Runs after every buffer read with its address and size.
  std::function<void(uint64_t addr, uint64_t size)> after_read;

  explicit ScriptedIO(std::shared_ptr<tvx::wox::emulator::EmulatedZelIO> io) : io_(std::move(io)) {}

  using IZelIO::reg_read;
  zt_status_code reg_read(uint64_t a, uint32_t& v, const Ctx& c) override { return io_->reg_read(a, v, c); }
  zt_status_code reg_write(uint64_t a, uint32_t v, const Ctx& c) override { return io_->reg_write(a, v, c); }
  zt_status_code buf_read(uint64_t a, uint8_t* b, uint64_t s, const Ctx& c) override {
    const auto status = io_->buf_read(a, b, s, c);
    if (after_read) after_read(a, s);
    return status;
  }
  zt_status_code buf_write(uint64_t a, const uint8_t* b, uint64_t s, const Ctx& c) override {
    return io_->buf_write(a, b, s, c);
  }
  std::string get_instance_name() override { return io_->get_instance_name(); }
  zt_status_code initialize_hw() override { return io_->initialize_hw(); }
  std::shared_ptr<tvx::wox::zeldevice::dev_info> get_device_info() override { return io_->get_device_info(); }
  zt_status_code on_system_resume() override { return io_->on_system_resume(); }
  zt_status_code init_read_strap_id_from_dev() override { return io_->init_read_strap_id_from_dev(); }
  zt_status_code init() override { return io_->init(); }
  zt_status_code run() override { return io_->run(); }
  zt_status_code exit() override { return io_->exit(); }

 private:
  std::shared_ptr<tvx::wox::emulator::EmulatedZelIO> io_;
};

}  // namespace zel::testing
