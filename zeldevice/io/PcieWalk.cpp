#include "io/PcieWalk.hpp"

#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

namespace tvx::wox::zeldevice::io {

namespace fs = std::filesystem;

namespace {

std::mutex vendor_mutex;

// Function-local: other units' static objects may ask for it while the
// program starts.
std::string& pci_vendor_id() {
  static std::string id = "0x1e50";
  return id;
}

void walk(const fs::path& dir, const std::string& vendor_id, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An entry that vanishes or cannot be read mid-walk ends this folder only.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code type_ec;
    const auto own = entry.symlink_status(type_ec);
    if (type_ec) continue;
    if (fs::is_directory(own)) {
      walk(entry.path(), vendor_id, out);
      continue;
    }
    if (name != "vendor") continue;
    // A "vendor" link to a regular file counts as the file.
    const auto target = fs::is_symlink(own) ? entry.status(type_ec) : own;
    if (type_ec || !fs::is_regular_file(target)) continue;
    std::string word;
    if (read_first_word(entry.path(), word) && word == vendor_id) out.push_back(dir.string() + "/");
  }
}

}  // namespace

std::string zel2_pci_vendor_id() {
  std::lock_guard<std::mutex> lock(vendor_mutex);
  return pci_vendor_id();
}

void set_zel2_pci_vendor_id(std::string vendor_id) {
  std::lock_guard<std::mutex> lock(vendor_mutex);
  pci_vendor_id() = std::move(vendor_id);
}

bool read_first_word(const fs::path& file, std::string& word) {
  std::ifstream in(file);
  if (!in) return false;
  word.clear();
  in >> word;
  return true;
}

std::vector<std::string> find_vendor_dirs(const fs::path& root, const std::string& vendor_id) {
  std::vector<std::string> out;
  walk(root, vendor_id, out);
  return out;
}

}  // namespace tvx::wox::zeldevice::io
