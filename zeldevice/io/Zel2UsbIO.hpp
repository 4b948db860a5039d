#pragma once
// The backend of a Zel-2 chip on USB. Every access is one exchange: a 12-byte
// command record on endpoint 0x01, then the data on 0x02 (to the chip) or
// 0x82 (from it); buffers move in chunks of at most the maximum chunk. The
// chip sends interrupt messages on 0x81. After a host resume the backend
// resets its device and finds it again by bus and port.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "io/IZelIO.hpp"
#include "io/UsbApi.hpp"

namespace tvx::wox::logger {
class LoggerFacade;
}

namespace tvx::wox::zeldevice {

namespace usb {
inline constexpr uint8_t CMD_EP = 0x01;
inline constexpr uint8_t DATA_OUT_EP = 0x02;
inline constexpr uint8_t DATA_IN_EP = 0x82;
inline constexpr uint8_t INTERRUPT_EP = 0x81;
inline constexpr uint32_t COMMAND_RECORD_SIZE = 12;
inline constexpr uint32_t SMALL_CHUNK = 0x8000;
inline constexpr uint32_t LARGE_CHUNK = 0x3FFF00;
// Devices whose serial version is above this take the large chunk.
inline constexpr uint32_t LARGE_CHUNK_SERIAL_VERSION = 0x11112222;
inline constexpr uint32_t INTERRUPT_MESSAGE = 0xA2015C5C;

// Control word of the command record: bit 0 direction (1 from the chip),
// bits 8..15 size bits 16..23, bits 16..31 size bits 0..15.
constexpr uint32_t control_word(bool read, uint32_t size) {
  return (read ? 1u : 0u) | (((size >> 16) & 0xFFu) << 8) | ((size & 0xFFFFu) << 16);
}
}  // namespace usb

class Zel2UsbIO final : public IZelIO, public std::enable_shared_from_this<Zel2UsbIO> {
 public:
  // Takes its own reference to `device`. `path` is kept, not used.
  Zel2UsbIO(std::string name, io::UsbDevice* device, std::filesystem::path path,
            std::shared_ptr<io::IUsbApi> usb = io::libusb_api());
  ~Zel2UsbIO();
  Zel2UsbIO(const Zel2UsbIO&) = delete;
  Zel2UsbIO& operator=(const Zel2UsbIO&) = delete;

  zt_status_code reg_read(uint64_t addr, uint32_t& value, const ContextPtr& ctx) override;
  // 0 when the exchange fails.
  uint32_t reg_read(uint64_t addr, const ContextPtr& ctx) override;
  zt_status_code reg_write(uint64_t addr, uint32_t value, const ContextPtr& ctx) override;
  zt_status_code buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  zt_status_code buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr& ctx) override;
  std::string get_instance_name() override { return name_; }
  zt_status_code initialize_hw() override { return ZT_SUCCESS; }
  std::shared_ptr<dev_info> get_device_info() override { return info_; }
  // The USB reset flow: 0 (also when the device never showed up), 232 or 238.
  zt_status_code on_system_resume() override;
  // Opens, reads the strap id and closes: 0 or 233.
  zt_status_code init_read_strap_id_from_dev() override;
  // 0, 233 (open or claim failed) or 551 (the device could not be re-found).
  zt_status_code init() override;
  zt_status_code run() override { return ZT_SUCCESS; }
  // Releases and closes the handle.
  zt_status_code exit() override;

  // One read of an interrupt message from endpoint 0x81; timeout 0 waits without limit.
  bool wait_for_interrupt_message(uint8_t* buf, int size, unsigned int timeout_ms);

  uint32_t max_chunk() const { return max_chunk_.load(); }
  int32_t bus() const { return bus_; }
  int32_t port() const { return port_; }
  const std::filesystem::path& path() const { return path_; }
  // The logger "zel2_usb_io" of this backend.
  const std::shared_ptr<logger::LoggerFacade>& logger() const { return logger_; }

 private:
  bool exchange(uint64_t addr, uint8_t* buf, uint32_t size, bool read, unsigned int timeout_ms);
  zt_status_code transfer(uint64_t addr, uint8_t* buf, uint64_t size, bool read);
  // Opens the device and claims interface 0 (233 on failure, no handle left open).
  zt_status_code open_device(bool warn_only);
  void fill_device_info();
  // The chip id and clocks kept at the first init; false (and said) when an access failed.
  bool read_first_init_values();
  uint32_t read_serial_version(io::UsbDeviceHandle* handle);
  bool reattach();
  int reset_if_kept(io::UsbDevice* dev, bool& found);
  void keep_device(io::UsbDevice* dev, io::UsbContextOwner ctx);

  std::shared_ptr<io::IUsbApi> usb_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  std::string name_;
  // The context a re-found device came from; exited after that device is released.
  io::UsbContextOwner device_context_;
  io::UsbDevice* device_ = nullptr;  // referenced while kept
  std::atomic<io::UsbDeviceHandle*> handle_{nullptr};
  std::atomic<uint32_t> max_chunk_{usb::SMALL_CHUNK};
  std::mutex transfer_mutex_;
  std::shared_ptr<dev_info> info_;
  std::filesystem::path path_;
  int32_t bus_ = -1;
  int32_t port_ = -1;
};

}  // namespace tvx::wox::zeldevice
