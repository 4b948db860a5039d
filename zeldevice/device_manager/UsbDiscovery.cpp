/*
 * Lists the attached USB devices and makes a backend for each one whose vendor and product ids
 * match. Each call opens a new context, and only a listing that gets to the end replaces the one
 * kept from before. The kept context is shared between the copies of the returned discovery.
 */
#include "device_manager/UsbDiscovery.hpp"

#include <string>
#include <utility>

#include "io/Zel2UsbIO.hpp"
#include "io/Zel2UsbIds.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::device_manager {

namespace io = zeldevice::io;

DeviceManagerSeams::Discovery usb_discovery(std::shared_ptr<io::IUsbApi> usb) {
  auto context = std::make_shared<io::UsbContextOwner>();
  return [usb = std::move(usb), context](const DeviceManagerConfig&) {
    auto logger = logger::LoggerFactory::make("DeviceManager", "DeviceManager");
    logger->trace("DeviceManager", ": list_zel2_usb_devices");
    logger->debug("DeviceManager", ": initialize libusb");
    BackendList backends;
    int rc = 0;
    io::UsbContextOwner ctx = io::UsbContextOwner::init(usb, false, rc);
    // Returning here leaves the earlier context alone, so backends from the last good listing keep
    // theirs.
    if (!ctx.live()) {
      logger->error("DeviceManager", ": libusb init failed");
      return backends;
    }
    {
      io::UsbDeviceList list(*usb, ctx.get());
      if (!list.ok()) {
        logger->error("DeviceManager", ": fetch device list failed");
        return backends;
      }
      for (ssize_t i = 0; i < list.count(); ++i) {
        io::UsbDeviceDescriptor desc{};
        // A device whose descriptor can't be read is passed over; it doesn't end the listing.
        if (usb->get_device_descriptor(list[i], &desc) != io::USB_SUCCESS) continue;
        if (desc.id_vendor != io::zelio_usb_vendor_id() || desc.id_product != io::ZEL2_USB_PRODUCT_ID) continue;
        // The number counts matches, not list positions: chips at positions 1 and 4 become
        // Zel2UsbIO0 and Zel2UsbIO1.
        backends.push_back(std::make_shared<zeldevice::Zel2UsbIO>("Zel2UsbIO" + std::to_string(backends.size()),
                                                                  list[i], std::filesystem::path{}, usb));
      }
    }
    // The previous listing's context ends here, this one's with the next.
    *context = std::move(ctx);
    return backends;
  };
}

}  // namespace tvx::wox::proxy::device_manager
