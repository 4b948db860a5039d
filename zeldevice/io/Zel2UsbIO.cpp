/*
 * Carries register and buffer accesses to the chip over USB bulk transfers and manages the device
 * reference and open handle behind them. Register calls go straight to exchange; buffer calls pass
 * through transfer, which splits them into chunks. exchange holds transfer_mutex_ for both phases,
 * and exit takes the same lock before it closes the handle. A successful init records bus and
 * port, and a later init uses them to find the device again before opening it. on_system_resume
 * works with a context and handle of its own and leaves handle_ alone; the next init closes the
 * old handle and opens a new one.
 */
#include "io/Zel2UsbIO.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "io/WatchedZelIO.hpp"
#include "io/Zel2UsbIds.hpp"
#include "io/ZelioBridge.hpp"
#include "io/ZelioTiming.hpp"
#include "logger/Logger.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/CarRegisters.hpp"
#include "sysapi/ChipRegisters.hpp"

namespace tvx::wox::zeldevice {

namespace {

namespace chip = sysapi::chip;
namespace car = sysapi::car;
using io::UsbContextOwner;
using io::UsbDeviceList;

// Applies to each bulk transfer, not to the whole exchange: the command and the data phase each
// get 5 s, so one exchange can hold the transfer lock for about 10 s.
constexpr unsigned int TRANSFER_TIMEOUT_MS = 5000;
constexpr int USB_INTERFACE = 0;
constexpr uint32_t CHIP_RESET_BIT = 45;
constexpr int RESET_ATTEMPTS = 5;
constexpr int32_t RESET_WAIT_MS = 100;
constexpr int32_t REATTACH_WAIT_MS = 2000;
constexpr int SERIAL_BUFFER = 32;

std::string hex(uint64_t value) { return fmt::format("{:x}", value); }
std::string hex(const void* pointer) { return fmt::format("{:x}", reinterpret_cast<uintptr_t>(pointer)); }

// Shifting fixes the byte order whatever the host's is: 0x12345678 is stored as 78 56 34 12.
void put_le32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

// The buffer's first word for the log line, from the bytes it has only.
uint32_t first_word(const uint8_t* buf, uint32_t size) {
  uint32_t word = 0;
  std::memcpy(&word, buf, std::min<uint32_t>(size, sizeof word));
  return word;
}

bool is_zel2(const io::UsbDeviceDescriptor& desc) {
  return desc.id_vendor == io::zelio_usb_vendor_id() && desc.id_product == io::ZEL2_USB_PRODUCT_ID;
}

}  // namespace

// A null device is accepted; open_device then fails with ZT_ENDPOINT_NOT_AVAILABLE. The
// initializer of device_ calls through usb_, which works because the class declares usb_ first;
// keep that order when moving members.
Zel2UsbIO::Zel2UsbIO(std::string name, io::UsbDevice* device, std::filesystem::path path,
                     std::shared_ptr<io::IUsbApi> usb)
    : usb_(std::move(usb)),
      logger_(logger::LoggerFactory::make("zel2_usb_io")),
      name_(std::move(name)),
      // Our own reference: the caller's device list may be freed right after.
      device_(device != nullptr ? usb_->ref_device(device) : nullptr),
      info_(std::make_shared<dev_info>()),
      path_(std::move(path)) {
  info_->interface_type = INTERFACE_TYPE_USB;
}

Zel2UsbIO::~Zel2UsbIO() {
  // The handle is closed before the device reference is dropped. device_context_ is destroyed
  // after this body, so the context outlives both.
  exit();
  if (device_ != nullptr) usb_->unref_device(device_);
}

void Zel2UsbIO::keep_device(io::UsbDevice* dev, UsbContextOwner ctx) {
  io::UsbDevice* previous = device_;
  // The new reference is taken before the old one is dropped, so passing the device already held
  // cannot bring its count to zero in between.
  device_ = usb_->ref_device(dev);
  if (previous != nullptr) usb_->unref_device(previous);
  // The previous device's context (if any) ends only now that it is released.
  device_context_ = std::move(ctx);
}

bool Zel2UsbIO::exchange(uint64_t addr, uint8_t* buf, uint32_t size, bool read, unsigned int timeout_ms) {
  uint8_t command[usb::COMMAND_RECORD_SIZE];
  // A 4-byte read at 0x12000010 has control word 0x00040001, so the record is 01 00 04 00, 10 00
  // 00 12, 00 00 00 00. The control word carries 24 bits of size; the largest chunk, 0x3FFF00,
  // fits.
  put_le32(command, usb::control_word(read, size));
  put_le32(command + 4, static_cast<uint32_t>(addr));
  put_le32(command + 8, static_cast<uint32_t>(addr >> 32));

  // Taken before the handle is loaded, so exit cannot close it between the load and the transfers.
  // Holding it over both phases keeps another thread's command from landing between this command
  // and its data.
  std::lock_guard<std::mutex> lock(transfer_mutex_);
  io::UsbDeviceHandle* handle = handle_.load();
  // Captured before any transfer: for a write it is the outgoing data, for a read whatever the
  // buffer held beforehand, even in the data phase's error line.
  const uint32_t word = first_word(buf, size);
  int transferred = 0;
  // Without an open handle the command cannot go out: a failed command phase.
  int rc = handle == nullptr ? io::USB_ERROR_NO_DEVICE
                             : usb_->bulk_transfer(handle, usb::CMD_EP, command, sizeof command, &transferred,
                                                   timeout_ms);
  // A record that went out only in part becomes an error, so no data phase is started for it.
  if (rc == io::USB_SUCCESS && transferred != static_cast<int>(sizeof command)) rc = io::USB_ERROR_IO;
  // Captures rc by reference, so each call prints the result of the phase that has just ended.
  const auto line = [&](spdlog::level::level_enum level, const char* phase) {
    const auto emit = [&](auto&&... parts) {
      if (level == spdlog::level::err) {
        logger_->error(parts...);
      } else {
        logger_->debug(parts...);
      }
    };
    emit(phase, hex(handle), " addr=", addr, "data=", word, " size=", size, " err=", usb_->error_name(rc));
  };
  line(spdlog::level::debug, "ZEL2_CMD_EP_ID: h=");
  if (rc != io::USB_SUCCESS) {
    line(spdlog::level::err, "ZEL2_CMD_EP_ID: h=");
    return false;
  }
  transferred = 0;
  rc = usb_->bulk_transfer(handle, read ? usb::DATA_IN_EP : usb::DATA_OUT_EP, buf, static_cast<int>(size),
                           &transferred, timeout_ms);
  // A short data phase leaves the caller's buffer partly unmoved: a failure too.
  if (rc == io::USB_SUCCESS && transferred != static_cast<int>(size)) rc = io::USB_ERROR_IO;
  if (rc != io::USB_SUCCESS) {
    line(spdlog::level::err, "ZEL2_DATA_EP_ID: h=");
    return false;
  }
  return true;
}

// With 0x8000-byte chunks, 0x12000 bytes go as 0x8000, 0x8000 and 0x2000, each at the advanced
// address. The lock is released between chunks, so other threads' exchanges may run in between.
// The first failure ends the loop, and earlier chunks have then already moved. Size 0 succeeds
// without any traffic.
zt_status_code Zel2UsbIO::transfer(uint64_t addr, uint8_t* buf, uint64_t size, bool read) {
  const uint64_t chunk = max_chunk_.load();
  while (size > 0) {
    const auto n = static_cast<uint32_t>(std::min(size, chunk));
    if (!exchange(addr, buf, n, read, TRANSFER_TIMEOUT_MS)) return read ? ZT_TENSOR_READ_FAILURE : ZT_TENSOR_WRITE_FAILURE;
    addr += n;
    buf += n;
    size -= n;
  }
  return ZT_SUCCESS;
}

// On failure value is left as it was, so callers that ignore the status must set it beforehand, as
// the overload below does.
zt_status_code Zel2UsbIO::reg_read(uint64_t addr, uint32_t& value, const ContextPtr&) {
  uint8_t bytes[4] = {};
  if (!exchange(addr, bytes, sizeof bytes, true, TRANSFER_TIMEOUT_MS)) return ZT_TENSOR_READ_FAILURE;
  std::memcpy(&value, bytes, sizeof value);
  return ZT_SUCCESS;
}

// A failed exchange and a register that holds 0 look alike here; use the status overload where
// that matters.
uint32_t Zel2UsbIO::reg_read(uint64_t addr, const ContextPtr& ctx) {
  uint32_t value = 0;
  return reg_read(addr, value, ctx) == ZT_SUCCESS ? value : 0;
}

zt_status_code Zel2UsbIO::reg_write(uint64_t addr, uint32_t value, const ContextPtr&) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  return exchange(addr, bytes, sizeof bytes, false, TRANSFER_TIMEOUT_MS) ? ZT_SUCCESS : ZT_TENSOR_WRITE_FAILURE;
}

zt_status_code Zel2UsbIO::buf_read(uint64_t addr, uint8_t* buf, uint64_t size, const ContextPtr&) {
  return transfer(addr, buf, size, true);
}

zt_status_code Zel2UsbIO::buf_write(uint64_t addr, const uint8_t* buf, uint64_t size, const ContextPtr&) {
  // The OUT endpoint only reads the buffer.
  return transfer(addr, const_cast<uint8_t*>(buf), size, false);
}

// Writes into the object that get_device_info hands out, so holders of that pointer see the new
// values. The function field carries the port number.
void Zel2UsbIO::fill_device_info() {
  info_->interface_type = INTERFACE_TYPE_USB;
  info_->bus = usb_->get_bus_number(device_);
  info_->device = usb_->get_device_address(device_);
  info_->function = usb_->get_port_number(device_);
  info_->vendor_id = io::zelio_usb_vendor_id();
}

uint32_t Zel2UsbIO::read_serial_version(io::UsbDeviceHandle* handle) {
  io::UsbDeviceDescriptor desc{};
  if (const int rc = usb_->get_device_descriptor(device_, &desc); rc != io::USB_SUCCESS) {
    logger_->warn("failed to get device descriptor, code: ", rc);
  }
  unsigned char serial[SERIAL_BUFFER] = {};
  // Room for the terminating NUL: at most 31 characters.
  if (usb_->get_string_descriptor_ascii(handle, desc.serial_number_index, serial, SERIAL_BUFFER - 1) < 0) {
    // Unreadable: -1, which selects the large chunk.
    return 0xFFFFFFFFu;
  }
  // The text is read as hex up to the first character that is not a digit: "11112223" gives
  // 0x11112223, and text without leading hex digits gives 0. Only the low 32 bits are kept.
  return static_cast<uint32_t>(std::strtoull(reinterpret_cast<const char*>(serial), nullptr, 16));
}

// Needs an open handle. Single accesses are not checked; the watcher is asked once at the end, so
// info_ may already hold zeros when this returns false.
bool Zel2UsbIO::read_first_init_values() {
  // An expired self reference throws bad_weak_ptr here.
  // Watched: the bridge's reads give 0 for a failed access, which would be kept as the chip's values.
  const auto watched = std::make_shared<WatchedZelIO>(std::shared_ptr<Zel2UsbIO>(weak_from_this()));
  // A bridge handle is the address of a shared_ptr<IZelIO>, so the watcher is converted to that
  // type first. self must outlive every call made through dev.
  std::shared_ptr<IZelIO> self = watched;
  zelio_handle dev = &self;
  info_->chip_id = zelio_reg_read(dev, chip::CHIP_ID);
  car_deassert_reset(dev, CHIP_RESET_BIT);
  const struct {
    uint32_t index;
    uint32_t dev_info::*field;
  } clocks[] = {{car::CLOCK_INDEX_CORE, &dev_info::ep_core_clk},
                {car::CLOCK_INDEX_SBP, &dev_info::ep_sbp_clk},
                {car::CLOCK_INDEX_NNP, &dev_info::ep_nnp_clk},
                {car::CLOCK_INDEX_DDR, &dev_info::ep_ddr_clk}};
  for (const auto& c : clocks) {
    uint32_t mhz = 0;
    car_get_clock_freq(dev, c.index, &mhz);
    (*info_).*c.field = mhz;
  }
  return !watched->failed(*logger_, "usb init");
}

zt_status_code Zel2UsbIO::init() {
  bool first = true;
  // Both stay -1 until an init succeeds, so another value means a repeated init. That path finds
  // the device again and keeps the chunk size, chip id and clocks of the first one.
  if (bus_ != -1 || port_ != -1) {
    if (!reattach()) {
      logger_->error("libusb reattach failed");
      return ZT_PROXY_DEVICE_INIT_FAILURE;
    }
    logger_->info("init done for usb, bus=", bus_, ", port=", port_);
    first = false;
  }
  if (const zt_status_code rc = open_device(false); rc != ZT_SUCCESS) return rc;
  if (first) {
    // Strictly above: serial 11112222 keeps chunks of 0x8000 bytes, 11112223 moves to 0x3FFF00.
    if (read_serial_version(handle_.load()) > usb::LARGE_CHUNK_SERIAL_VERSION) max_chunk_.store(usb::LARGE_CHUNK);
    if (!read_first_init_values()) {
      // Leaves no handle open, and bus_ and port_ stay -1, so the next init runs the full
      // first-time path again.
      exit();
      return ZT_PROXY_DEVICE_INIT_FAILURE;
    }
  }
  bus_ = usb_->get_bus_number(device_);
  port_ = usb_->get_port_number(device_);
  return ZT_SUCCESS;
}

// warn_only changes the log level alone; the status codes and the clean-up are the same.
zt_status_code Zel2UsbIO::open_device(bool warn_only) {
  const auto complain = [&](const char* text) {
    if (warn_only) {
      logger_->warn(text);
    } else {
      logger_->error(text);
    }
  };
  // A handle left open by an earlier init is closed, not leaked.
  if (handle_.load() != nullptr) exit();
  io::UsbDeviceHandle* handle = nullptr;
  if (device_ == nullptr || usb_->open(device_, &handle) != io::USB_SUCCESS) {
    complain("libusb_open failed");
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  fill_device_info();
  if (usb_->claim_interface(handle, USB_INTERFACE) != io::USB_SUCCESS) {
    // Closed again: a failed claim leaves no handle open.
    complain("libusb_claim_interface failed");
    usb_->close(handle);
    return ZT_ENDPOINT_NOT_AVAILABLE;
  }
  // Published only once the interface is claimed. Until then exchanges find a null handle and fail
  // with USB_ERROR_NO_DEVICE.
  handle_.store(handle);
  return ZT_SUCCESS;
}

// Leaves bus_ and port_ untouched, so it does not count as the first init.
zt_status_code Zel2UsbIO::init_read_strap_id_from_dev() {
  if (const zt_status_code rc = open_device(true); rc != ZT_SUCCESS) return rc;
  uint8_t bytes[4] = {};
  exchange(chip::STRAP, bytes, sizeof bytes, true, TRANSFER_TIMEOUT_MS);
  info_->strap_id = static_cast<int32_t>(chip::STRAP_ID.get(first_word(bytes, sizeof bytes)));
  exit();
  return ZT_SUCCESS;
}

// May be called repeatedly: without a handle it returns ZT_SUCCESS. The lock makes it wait for an
// exchange in progress.
zt_status_code Zel2UsbIO::exit() {
  std::lock_guard<std::mutex> lock(transfer_mutex_);
  io::UsbDeviceHandle* handle = handle_.load();
  logger_->trace("trying to releasing handle ", hex(handle));
  if (handle == nullptr) {
    logger_->trace("unable to release usb device");
    return ZT_SUCCESS;
  }
  // The result is not looked at, so the handle is closed even when the release fails, as it may
  // once the device is gone.
  usb_->release_interface(handle, USB_INTERFACE);
  usb_->close(handle);
  logger_->trace("handle close called for ", hex(handle));
  // Cleared while the lock is still held, so the next exchange sees null instead of the closed
  // handle.
  handle_.store(nullptr);
  return ZT_SUCCESS;
}

bool Zel2UsbIO::wait_for_interrupt_message(uint8_t* buf, int size, unsigned int timeout_ms) {
  // Its own endpoint: no transfer lock, exchanges go on meanwhile.
  io::UsbDeviceHandle* handle = handle_.load();
  int transferred = 0;
  const int rc = handle == nullptr ? io::USB_ERROR_NO_DEVICE
                                   : usb_->bulk_transfer(handle, usb::INTERRUPT_EP, buf, size, &transferred,
                                                         timeout_ms);
  if (rc == io::USB_SUCCESS) return true;
  // A time-out only means that no message came; callers read again.
  if (rc == io::USB_ERROR_TIMEOUT) return false;
  logger_->error("wait for interrupt message has failed with error:", usb_->error_name(rc));
  return false;
}

bool Zel2UsbIO::reattach() {
  logger_->info("trying to re-attach device - bus:", bus_, " port:", port_);
  int rc = 0;
  UsbContextOwner ctx = UsbContextOwner::init(usb_, false, rc);
  if (!ctx.live()) {
    logger_->warn("libusb init failed");
    return false;
  }
  // The wait comes before the listing because the list is a snapshot: a device that enumerates
  // later would not be in it. Every repeated init therefore takes at least 2 s.
  zelio_sleep_ms(REATTACH_WAIT_MS);
  UsbDeviceList list(*usb_, ctx.get());
  if (!list.ok()) {
    logger_->warn("fetch device list failed");
    return false;
  }
  for (ssize_t i = 0; i < list.count(); ++i) {
    io::UsbDeviceDescriptor desc{};
    if (usb_->get_device_descriptor(list[i], &desc) != io::USB_SUCCESS) continue;
    logger_->info("got usb device idVendor=", hex(desc.id_vendor), " idProduct", desc.id_product);
    if (!is_zel2(desc)) continue;
    const int32_t bus = usb_->get_bus_number(list[i]);
    const int32_t port = usb_->get_port_number(list[i]);
    logger_->info("[reattach] scanning bus:", bus, " port:", port);
    // The device address is not compared, since a device can get a new one when it enumerates
    // again.
    if (bus == bus_ && port == port_) {
      // The device keeps its context alive for as long as we hold it.
      keep_device(list[i], std::move(ctx));
      logger_->info("found usb device bus:", bus, " port:", port);
      // ctx has been moved from, so the scan must stop here. The list is freed on return, while
      // device_context_ still keeps its context alive.
      break;
    }
  }
  // No match is no failure: the open that follows works on the previous device.
  return true;
}

int Zel2UsbIO::reset_if_kept(io::UsbDevice* dev, bool& found) {
  const int32_t bus = usb_->get_bus_number(dev);
  const int32_t port = usb_->get_port_number(dev);
  const std::string address = hex(usb_->get_device_address(dev));
  logger_->debug("got telvix usb device", ", bus=", bus, ", port=", port, ", address=", address);
  if (bus != bus_ || port != port_) return io::USB_ERROR_NOT_FOUND;
  // Set before the open and the reset: found says that the device is present, the return code
  // whether the reset worked. on_system_resume stops retrying on found alone.
  found = true;
  io::UsbDeviceHandle* handle = nullptr;
  if (const int rc = usb_->open(dev, &handle); rc != io::USB_SUCCESS) {
    logger_->error("failed to open usb device handle, error:", usb_->error_name(rc));
    return rc;
  }
  logger_->info("resetting telvix usb device", ", bus=", bus, ", port=", port, ", address=", address);
  if (const int rc = usb_->reset_device(handle); rc != io::USB_SUCCESS) {
    logger_->error("failed to reset device, error:", usb_->error_name(rc));
    usb_->close(handle);
    return rc;
  }
  usb_->close(handle);
  zelio_sleep_ms(RESET_WAIT_MS);
  return io::USB_SUCCESS;
}

// Only a missing device leads to another attempt, each with a new context and list. If it never
// appears, the five waits add up to about 500 ms.
zt_status_code Zel2UsbIO::on_system_resume() {
  logger_->info("received system resume state");
  logger_->debug("entering usb reset flow");
  for (int attempt = 0; attempt < RESET_ATTEMPTS; ++attempt) {
    int rc = 0;
    UsbContextOwner ctx = UsbContextOwner::init(usb_, true, rc);
    if (!ctx.live()) {
      logger_->error("failed to init libusb:", rc);
      return ZT_ENDPOINT_NOT_FOUND;
    }
    bool found = false;
    {
      // The inner block frees the list before ctx.reset() ends the context it came from.
      UsbDeviceList list(*usb_, ctx.get());
      if (!list.ok()) {
        logger_->error("error getting usb device list for reset");
        return ZT_ENDPOINT_GET_LIST_FAILED;
      }
      for (ssize_t i = 0; i < list.count(); ++i) {
        io::UsbDeviceDescriptor desc{};
        if (usb_->get_device_descriptor(list[i], &desc) != io::USB_SUCCESS || !is_zel2(desc)) continue;
        if (reset_if_kept(list[i], found) == io::USB_SUCCESS) break;
      }
    }
    ctx.reset();
    if (found) return ZT_SUCCESS;
    zelio_sleep_ms(RESET_WAIT_MS);
  }
  return ZT_SUCCESS;
}

}  // namespace tvx::wox::zeldevice
