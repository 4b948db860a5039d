#pragma once
// A backend as a tool sees it: every call passes to the backend unchanged,
// and the first access that failed is kept. The chip-interface functions
// return the value they read and no status, so a tool that prints what they
// read asks here first whether every access behind it went through.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "io/IZelIO.hpp"

namespace tvx::wox::logger {
class LoggerFacade;
}

namespace tvx::wox::zeldevice {

class WatchedZelIO final : public IZelIO {
 public:
  struct Failure {
    zt_status_code status;
    uint64_t address;
    bool read;
  };

  explicit WatchedZelIO(std::shared_ptr<IZelIO> inner);
  ~WatchedZelIO() = default;

  // "the register read of 0x10006090 failed with status 542"
  static std::string describe(const Failure& failure);

  // Whether an access failed since the last look (which forgets it): said
  // once at error level as "<what>: <describe>".
  bool failed(logger::LoggerFacade& log, const std::string& what);

  // The first failed access since the last call, which forgets it.
  std::optional<Failure> take_failure();

  zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) override;
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  std::string get_instance_name() override { return inner_->get_instance_name(); }
  zt_status_code initialize_hw() override { return inner_->initialize_hw(); }
  std::shared_ptr<dev_info> get_device_info() override { return inner_->get_device_info(); }
  zt_status_code on_system_resume() override { return inner_->on_system_resume(); }
  zt_status_code init_read_strap_id_from_dev() override { return inner_->init_read_strap_id_from_dev(); }
  zt_status_code init() override { return inner_->init(); }
  zt_status_code run() override { return inner_->run(); }
  zt_status_code exit() override { return inner_->exit(); }

 private:
  zt_status_code note(zt_status_code status, uint64_t addr, bool read);

  const std::shared_ptr<IZelIO> inner_;
  // Shared by whichever threads reach the backend through this object (the
  // tool's main thread, a runner's request threads); a failure is kept until
  // take_failure hands it out.
  std::mutex mutex_;
  std::optional<Failure> failure_;
};

}  // namespace tvx::wox::zeldevice
