#pragma once
// Emulated Zel-2 chips on the PCIe bus as the daemon meets them: a sysfs tree
// with one PCI function per chip, the PCIe seams that serve each function's
// BARs, DMA and MSI from its chip, and each chip's firmware frame, which
// serves the MCP's queue once the host has booted the chip. The real PCIe
// backend and discovery run over it unchanged.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ChipModelFirmware.hpp"
#include "FakeSysfs.hpp"
#include "FirmwareBoot.hpp"
#include "FirmwareFrame.hpp"
#include "PcieModel.hpp"
#include "SysServicesModel.hpp"
#include "Zel2Chip.hpp"
#include "io/PcieSeams.hpp"

namespace tvx::wox::emulator {

class EmulatedPcieChips {
 public:
  struct Chip {
    explicit Chip(const Zel2Identity& identity);
    std::shared_ptr<Zel2Chip> chip;
    PcieModel pcie;
    SysServicesModel sys;
    ChipModelFirmware model_firmware;
    FirmwareFrame firmware;
    FirmwareBoot boot;
    std::string folder;  // its function's folder, ending with "/"
  };

  // `count` functions of `vendor` with the chip's device id, at
  // 0000:01:00.0, 0000:02:00.0, ...; the tree in `root` when one is given
  // (made when missing, it must be empty, and it stays), else in a temporary
  // folder removed with this object.
  EmulatedPcieChips(size_t count, const std::string& vendor, const std::filesystem::path& root = {},
                    const Zel2Identity& identity = {});
  EmulatedPcieChips(const EmulatedPcieChips&) = delete;
  EmulatedPcieChips& operator=(const EmulatedPcieChips&) = delete;

  // The folder that stands for "/sys/", and its "devices/" folder.
  const std::filesystem::path& sysfs_root() const { return sysfs_->root(); }
  std::filesystem::path devices_root() const { return sysfs_->root() / "devices/"; }
  // The tree, for functions and folders beside the chips' (decoys).
  testing_support::FakeSysfs& sysfs() { return *sysfs_; }
  size_t size() const { return chips_.size(); }
  Chip& at(size_t index) { return *chips_.at(index); }

  // Each file of a function's folder goes to that function's chip; a path
  // outside every folder maps nothing.
  zeldevice::io::PcieSeams seams();

 private:
  Chip* owner(const std::filesystem::path& file);

  std::unique_ptr<testing_support::FakeSysfs> sysfs_;
  std::vector<std::unique_ptr<Chip>> chips_;
};

}  // namespace tvx::wox::emulator
