/*
 * Turns the PCI functions found in a sysfs tree into a list of backends. The candidates are
 * gathered by vendor and sorted, then filtered by device id, and each one left goes to the backend
 * maker. Both factories return closures that own their settings, so the tree is walked anew on
 * each discovery call.
 */
#include "device_manager/PcieDiscovery.hpp"

#include <algorithm>
#include <utility>

#include "io/Zel2PcieIO.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::device_manager {

namespace fs = std::filesystem;

std::vector<std::string> pcie_candidates(const fs::path& root, const std::string& vendor_id) {
  // In bus order, not listing order: chips are named and numbered by their
  // place in this list, whichever of them comes up first.
  auto folders = zeldevice::io::find_vendor_dirs(root, vendor_id);
  // Plain string order is enough here: "0000:09:00.0/" comes before "0000:0a:00.0/" because digits
  // sort before lower-case letters.
  std::sort(folders.begin(), folders.end());
  return folders;
}

DeviceManagerSeams::Discovery pcie_discovery(fs::path root, std::string vendor_id, PcieBackendMaker make_backend) {
  return [root = std::move(root), vendor_id = std::move(vendor_id),
          make_backend = std::move(make_backend)](const DeviceManagerConfig& config) {
    auto logger = logger::LoggerFactory::make("DeviceManager", "DeviceManager");
    logger->trace("DeviceManager", ": list_zel2_pcie_devices");
    BackendList backends;
    for (const auto& folder : pcie_candidates(root, vendor_id)) {
      std::string device;
      // A folder is dropped only when its "device" file was read and differs. One whose file can't
      // be read stays a candidate.
      if (zeldevice::io::read_first_word(fs::path(folder) / "device", device) && device != kZel2PciDeviceId) {
        // Another device of the maker: only this function is left out.
        logger->error("DeviceManager", ": device-id not matching", folder);
        continue;
      }
      // Without a maker the list stays empty, and a maker may refuse a folder by returning null.
      if (!make_backend) continue;
      if (auto backend = make_backend(folder, config)) backends.push_back(std::move(backend));
    }
    return backends;
  };
}

PcieBackendMaker zel2_pcie_backend_maker(zeldevice::io::PcieSeams seams) {
  return [seams = std::move(seams)](const std::string& folder,
                                    const DeviceManagerConfig& config) -> std::shared_ptr<zeldevice::IZelIO> {
    // The seams are passed on, not moved, as the maker is called again for the next folder.
    return std::make_shared<zeldevice::Zel2PcieIO>("Zel2PcieIO", folder, "./", false, true, 2, 0x200000,
                                                   config.dm_continue_without_uiodma, seams);
  };
}

}  // namespace tvx::wox::proxy::device_manager
