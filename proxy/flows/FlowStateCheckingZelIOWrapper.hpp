#pragma once
// A device's I/O backend as a re-initialisation sees it: before each register
// or memory access it checks that nobody has reset or taken over the device
// meanwhile (the scratch register still holds the in-progress mark), and once
// a check failed or the flow was aborted it lets no access through. A refused
// access throws, which leaves the whole current sequence of accesses.
#include <atomic>
#include <memory>
#include <string>

#include "io/IZelIO.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::flows {

// The scratch register and the two values the proxy keeps in it.
inline constexpr uint64_t SCRATCH_REGISTER = 0x10005114;
inline constexpr uint32_t SCRATCH_REINIT_IN_PROGRESS = 0xFAB3;  // written when device access starts
inline constexpr uint32_t SCRATCH_DEVICE_CONFIGURED = 0xFAB1;   // written once the device is back

class FlowStateCheckingZelIOWrapper final : public zeldevice::IZelIO {
 public:
  static std::shared_ptr<FlowStateCheckingZelIOWrapper> create(std::shared_ptr<zeldevice::IZelIO> io,
                                                               const std::string& name);

  // Checked: the pre-check, then the wrapped backend's own operation.
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const zeldevice::ContextPtr& ctx) override;
  uint32_t reg_read(uint64_t addr, const zeldevice::ContextPtr& ctx) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value, const zeldevice::ContextPtr& ctx) override;
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const zeldevice::ContextPtr& ctx) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const zeldevice::ContextPtr& ctx) override;

  std::string get_instance_name() override;
  // 504 once access is disallowed; otherwise marks the re-initialisation in
  // the scratch register before the backend's own init.
  zt_status_code init() override;

  // Unchecked.
  zt_status_code initialize_hw() override { return io->initialize_hw(); }
  std::shared_ptr<zeldevice::dev_info> get_device_info() override { return io->get_device_info(); }
  zt_status_code on_system_resume() override { return io->on_system_resume(); }
  zt_status_code init_read_strap_id_from_dev() override { return io->init_read_strap_id_from_dev(); }
  zt_status_code run() override { return io->run(); }
  zt_status_code exit() override { return io->exit(); }

  // Final: no access passes any more.
  void disallow_access();

  FlowStateCheckingZelIOWrapper(std::shared_ptr<zeldevice::IZelIO> io, const std::string& name);

 private:
  // Throws std::runtime_error when the access may not go ahead.
  void pre_check();

  std::atomic<bool> allowed{true};
  std::shared_ptr<zeldevice::IZelIO> io;
  std::shared_ptr<logger::LoggerFacade> logger;
};

}  // namespace tvx::wox::proxy::flows
