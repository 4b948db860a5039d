#pragma once
// PCIe discovery over a sysfs tree: the folders of the maker's PCI functions
// with the chip's device id, each handed to a backend maker.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device_manager/DeviceManagerSeams.hpp"
#include "io/PcieSeams.hpp"
#include "io/PcieWalk.hpp"

namespace tvx::wox::proxy::device_manager {

inline constexpr const char* kZel2PciDeviceId = "0x0002";
// Where the platform's sysfs lists its devices.
inline constexpr const char* kSysfsDevices = "/sys/devices/";

// The vendor-id setting lives with the walk in the access layer.
using zeldevice::io::set_zel2_pci_vendor_id;
using zeldevice::io::zel2_pci_vendor_id;

// Folders (each ending in "/") under `root`, depth first in listing order,
// whose "vendor" file starts with `vendor_id` (sysfs text, "0x...").
// Hidden entries are skipped and symbolic links are not followed.
std::vector<std::string> pcie_candidates(const std::filesystem::path& root, const std::string& vendor_id);

using PcieBackendMaker =
    std::function<std::shared_ptr<zeldevice::IZelIO>(const std::string& folder, const DeviceManagerConfig& config)>;

// A discovery for DeviceManagerSeams::list_pcie. A candidate whose "device"
// file names another device is skipped with an error; the others stay.
DeviceManagerSeams::Discovery pcie_discovery(std::filesystem::path root, std::string vendor_id,
                                             PcieBackendMaker make_backend);

// The manager's PCIe backend for one function folder: BAR windows off, DMA on
// with two channels of 2 MiB chunks, over the given seams.
PcieBackendMaker zel2_pcie_backend_maker(zeldevice::io::PcieSeams seams);

}  // namespace tvx::wox::proxy::device_manager
