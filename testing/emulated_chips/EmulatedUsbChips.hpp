#pragma once
// Emulated Zel-2 chips on a USB bus behind the USB seam, each with its
// firmware frame, which serves the MCP's queue once the host has booted the
// chip: the real USB discovery and backend run over it.
#include <cstddef>
#include <memory>
#include <vector>

#include "ChipModelFirmware.hpp"
#include "EmulatedUsbBus.hpp"
#include "FirmwareBoot.hpp"
#include "FirmwareFrame.hpp"
#include "Zel2Chip.hpp"

namespace tvx::wox::emulator {

class EmulatedUsbChips {
 public:
  struct Chip {
    explicit Chip(const Zel2Identity& identity)
        : chip(std::make_shared<Zel2Chip>(identity)), model_firmware(chip), firmware(chip), boot(chip, firmware) {
      model_firmware.install(firmware);
    }
    std::shared_ptr<Zel2Chip> chip;
    ChipModelFirmware model_firmware;
    FirmwareFrame firmware;
    FirmwareBoot boot;
    EmulatedUsbDevice* device = nullptr;  // its USB function, owned by the bus
  };

  // `count` chips of the maker's vendor id and the chip's product id, on
  // ports 1, 2, ... of bus 2.
  explicit EmulatedUsbChips(size_t count, const Zel2Identity& identity = {});
  EmulatedUsbChips(const EmulatedUsbChips&) = delete;
  EmulatedUsbChips& operator=(const EmulatedUsbChips&) = delete;

  const std::shared_ptr<EmulatedUsbBus>& bus() const { return bus_; }
  size_t size() const { return chips_.size(); }
  Chip& at(size_t index) { return *chips_.at(index); }

 private:
  std::shared_ptr<EmulatedUsbBus> bus_ = std::make_shared<EmulatedUsbBus>();
  std::vector<std::unique_ptr<Chip>> chips_;
};

}  // namespace tvx::wox::emulator
