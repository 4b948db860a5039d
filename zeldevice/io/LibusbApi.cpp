// The production USB seam: each call goes to libusb-1.0 unchanged.
#include <libusb.h>

#include "io/UsbApi.hpp"

namespace tvx::wox::zeldevice::io {

static_assert(USB_SUCCESS == LIBUSB_SUCCESS && USB_ERROR_IO == LIBUSB_ERROR_IO &&
              USB_ERROR_INVALID_PARAM == LIBUSB_ERROR_INVALID_PARAM && USB_ERROR_ACCESS == LIBUSB_ERROR_ACCESS &&
              USB_ERROR_NO_DEVICE == LIBUSB_ERROR_NO_DEVICE && USB_ERROR_NOT_FOUND == LIBUSB_ERROR_NOT_FOUND &&
              USB_ERROR_BUSY == LIBUSB_ERROR_BUSY && USB_ERROR_TIMEOUT == LIBUSB_ERROR_TIMEOUT &&
              USB_ERROR_PIPE == LIBUSB_ERROR_PIPE && USB_ERROR_NO_MEM == LIBUSB_ERROR_NO_MEM &&
              USB_ERROR_OTHER == LIBUSB_ERROR_OTHER);

namespace {

libusb_context* lib(UsbContext* ctx) { return reinterpret_cast<libusb_context*>(ctx); }
libusb_device* lib(UsbDevice* dev) { return reinterpret_cast<libusb_device*>(dev); }
libusb_device_handle* lib(UsbDeviceHandle* handle) { return reinterpret_cast<libusb_device_handle*>(handle); }

class LibusbApi final : public IUsbApi {
 public:
  int init(UsbContext** ctx) override {
    if (ctx == nullptr) return libusb_init(nullptr);
    libusb_context* made = nullptr;
    const int rc = libusb_init(&made);
    *ctx = reinterpret_cast<UsbContext*>(made);
    return rc;
  }
  void exit(UsbContext* ctx) override { libusb_exit(lib(ctx)); }
  ssize_t get_device_list(UsbContext* ctx, UsbDevice*** list) override {
    libusb_device** devices = nullptr;
    const ssize_t n = libusb_get_device_list(lib(ctx), &devices);
    *list = reinterpret_cast<UsbDevice**>(devices);
    return n;
  }
  void free_device_list(UsbDevice** list, bool unref_devices) override {
    libusb_free_device_list(reinterpret_cast<libusb_device**>(list), unref_devices ? 1 : 0);
  }
  UsbDevice* ref_device(UsbDevice* dev) override {
    return reinterpret_cast<UsbDevice*>(libusb_ref_device(lib(dev)));
  }
  void unref_device(UsbDevice* dev) override { libusb_unref_device(lib(dev)); }
  int get_device_descriptor(UsbDevice* dev, UsbDeviceDescriptor* desc) override {
    libusb_device_descriptor d{};
    const int rc = libusb_get_device_descriptor(lib(dev), &d);
    if (rc == LIBUSB_SUCCESS) *desc = {d.idVendor, d.idProduct, d.iSerialNumber};
    return rc;
  }
  int get_string_descriptor_ascii(UsbDeviceHandle* handle, uint8_t index, unsigned char* data,
                                  int length) override {
    return libusb_get_string_descriptor_ascii(lib(handle), index, data, length);
  }
  int open(UsbDevice* dev, UsbDeviceHandle** handle) override {
    libusb_device_handle* h = nullptr;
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
    return libusb_bulk_transfer(lib(handle), endpoint, data, length, transferred, timeout_ms);
  }
  uint8_t get_bus_number(UsbDevice* dev) override { return libusb_get_bus_number(lib(dev)); }
  uint8_t get_port_number(UsbDevice* dev) override { return libusb_get_port_number(lib(dev)); }
  uint8_t get_device_address(UsbDevice* dev) override { return libusb_get_device_address(lib(dev)); }
  int reset_device(UsbDeviceHandle* handle) override { return libusb_reset_device(lib(handle)); }
  const char* error_name(int code) override { return libusb_error_name(code); }
};

}  // namespace

std::shared_ptr<IUsbApi> libusb_api() {
  static const std::shared_ptr<IUsbApi> api = std::make_shared<LibusbApi>();
  return api;
}

}  // namespace tvx::wox::zeldevice::io
