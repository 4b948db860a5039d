#pragma once
// USB discovery over the USB seam: one USB backend per attached Zel-2 chip.
#include <memory>

#include "device_manager/DeviceManagerSeams.hpp"
#include "io/UsbApi.hpp"

namespace tvx::wox::proxy::device_manager {

// A discovery for DeviceManagerSeams::list_usb. Each backend holds its own
// reference on its device; the context of the last listing stays initialised
// while the discovery lives (the backends' devices belong to it) and is
// exited by the next listing or with the discovery.
DeviceManagerSeams::Discovery usb_discovery(std::shared_ptr<zeldevice::io::IUsbApi> usb);

}  // namespace tvx::wox::proxy::device_manager
