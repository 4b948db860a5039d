#pragma once
// One emulated Zel-2 chip behind its backend, with the bridge handle that the
// chip system interface takes: the set-up every device-side test starts from.
#include <memory>

#include "EmulatedZelIO.hpp"
#include "VirtualClock.hpp"
#include "Zel2Chip.hpp"
#include "io/ZelioBridge.hpp"

namespace tvx::wox::emulator {

struct EmulatedDevice {
  explicit EmulatedDevice(const Zel2Identity& identity = {})
      : chip(std::make_shared<Zel2Chip>(identity)), io(EmulatedZelIO::create(chip)), backend(io) {}

  zelio_handle dev() { return &backend; }

  std::shared_ptr<Zel2Chip> chip;
  std::shared_ptr<EmulatedZelIO> io;
  std::shared_ptr<zeldevice::IZelIO> backend;  // what the handle points to
};

}  // namespace tvx::wox::emulator
