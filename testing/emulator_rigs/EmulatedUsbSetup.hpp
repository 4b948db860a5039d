#pragma once
// One emulated Zel-2 chip on an emulated USB bus, and the real USB backend
// over it: the set-up of the USB backend's tests and benchmark.
#include <memory>
#include <string>

#include "EmulatedUsbBus.hpp"
#include "Zel2Chip.hpp"
#include "io/Zel2UsbIO.hpp"

namespace tvx::wox::emulator {

struct EmulatedUsbSetup {
  explicit EmulatedUsbSetup(const UsbIdentity& identity = {}, const Zel2Identity& chip_identity = {})
      : chip(std::make_shared<Zel2Chip>(chip_identity)),
        bus(std::make_shared<EmulatedUsbBus>()),
        usb(bus->attach(chip, identity)) {}

  // A backend made the way discovery makes it: from the device's listing entry.
  std::shared_ptr<zeldevice::Zel2UsbIO> make_backend(const std::string& name = "Zel2UsbIO0") {
    return std::make_shared<zeldevice::Zel2UsbIO>(name, bus->entry(usb), std::filesystem::path{}, bus);
  }

  std::shared_ptr<Zel2Chip> chip;
  std::shared_ptr<EmulatedUsbBus> bus;
  EmulatedUsbDevice& usb;
};

}  // namespace tvx::wox::emulator
