#pragma once
// The USB seam of the access layer: the libusb calls that the USB backend and
// discovery make, behind one interface. Production forwards them to libusb;
// tests put an emulated bus behind it. Error codes and call contracts are
// libusb's (0 or a count on success, a negative code on failure).
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace tvx::wox::zeldevice::io {

// Opaque to the callers; each implementation gives them its own meaning.
struct UsbContext;
struct UsbDevice;
struct UsbDeviceHandle;

struct UsbDeviceDescriptor {
  uint16_t id_vendor = 0;
  uint16_t id_product = 0;
  uint8_t serial_number_index = 0;
};

inline constexpr int USB_SUCCESS = 0;
inline constexpr int USB_ERROR_IO = -1;
inline constexpr int USB_ERROR_INVALID_PARAM = -2;
inline constexpr int USB_ERROR_ACCESS = -3;
inline constexpr int USB_ERROR_NO_DEVICE = -4;
inline constexpr int USB_ERROR_NOT_FOUND = -5;
inline constexpr int USB_ERROR_BUSY = -6;
inline constexpr int USB_ERROR_TIMEOUT = -7;
inline constexpr int USB_ERROR_PIPE = -9;
inline constexpr int USB_ERROR_NO_MEM = -11;
inline constexpr int USB_ERROR_NOT_SUPPORTED = -12;
inline constexpr int USB_ERROR_OTHER = -99;

// Hotplug events (a bit set when registering, one bit per call) and the
// "any" match of the vendor, product and class filters.
inline constexpr int USB_HOTPLUG_ARRIVED = 1;
inline constexpr int USB_HOTPLUG_LEFT = 2;
inline constexpr int USB_HOTPLUG_MATCH_ANY = -1;
// Capability codes of has_capability.
inline constexpr uint32_t USB_CAP_HAS_CAPABILITY = 0x0000;
inline constexpr uint32_t USB_CAP_HAS_HOTPLUG = 0x0001;
inline constexpr uint32_t USB_CAP_HAS_HID_ACCESS = 0x0100;
inline constexpr uint32_t USB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER = 0x0101;

// Returns 0 to stay registered.
using UsbHotplugCallback = int (*)(UsbContext* ctx, UsbDevice* device, int event, void* user_data);

class IUsbApi {
 public:
  virtual ~IUsbApi() = default;
  // `ctx` null: the process-wide default context (counted; each init needs an exit).
  virtual int init(UsbContext** ctx) = 0;
  virtual void exit(UsbContext* ctx) = 0;
  // A null-terminated list, every entry referenced; the count or an error.
  virtual ssize_t get_device_list(UsbContext* ctx, UsbDevice*** list) = 0;
  virtual void free_device_list(UsbDevice** list, bool unref_devices) = 0;
  virtual UsbDevice* ref_device(UsbDevice* dev) = 0;
  virtual void unref_device(UsbDevice* dev) = 0;
  virtual int get_device_descriptor(UsbDevice* dev, UsbDeviceDescriptor* desc) = 0;
  // The string as ASCII into `data` (NUL-terminated); its length or an error.
  virtual int get_string_descriptor_ascii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                          int length) = 0;
  virtual int open(UsbDevice* dev, UsbDeviceHandle** handle) = 0;
  virtual void close(UsbDeviceHandle* handle) = 0;
  virtual int claim_interface(UsbDeviceHandle* handle, int interface_number) = 0;
  virtual int release_interface(UsbDeviceHandle* handle, int interface_number) = 0;
  // Timeout 0 waits without limit.
  virtual int bulk_transfer(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, int length,
                            int* transferred, unsigned int timeout_ms) = 0;
  virtual uint8_t get_bus_number(UsbDevice* dev) = 0;
  virtual uint8_t get_port_number(UsbDevice* dev) = 0;
  virtual uint8_t get_device_address(UsbDevice* dev) = 0;
  virtual int reset_device(UsbDeviceHandle* handle) = 0;
  virtual const char* error_name(int code) = 0;
  // Calls `callback` on the events in `events` for matching devices; 0 or an
  // error. Without hotplug support the registration fails.
  virtual int hotplug_register_callback(UsbContext* ctx, int events, int flags, int vendor_id, int product_id,
                                        int device_class, UsbHotplugCallback callback, void* user_data,
                                        int* handle) {
    (void)ctx, (void)events, (void)flags, (void)vendor_id, (void)product_id, (void)device_class, (void)callback,
        (void)user_data, (void)handle;
    return USB_ERROR_NOT_SUPPORTED;
  }
  // Nonzero when the library offers the capability.
  virtual int has_capability(uint32_t capability) {
    (void)capability;
    return 0;
  }
};

// The production seam over libusb-1.0.
std::shared_ptr<IUsbApi> libusb_api();

// The maker's USB vendor id, matched by discovery and written into the
// device information; a process-wide setting, set before use.
uint16_t zelio_usb_vendor_id();
void zelio_set_usb_vendor_id(uint16_t vendor_id);

// Owners of what the seam hands out, so that every context is exited and
// every list freed on every path.

// One initialised context (null for the default one); exits it when dropped.
class UsbContextOwner {
 public:
  UsbContextOwner() = default;
  UsbContextOwner(std::shared_ptr<IUsbApi> usb, UsbContext* ctx) : usb_(std::move(usb)), ctx_(ctx), live_(true) {}
  ~UsbContextOwner() { reset(); }
  UsbContextOwner(UsbContextOwner&& other) noexcept { *this = std::move(other); }
  UsbContextOwner& operator=(UsbContextOwner&& other) noexcept {
    if (this != &other) {
      reset();
      usb_ = std::move(other.usb_);
      ctx_ = std::exchange(other.ctx_, nullptr);
      live_ = std::exchange(other.live_, false);
    }
    return *this;
  }
  UsbContextOwner(const UsbContextOwner&) = delete;
  UsbContextOwner& operator=(const UsbContextOwner&) = delete;

  // Initialises a context (new one, or the default one); an empty owner and
  // the error in `rc` on failure.
  static UsbContextOwner init(const std::shared_ptr<IUsbApi>& usb, bool new_context, int& rc);

  bool live() const { return live_; }
  UsbContext* get() const { return ctx_; }
  void reset() {
    if (live_) usb_->exit(ctx_);
    live_ = false;
    ctx_ = nullptr;
  }

 private:
  std::shared_ptr<IUsbApi> usb_;
  UsbContext* ctx_ = nullptr;
  bool live_ = false;
};

// One device list; freed (its entries unreferenced) when dropped.
class UsbDeviceList {
 public:
  UsbDeviceList(IUsbApi& usb, UsbContext* ctx) : usb_(usb), count_(usb.get_device_list(ctx, &list_)) {
    if (count_ < 0) list_ = nullptr;
  }
  ~UsbDeviceList() {
    if (list_ != nullptr) usb_.free_device_list(list_, true);
  }
  UsbDeviceList(const UsbDeviceList&) = delete;
  UsbDeviceList& operator=(const UsbDeviceList&) = delete;

  // The count, or the error of the listing.
  ssize_t count() const { return count_; }
  bool ok() const { return count_ >= 0; }
  UsbDevice* operator[](ssize_t i) const { return list_[i]; }

 private:
  IUsbApi& usb_;
  UsbDevice** list_ = nullptr;
  ssize_t count_;
};

}  // namespace tvx::wox::zeldevice::io
