/*
 * Lays out PCI function folders on disk so that code reading sysfs can be pointed at an ordinary
 * directory. The constructors settle the root folder and whether this object owns it, add() writes
 * the files of one function beneath it, and the destructor consults the ownership flag. The
 * identity given as text is written twice, as text files and as binary config bytes, so both views
 * of a function agree.
 */
#include "FakeSysfs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace tvx::wox::testing_support {

namespace fs = std::filesystem;

namespace {

// Opening the stream creates the file, which resize_file needs to exist before it can set the
// length.
void sized_file(const fs::path& path, uint64_t size) {
  std::ofstream(path, std::ios::binary).close();
  fs::resize_file(path, size);  // sparse: BAR files cost no disk
}

}  // namespace

FakeSysfs::FakeSysfs() {
  std::string pattern = (fs::temp_directory_path() / "fake_sysfs_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
}

FakeSysfs::FakeSysfs(fs::path root) : FakeSysfs(std::move(root), false) {}

// Ownership is taken after the emptiness check, so a folder that already holds files is refused
// before it could be marked for removal.
FakeSysfs::FakeSysfs(fs::path root, bool remove_at_exit) : root_(std::move(root)), owned_(false) {
  fs::create_directories(root_);
  if (!fs::is_empty(root_)) throw std::runtime_error("not an empty folder: " + root_.string());
  owned_ = remove_at_exit;
}

FakeSysfs::~FakeSysfs() {
  if (!owned_) return;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void FakeSysfs::write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<uint8_t> FakeSysfs::read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string FakeSysfs::add(const FakePciFunction& f) {
  const fs::path dir = root_ / "devices" / "pci0000:00" / "0000:00:01.0" / f.location;
  fs::create_directories(dir);
  write_file(dir / "vendor", f.vendor + "\n");
  write_file(dir / "device", f.device + "\n");

  std::string config(256, '\0');
  // Base 16 accepts the "0x" prefix; text that does not start as a hexadecimal number makes stoul
  // throw.
  const auto vendor = static_cast<uint16_t>(std::stoul(f.vendor, nullptr, 16));
  const auto device = static_cast<uint16_t>(std::stoul(f.device, nullptr, 16));
  // Config space is little-endian: vendor "0xfade" becomes 0xDE at offset 0 and 0xFA at offset 1.
  config[0] = static_cast<char>(vendor & 0xFF);
  config[1] = static_cast<char>(vendor >> 8);
  config[2] = static_cast<char>(device & 0xFF);
  config[3] = static_cast<char>(device >> 8);
  config[4] = static_cast<char>(f.command);
  write_file(dir / "config", config);

  std::string resource;
  if (f.resource_lines.empty()) {
    // The index is the BAR number, so slots 1, 3 and 5 stay as zero lines.
    const uint64_t sizes[6] = {f.bar0_size, 0, f.bar2_size, 0, f.bar4_size, 0};
    uint64_t bus = 0xE0000000;
    for (uint64_t size : sizes) {
      if (size == 0) {
        resource += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
        continue;
      }
      // The end address is inclusive and the width of 18 counts "0x". With the default sizes BAR 0
      // spans 0xE0000000 to 0xE0001FFF, and BAR 2 starts at 0xE0100000 because a step is at least
      // 1 MiB.
      resource += fmt::format("{:#018x} {:#018x} 0x0000000000040200\n", bus, bus + size - 1);
      bus += std::max<uint64_t>(size, 0x100000);
    }
    resource += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
  } else {
    for (const auto& line : f.resource_lines) resource += line + "\n";
  }
  write_file(dir / "resource", resource);
  if (f.bar0_size) sized_file(dir / "resource0", f.bar0_size);
  if (f.bar2_size) sized_file(dir / "resource2", f.bar2_size);
  if (f.bar4_size) sized_file(dir / "resource4", f.bar4_size);

  if (f.uiodma) sized_file(dir / "uiodma", 0);
  if (!f.dmaaddr.empty()) write_file(dir / "uiodma_dmaaddr", f.dmaaddr + "\n");
  // Window numbers start at 1, so element 0 goes to "uiodma_dmaaddr1" and "uiodma1".
  for (size_t k = 0; k < f.host_window_addresses.size(); ++k) {
    write_file(dir / fmt::format("uiodma_dmaaddr{}", k + 1), f.host_window_addresses[k] + "\n");
    sized_file(dir / fmt::format("uiodma{}", k + 1), 0);
  }
  return dir.string() + "/";
}

}  // namespace tvx::wox::testing_support
