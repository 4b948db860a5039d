/*
 * Declares a chip backend that can take the place of a real one behind the IZelIO interface. Its
 * results are fixed: status calls succeed, the value-returning register read gives 0 and the
 * device info is null. The id and name given at construction are all that tells one instance from
 * another.
 */
#pragma once
// The backend of a device without hardware: every operation succeeds and
// moves nothing.
#include <cstdint>
#include <memory>
#include <string>

#include "io/IZelIO.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::device_manager {

// An instance must be owned by a shared_ptr before shared_from_this is used on it.
class SoftZelIO final : public zeldevice::IZelIO, public std::enable_shared_from_this<SoftZelIO> {
 public:
  SoftZelIO(std::string name, uint64_t device_id);

  zt_status_code reg_read(uint64_t addr, uint32_t& value, const zeldevice::ContextPtr& ctx) override;
  // Gives 0 for any address, because the read it calls stores nothing.
  uint32_t reg_read(uint64_t addr, const zeldevice::ContextPtr& ctx) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value, const zeldevice::ContextPtr& ctx) override;
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const zeldevice::ContextPtr& ctx) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size,
                           const zeldevice::ContextPtr& ctx) override;
  std::string get_instance_name() override;
  zt_status_code initialize_hw() override;
  std::shared_ptr<zeldevice::dev_info> get_device_info() override;
  zt_status_code on_system_resume() override;
  zt_status_code init_read_strap_id_from_dev() override;
  zt_status_code init() override;
  zt_status_code run() override;
  zt_status_code exit() override;

  uint64_t get_device_id() const { return device_id_; }

 private:
  // Logs `what` right after the instance name, so the text brings its own ": " separator.
  zt_status_code logged(const char* what);

  std::string name_;
  uint64_t device_id_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

}  // namespace tvx::wox::proxy::device_manager
