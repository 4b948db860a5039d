#pragma once
// The backend that reaches a chip through the auxiliary board's JTAG chain:
// every register access is one JTAG-to-AXI command of the board, buffers
// move word by word (reads) or in bursts of eight words (writes). No link to
// the chip itself and no firmware are needed.
#include <memory>
#include <string>

#include "AuxFtdiBoard.hpp"
#include "io/IZelIO.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::zeldevice {

class Zel2JtagIO final : public IZelIO, public std::enable_shared_from_this<Zel2JtagIO> {
 public:
  Zel2JtagIO(std::string instance_name, std::shared_ptr<aux::AuxFtdiBoard> board);

  using IZelIO::reg_read;
  // ZT_TENSOR_READ_FAILURE when the board's command failed or timed out.
  zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx = nullptr) override;
  // ZT_TENSOR_WRITE_FAILURE when the board's command failed or timed out.
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx = nullptr) override;
  // Word-aligned sizes only; stops at the first failed word.
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx = nullptr) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx = nullptr) override;
  std::string get_instance_name() override { return instance_name; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  std::shared_ptr<dev_info> get_device_info() override { return device_info; }
  zt_status_code on_system_resume() override { return ZT_SUCCESS; }
  zt_status_code init_read_strap_id_from_dev() override { return ZT_SUCCESS; }
  // Brings the chain up; fails when the board refuses the TAP count or index
  // (the process ends when the JTAG channel cannot be set up). Must be owned
  // by a shared pointer.
  zt_status_code init() override;
  zt_status_code run() override { return ZT_SUCCESS; }
  zt_status_code exit() override { return ZT_SUCCESS; }

  uint32_t get_bus_number();
  uint32_t get_device_number();
  uint32_t get_function_number() { return 0; }
  std::shared_ptr<void> record_driver_version();

 private:
  std::shared_ptr<logger::LoggerFacade> logger;
  std::string instance_name;
  std::shared_ptr<aux::AuxFtdiBoard> board;
  std::shared_ptr<dev_info> device_info;
};

}  // namespace tvx::wox::zeldevice
