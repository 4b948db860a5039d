// tensorgate_emulated's devices: emulated Zel-2 chips behind the real PCIe
// and USB backends. The PCIe chips' sysfs tree is built at start; discovery
// walks it as it would walk the platform's, and each function's BARs, DMA and
// MSI are served by its chip. The USB chips sit on an emulated bus behind the
// USB seam.
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "EmulatedPcieChips.hpp"
#include "EmulatedUsbChips.hpp"
#include "KnobFile.hpp"
#include "app/DeviceSeams.hpp"
#include "device_manager/PcieDiscovery.hpp"
#include "device_manager/UsbDiscovery.hpp"

namespace tvx::wox::proxy {

namespace {

constexpr int32_t kDefaultChips = 2;
constexpr int32_t kMaxChips = 64;

// Lives until the process ends: device tasks use the chips until then.
emulator::EmulatedPcieChips* chips = nullptr;
emulator::EmulatedUsbChips* usb_chips = nullptr;
std::filesystem::path temporary_tree;

// The daemon ends through quick_exit (signals, fatal errors) or exit; a tree
// of our own making goes in both cases.
void remove_temporary_tree() {
  if (temporary_tree.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(temporary_tree, ignored);
  temporary_tree.clear();
}

}  // namespace

void add_device_seam_arguments(common::args::Args& args) {
  args.add_argument<int32_t>("", "chips",
                             "emulated Zel-2 chips on the PCIe bus, 0 to 64 (default 2)", false);
  args.add_argument<int32_t>("", "usb-chips", "emulated Zel-2 chips on a USB bus, 0 to 64 (default 0)", false);
  args.add_argument<std::string>("", "sysfs-root",
                                 "folder for the chips' sysfs tree, made when missing, must be empty, kept "
                                 "after the run (default: a temporary folder, removed at exit)",
                                 false);
  args.add_argument<std::string>("", "knob-file", "the emulated firmware's knobs (YAML)", false);
  args.add_argument<std::string>("", "more-looks",
                                 "a knob file whose looks apply to each kind the knob file leaves to the timing",
                                 false);
}

bool make_device_seams(const common::args::Args& args, device_manager::DeviceManagerSeams& seams,
                       std::string& error) {
  const int32_t count = args.get<int32_t>("chips").value_or(kDefaultChips);
  if (count < 0 || count > kMaxChips) {
    error = "--chips must be 0 to " + std::to_string(kMaxChips);
    return false;
  }
  const int32_t usb_count = args.get<int32_t>("usb-chips").value_or(0);
  if (usb_count < 0 || usb_count > kMaxChips) {
    error = "--usb-chips must be 0 to " + std::to_string(kMaxChips);
    return false;
  }
  const std::filesystem::path root = args.get<std::string>("sysfs-root").value_or("");
  emulator::FirmwareKnobs knobs;
  try {
    if (const auto file = args.get<std::string>("knob-file")) knobs = emulator::read_knob_file(*file);
    if (const auto file = args.get<std::string>("more-looks")) {
      knobs = knobs.with_looks_of(emulator::read_knob_file(*file));
    }
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  const std::string vendor = device_manager::zel2_pci_vendor_id();
  try {
    chips = new emulator::EmulatedPcieChips(static_cast<size_t>(count), vendor, root);
  } catch (const std::exception& e) {
    error = std::string("cannot build the sysfs tree: ") + e.what();
    return false;
  }
  if (root.empty()) {
    temporary_tree = chips->sysfs_root();
    std::at_quick_exit(remove_temporary_tree);
    std::atexit(remove_temporary_tree);
  }
  for (size_t i = 0; i < chips->size(); ++i) {
    chips->at(i).chip->set_logging(false);
    knobs.apply(chips->at(i).firmware, static_cast<uint32_t>(i), &chips->at(i).model_firmware.models);
    knobs.apply_boot(*chips->at(i).chip, chips->at(i).boot, static_cast<uint32_t>(i));
    if (const auto reads = knobs.dma_delay_reads()) chips->at(i).pcie.set_dma_delay_reads(*reads);
  }
  usb_chips = new emulator::EmulatedUsbChips(static_cast<size_t>(usb_count));
  for (size_t i = 0; i < usb_chips->size(); ++i) {
    usb_chips->at(i).chip->set_logging(false);
    knobs.apply(usb_chips->at(i).firmware, std::nullopt, &usb_chips->at(i).model_firmware.models);
    knobs.apply_boot(*usb_chips->at(i).chip, usb_chips->at(i).boot);
  }

  seams.list_pcie = device_manager::pcie_discovery(chips->devices_root(), vendor,
                                                   device_manager::zel2_pcie_backend_maker(chips->seams()));
  seams.list_usb = device_manager::usb_discovery(usb_chips->bus());
  seams.make_device = device_manager::zel2_device_maker();
  return true;
}

}  // namespace tvx::wox::proxy
