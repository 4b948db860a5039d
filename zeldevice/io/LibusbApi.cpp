// The production USB seam: each call goes to libusb-1.0 unchanged.
#include <libusb.h>

#include "io/UsbApi.hpp"

namespace tvx::wox::zeldevice::io {

// Return codes pass through as plain integers with no translation, so callers can compare them
// with the USB_ constants only while both sets have equal values.
static_assert(USB_SUCCESS == LIBUSB_SUCCESS && USB_ERROR_IO == LIBUSB_ERROR_IO &&
              USB_ERROR_INVALID_PARAM == LIBUSB_ERROR_INVALID_PARAM && USB_ERROR_ACCESS == LIBUSB_ERROR_ACCESS &&
              USB_ERROR_NO_DEVICE == LIBUSB_ERROR_NO_DEVICE && USB_ERROR_NOT_FOUND == LIBUSB_ERROR_NOT_FOUND &&
              USB_ERROR_BUSY == LIBUSB_ERROR_BUSY && USB_ERROR_TIMEOUT == LIBUSB_ERROR_TIMEOUT &&
              USB_ERROR_PIPE == LIBUSB_ERROR_PIPE && USB_ERROR_NO_MEM == LIBUSB_ERROR_NO_MEM &&
              USB_ERROR_NOT_SUPPORTED == LIBUSB_ERROR_NOT_SUPPORTED && USB_ERROR_OTHER == LIBUSB_ERROR_OTHER);
// Event values cross in both directions by cast alone, and the match-any value goes straight into
// the vendor, product or class filter.
static_assert(USB_HOTPLUG_ARRIVED == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED &&
              USB_HOTPLUG_LEFT == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT && USB_HOTPLUG_MATCH_ANY == LIBUSB_HOTPLUG_MATCH_ANY);
static_assert(USB_CAP_HAS_CAPABILITY == LIBUSB_CAP_HAS_CAPABILITY && USB_CAP_HAS_HOTPLUG == LIBUSB_CAP_HAS_HOTPLUG &&
              USB_CAP_HAS_HID_ACCESS == LIBUSB_CAP_HAS_HID_ACCESS &&
              USB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER == LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER);

namespace {

// These overloads only change the pointer's type. Nothing is wrapped or allocated, so lifetimes
// and reference counts stay libusb's, and a null context still selects libusb's default one.
libusb_context* lib(UsbContext* ctx) { return reinterpret_cast<libusb_context*>(ctx); }
libusb_device* lib(UsbDevice* dev) { return reinterpret_cast<libusb_device*>(dev); }
libusb_device_handle* lib(UsbDeviceHandle* handle) { return reinterpret_cast<libusb_device_handle*>(handle); }

// What libusb hands back to the trampoline: the seam's callback and its data.
struct HotplugTarget {
  // Held in a heap object because libusb carries just one user pointer, while the seam needs both
  // the callback and its data.
  UsbHotplugCallback callback;
  void* user_data;
};

// Has libusb's own signature and calling convention, so the seam's callback type need not mention
// either. The callback's result goes back to libusb as it is.
int LIBUSB_CALL hotplug_trampoline(libusb_context* ctx, libusb_device* dev, libusb_hotplug_event event,
                                   void* user_data) {
  const auto* target = static_cast<const HotplugTarget*>(user_data);
  return target->callback(reinterpret_cast<UsbContext*>(ctx), reinterpret_cast<UsbDevice*>(dev),
                          static_cast<int>(event), target->user_data);
}

// Keeps no state of its own, so one instance can serve several contexts.
class LibusbApi final : public IUsbApi {
 public:
  int init(UsbContext** ctx) override {
    // A null ctx asks for the default context, and there is no pointer to hand back.
    if (ctx == nullptr) return libusb_init(nullptr);
    libusb_context* made = nullptr;
    const int rc = libusb_init(&made);
    *ctx = reinterpret_cast<UsbContext*>(made);
    return rc;
  }
  void exit(UsbContext* ctx) override { libusb_exit(lib(ctx)); }
  ssize_t get_device_list(UsbContext* ctx, UsbDevice*** list) override {
    libusb_device** devices = nullptr;
    // The result is the number of devices, or a negative error code. The array belongs to libusb
    // and has to go back through free_device_list().
    const ssize_t n = libusb_get_device_list(lib(ctx), &devices);
    *list = reinterpret_cast<UsbDevice**>(devices);
    return n;
  }
  void free_device_list(UsbDevice** list, bool unref_devices) override {
    // With unref_devices set, each listed device loses one reference, so a device kept beyond the
    // list needs ref_device() first.
    libusb_free_device_list(reinterpret_cast<libusb_device**>(list), unref_devices ? 1 : 0);
  }
  UsbDevice* ref_device(UsbDevice* dev) override {
    return reinterpret_cast<UsbDevice*>(libusb_ref_device(lib(dev)));
  }
  void unref_device(UsbDevice* dev) override { libusb_unref_device(lib(dev)); }
  int get_device_descriptor(UsbDevice* dev, UsbDeviceDescriptor* desc) override {
    libusb_device_descriptor d{};
    const int rc = libusb_get_device_descriptor(lib(dev), &d);
    // Copies just the three fields the seam offers, and leaves desc untouched on failure. The last
    // one is a string index, not the serial text; get_string_descriptor_ascii() fetches that
    // through an open handle.
    if (rc == LIBUSB_SUCCESS) *desc = {d.idVendor, d.idProduct, d.iSerialNumber};
    return rc;
  }
  int get_string_descriptor_ascii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                  int length) override {
    return libusb_get_string_descriptor_ascii(lib(handle), index, data, length);
  }
  int open(UsbDevice* dev, UsbDeviceHandle** handle) override {
    libusb_device_handle* h = nullptr;
    // h starts as null, so the caller's handle is null rather than stale when the open fails.
    const int rc = libusb_open(lib(dev), &h);
    *handle = reinterpret_cast<UsbDeviceHandle*>(h);
    return rc;
  }
  void close(UsbDeviceHandle* handle) override { libusb_close(lib(handle)); }
  int claim_interface(UsbDeviceHandle* handle, int interface_number) override {
    return libusb_claim_interface(lib(handle), interface_number);
  }
  int release_interface(UsbDeviceHandle* handle, int interface_number) override {
    return libusb_release_interface(lib(handle), interface_number);
  }
  int bulk_transfer(UsbDeviceHandle* handle, uint8_t endpoint, unsigned char* data, int length, int* transferred,
                    unsigned int timeout_ms) override {
    // The direction comes from the endpoint's top bit: 0x81 reads from the device, 0x01 writes to
    // it. A timeout of 0 means no limit. A timed-out transfer may still have moved some bytes, so
    // transferred matters then too.
    return libusb_bulk_transfer(lib(handle), endpoint, data, length, transferred, timeout_ms);
  }
  uint8_t get_bus_number(UsbDevice* dev) override { return libusb_get_bus_number(lib(dev)); }
  uint8_t get_port_number(UsbDevice* dev) override { return libusb_get_port_number(lib(dev)); }
  uint8_t get_device_address(UsbDevice* dev) override { return libusb_get_device_address(lib(dev)); }
  int reset_device(UsbDeviceHandle* handle) override { return libusb_reset_device(lib(handle)); }
  const char* error_name(int code) override { return libusb_error_name(code); }
  int hotplug_register_callback(UsbContext* ctx, int events, int flags, int vendor_id, int product_id,
                                int device_class, UsbHotplugCallback callback, void* user_data,
                                int* handle) override {
    // Registrations stay for the life of the process (nothing deregisters),
    // so their targets do as well.
    auto* target = new HotplugTarget{callback, user_data};
    libusb_hotplug_callback_handle made = 0;
    // The target must be complete before this call: if the flags ask for devices already present,
    // libusb runs the trampoline before it returns, and thus before the caller's handle is set.
    const int rc = libusb_hotplug_register_callback(
        lib(ctx), static_cast<libusb_hotplug_event>(events), static_cast<libusb_hotplug_flag>(flags), vendor_id,
        product_id, device_class, hotplug_trampoline, target, &made);
    // After a failed registration libusb holds no pointer to the target, so it is freed here.
    if (rc != LIBUSB_SUCCESS) {
      delete target;
      return rc;
    }
    if (handle != nullptr) *handle = made;
    return rc;
  }
  int has_capability(uint32_t capability) override { return libusb_has_capability(capability); }
};

}  // namespace

// The first call creates the instance, and C++ makes that initialisation thread-safe; later calls
// share the same object.
std::shared_ptr<IUsbApi> libusb_api() {
  static const std::shared_ptr<IUsbApi> api = std::make_shared<LibusbApi>();
  return api;
}

}  // namespace tvx::wox::zeldevice::io
