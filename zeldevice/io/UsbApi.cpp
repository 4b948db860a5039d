/*
 * Keeps the USB vendor id in an atomic that threads may read and set freely, and builds context
 * owners that exit only a context whose init succeeded.
 */
#include "io/UsbApi.hpp"

#include <atomic>

namespace tvx::wox::zeldevice::io {

namespace {

std::atomic<uint16_t> usb_vendor_id{0x1E50};

}  // namespace

uint16_t zelio_usb_vendor_id() { return usb_vendor_id.load(); }

void zelio_set_usb_vendor_id(uint16_t vendor_id) { usb_vendor_id.store(vendor_id); }

UsbContextOwner UsbContextOwner::init(const std::shared_ptr<IUsbApi>& usb, bool new_context, int& rc) {
  UsbContext* ctx = nullptr;
  rc = usb->init(new_context ? &ctx : nullptr);
  if (rc != USB_SUCCESS) return {};
  return UsbContextOwner(usb, ctx);
}

}  // namespace tvx::wox::zeldevice::io
