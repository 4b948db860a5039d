#include "EmulatedPcieChips.hpp"

#include <fmt/format.h>

namespace tvx::wox::emulator {

EmulatedPcieChips::Chip::Chip(const Zel2Identity& identity)
    : chip(std::make_shared<Zel2Chip>(identity)),
      pcie(*chip),
      sys(*chip),
      model_firmware(chip),
      firmware(chip),
      boot(chip, firmware) {
  model_firmware.install(firmware);
  pcie.deliver_msi_for(chip->interrupts());
}

EmulatedPcieChips::EmulatedPcieChips(size_t count, const std::string& vendor, const std::filesystem::path& root,
                                     const Zel2Identity& identity)
    : sysfs_(root.empty() ? std::make_unique<testing_support::FakeSysfs>()
                          : std::make_unique<testing_support::FakeSysfs>(root)) {
  for (size_t i = 0; i < count; ++i) {
    auto chip = std::make_unique<Chip>(identity);
    testing_support::FakePciFunction function;
    function.location = fmt::format("0000:{:02x}:00.0", i + 1);
    function.vendor = vendor;
    chip->folder = sysfs_->add(function);
    chips_.push_back(std::move(chip));
  }
}

EmulatedPcieChips::Chip* EmulatedPcieChips::owner(const std::filesystem::path& file) {
  // The backend joins its folder and a file name with one more "/".
  const auto folder = file.lexically_normal().parent_path() / "";
  for (const auto& chip : chips_)
    if (std::filesystem::path(chip->folder).lexically_normal() == folder) return chip.get();
  return nullptr;
}

zeldevice::io::PcieSeams EmulatedPcieChips::seams() {
  zeldevice::io::PcieSeams seams;
  seams.map_region = [this](const std::filesystem::path& path) -> std::unique_ptr<zeldevice::io::IMmioRegion> {
    Chip* chip = owner(path);
    return chip != nullptr ? chip->pcie.seams().map_region(path) : nullptr;
  };
  seams.open_dma_node = [this](const std::filesystem::path& path) -> std::unique_ptr<zeldevice::io::IDmaNode> {
    Chip* chip = owner(path);
    return chip != nullptr ? chip->pcie.seams().open_dma_node(path) : nullptr;
  };
  return seams;
}

}  // namespace tvx::wox::emulator
