/*
 * Creates the chips, attaches each to one emulated USB bus and keeps the device the bus returns
 * for it.
 */
#include "EmulatedUsbChips.hpp"

#include <string>

namespace tvx::wox::emulator {

EmulatedUsbChips::EmulatedUsbChips(size_t count, const Zel2Identity& identity) {
  for (size_t i = 0; i < count; ++i) {
    auto chip = std::make_unique<Chip>(identity);
    UsbIdentity usb;
    usb.port = static_cast<uint8_t>(i + 1);
    usb.address = static_cast<uint8_t>(i + 1);
    // Chip 0, on port 1, gets serial 11112220.
    usb.serial = "1111222" + std::to_string(i);
    chip->device = &bus_->attach(chip->chip, usb);
    chips_.push_back(std::move(chip));
  }
}

}  // namespace tvx::wox::emulator
