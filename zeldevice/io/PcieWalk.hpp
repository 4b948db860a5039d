#pragma once
// The sysfs walk that finds the maker's PCI functions, and the vendor-id
// setting it matches; shared by the daemon's discovery and the utilities'.
#include <filesystem>
#include <string>
#include <vector>

namespace tvx::wox::zeldevice::io {

// The maker's PCI vendor id as sysfs shows it in a "vendor" file; a
// process-wide setting, set before discovery.
std::string zel2_pci_vendor_id();
void set_zel2_pci_vendor_id(std::string vendor_id);

// Folders (each ending in "/") under `root`, depth first in listing order,
// whose "vendor" file's first word is `vendor_id`. Hidden entries are skipped
// and symbolic links to folders are not followed, which keeps the walk out of
// sysfs's link cycles; what cannot be read is skipped.
std::vector<std::string> find_vendor_dirs(const std::filesystem::path& root, const std::string& vendor_id);

// The first whitespace-delimited word of a file; false when it cannot be opened.
bool read_first_word(const std::filesystem::path& file, std::string& word);

}  // namespace tvx::wox::zeldevice::io
