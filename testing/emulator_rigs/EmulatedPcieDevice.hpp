#pragma once
// The real PCIe backend on a fake sysfs tree whose BARs and uio node are the
// emulated chip: the set-up of the PCIe backend's tests and benchmark.
#include <memory>
#include <string>

#include "PcieModel.hpp"
#include "SysServicesModel.hpp"
#include "Zel2Chip.hpp"
#include "FakeSysfs.hpp"
#include "io/Zel2PcieIO.hpp"
#include "io/ZelioBridge.hpp"

namespace tvx::wox::emulator {

struct PcieBackendOptions {
  bool host_windows = false;
  bool dma = true;
  uint64_t channels = 2;
  uint64_t chunk_size = 0x200000;
  bool continue_without_uiodma = false;
};

struct EmulatedPcieDevice {
  explicit EmulatedPcieDevice(const testing_support::FakePciFunction& function = {},
                              const PcieBackendOptions& options = {}, const PcieModelConfig& config = {})
      : chip(std::make_shared<Zel2Chip>()), pcie(*chip, config), sys(*chip), folder(sysfs.add(function)) {
    pcie.deliver_msi_for(chip->interrupts());
    io = std::make_shared<zeldevice::Zel2PcieIO>("Zel2PcieIO", folder, "./", options.host_windows, options.dma,
                                                 options.channels, options.chunk_size,
                                                 options.continue_without_uiodma, pcie.seams());
    backend = io;
  }

  zelio_handle dev() { return &backend; }

  std::shared_ptr<Zel2Chip> chip;
  PcieModel pcie;
  SysServicesModel sys;
  testing_support::FakeSysfs sysfs;
  std::string folder;
  std::shared_ptr<zeldevice::Zel2PcieIO> io;
  std::shared_ptr<zeldevice::IZelIO> backend;  // what the handle points to
};

}  // namespace tvx::wox::emulator
