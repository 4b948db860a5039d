#pragma once
// The one interface through which the device side reaches a Zel-2 chip.
// Backends are created as shared objects of their concrete type and owned
// through shared pointers to IZelIO; the destructor is protected and not
// virtual, so destruction always goes through the shared pointer made for the
// concrete type.
#include <cstdint>
#include <memory>
#include <string>

#include "common/zt_status_code.h"
#include "utils/api_context.hpp"

namespace tvx::wox::zeldevice {

using ContextPtr = std::shared_ptr<api_context::Context>;

// Device information of a backend, shared with its readers; the backend may
// update it later (for example when it reinitialises).
struct dev_info {
  uint32_t vendor_id = 0;
  uint32_t chip_id = 0;
  std::string description;
  int32_t interface_type = 0;  // 1 PCIe, 2 USB, 3 JTAG; 0 unset
  int32_t bus = 0;             // PCIe: domain; USB: bus number
  int32_t device = 0;          // PCIe: bus number; USB: device address
  int32_t function = 0;        // PCIe: device number; USB: port number
  int32_t strap_id = 0;        // bits 0..4 of the strap register
  std::string path;            // PCIe: sysfs folder of the function
  uint32_t ep_core_clk = 0;
  uint32_t ep_sbp_clk = 0;
  uint32_t ep_nnp_clk = 0;
  uint32_t ep_ddr_clk = 0;
};

inline constexpr int32_t INTERFACE_TYPE_UNSET = 0;
inline constexpr int32_t INTERFACE_TYPE_PCIE = 1;
inline constexpr int32_t INTERFACE_TYPE_USB = 2;
inline constexpr int32_t INTERFACE_TYPE_JTAG = 3;

class IZelIO {
 public:
  // Reads the 32-bit register at `addr` into `value`.
  virtual zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) = 0;
  // The value read by the form above (0 when it stored none); a backend may serve it directly.
  virtual uint32_t reg_read(uint64_t addr, const ContextPtr& ctx) {
    uint32_t value = 0;
    reg_read(addr, value, ctx);
    return value;
  }
  // Writes the 32-bit register at `addr`.
  virtual zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) = 0;
  // Moves `size` bytes of device memory at `addr` into `buf`.
  virtual zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) = 0;
  // Moves `size` bytes from `buf` to device memory at `addr`.
  virtual zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) = 0;
  // The backend's name, a copy.
  virtual std::string get_instance_name() = 0;
  virtual zt_status_code initialize_hw() = 0;
  // The backend's device information; may be empty.
  virtual std::shared_ptr<dev_info> get_device_info() = 0;
  // Called after the host resumed from sleep.
  virtual zt_status_code on_system_resume() = 0;
  // Reaches the chip just far enough to read its strap id into the device information.
  virtual zt_status_code init_read_strap_id_from_dev() = 0;
  // Full set-up; every access comes after it.
  virtual zt_status_code init() = 0;
  virtual zt_status_code run() = 0;
  virtual zt_status_code exit() = 0;

 protected:
  IZelIO() = default;
  IZelIO(const IZelIO&) = default;
  IZelIO& operator=(const IZelIO&) = default;
  ~IZelIO() = default;
};

}  // namespace tvx::wox::zeldevice
