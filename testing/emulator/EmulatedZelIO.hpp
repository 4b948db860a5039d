#pragma once
// An IZelIO backend over an emulated chip, for tests of everything above the
// backend seam. Its device information is filled the way the real backends
// fill theirs: strap id, chip id and clocks read from the chip at init.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "EmulatedChip.hpp"
#include "io/IZelIO.hpp"

namespace tvx::wox::emulator {

class EmulatedZelIO final : public zeldevice::IZelIO, public std::enable_shared_from_this<EmulatedZelIO> {
 public:
  static std::shared_ptr<EmulatedZelIO> create(std::shared_ptr<EmulatedChip> chip, std::string name = "emulated_zel2",
                                               int32_t interface_type = zeldevice::INTERFACE_TYPE_PCIE);

  using zeldevice::IZelIO::reg_read;
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const zeldevice::ContextPtr& ctx) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value, const zeldevice::ContextPtr& ctx) override;
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const zeldevice::ContextPtr& ctx) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const zeldevice::ContextPtr& ctx) override;
  std::string get_instance_name() override { return name_; }
  zt_status_code initialize_hw() override { return static_cast<zt_status_code>(initialize_hw_status_.load()); }
  std::shared_ptr<zeldevice::dev_info> get_device_info() override;
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }
  zt_status_code init_read_strap_id_from_dev() override;
  zt_status_code init() override;
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }

  // Knob: the next register or buffer access fails with `status` and does not reach the chip.
  void fail_next_access(zt_status_code status = ZT_ENDPOINT_NOT_AVAILABLE) { fail_next_.store(status); }
  // Knob: initialize_hw answers `status`.
  void fail_initialize_hw(zt_status_code status) { initialize_hw_status_.store(status); }
  // Calls of init since creation.
  uint32_t init_calls() const { return init_calls_.load(); }
  // Knob: every register read of `addr` fails with `status` until cleared (status 0).
  void fail_reads_of(uint64_t addr, zt_status_code status = ZT_ENDPOINT_NOT_AVAILABLE);
  // Knob: register writes of `addr` fail with `status` once `after` more have reached the chip.
  void fail_writes_of(uint64_t addr, uint32_t after, zt_status_code status = ZT_ENDPOINT_NOT_AVAILABLE);
  void set_interface_type(int32_t type);
  EmulatedChip& chip() { return *chip_; }

 private:
  EmulatedZelIO(std::shared_ptr<EmulatedChip> chip, std::string name, int32_t interface_type);
  // The knob's status once, else 0.
  zt_status_code take_failure();

  std::shared_ptr<EmulatedChip> chip_;
  const std::string name_;
  std::atomic<uint32_t> fail_next_{ZT_SUCCESS};
  std::atomic<uint32_t> initialize_hw_status_{ZT_SUCCESS};
  std::atomic<uint32_t> init_calls_{0};
  std::atomic<uint64_t> failing_read_addr_{0};
  std::atomic<uint32_t> failing_read_status_{ZT_SUCCESS};
  std::atomic<uint64_t> failing_write_addr_{0};
  std::atomic<int64_t> writes_before_failing_{0};
  std::atomic<uint32_t> failing_write_status_{ZT_SUCCESS};
  mutable std::mutex info_mutex_;
  std::shared_ptr<zeldevice::dev_info> info_;
};

}  // namespace tvx::wox::emulator
