#include "device_manager/PcieDiscovery.hpp"

#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include "io/Zel2PcieIO.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::proxy::device_manager {

namespace fs = std::filesystem;

namespace {

std::mutex vendor_mutex;
std::string pci_vendor_id = "0x1e50";

// The first whitespace-delimited word of a file; false when it cannot be opened.
bool first_word(const fs::path& file, std::string& word) {
  std::ifstream in(file);
  if (!in) return false;
  word.clear();
  in >> word;
  return true;
}

void walk(const fs::path& dir, const std::string& vendor_id, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_ec;
    const auto status = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(status)) {
      walk(entry.path(), vendor_id, out);
    } else if (fs::is_regular_file(status) && name == "vendor") {
      std::string word;
      if (first_word(entry.path(), word) && word == vendor_id) out.push_back(dir.string() + "/");
    }
  }
}

}  // namespace

std::string zel2_pci_vendor_id() {
  std::lock_guard<std::mutex> lock(vendor_mutex);
  return pci_vendor_id;
}

void set_zel2_pci_vendor_id(std::string vendor_id) {
  std::lock_guard<std::mutex> lock(vendor_mutex);
  pci_vendor_id = std::move(vendor_id);
}

std::vector<std::string> pcie_candidates(const fs::path& root, const std::string& vendor_id) {
  std::vector<std::string> out;
  walk(root, vendor_id, out);
  return out;
}

DeviceManagerSeams::Discovery pcie_discovery(fs::path root, std::string vendor_id, PcieBackendMaker make_backend) {
  return [root = std::move(root), vendor_id = std::move(vendor_id),
          make_backend = std::move(make_backend)](const DeviceManagerConfig& config) {
    auto logger = logger::LoggerFactory::make("DeviceManager", "DeviceManager");
    logger->trace("DeviceManager", ": list_zel2_pcie_devices");
    BackendList backends;
    for (const auto& folder : pcie_candidates(root, vendor_id)) {
      std::string device;
      if (first_word(fs::path(folder) / "device", device) && device != kZel2PciDeviceId) {
        // Another device of the maker: only this function is left out.
        logger->error("DeviceManager", ": device-id not matching", folder);
        continue;
      }
      if (!make_backend) continue;
      if (auto backend = make_backend(folder, config)) backends.push_back(std::move(backend));
    }
    return backends;
  };
}

PcieBackendMaker zel2_pcie_backend_maker(zeldevice::io::PcieSeams seams) {
  return [seams = std::move(seams)](const std::string& folder,
                                    const DeviceManagerConfig& config) -> std::shared_ptr<zeldevice::IZelIO> {
    return std::make_shared<zeldevice::Zel2PcieIO>("Zel2PcieIO", folder, "./", false, true, 2, 0x200000,
                                                   config.dm_continue_without_uiodma, seams);
  };
}

}  // namespace tvx::wox::proxy::device_manager
