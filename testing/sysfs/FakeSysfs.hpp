#pragma once
// A temporary sysfs tree with PCI functions as the kernel lays them out:
// devices/pci0000:00/0000:00:01.0/<location>/ with "vendor", "device", a
// 256-byte "config", "resource", "resource0/2/4" sized like the BARs and the
// uio DMA driver's nodes. A tree in a folder of its own making is removed
// with the builder; one in a folder the caller chose stays.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tvx::wox::testing_support {

struct FakePciFunction {
  std::string location = "0000:03:00.0";
  std::string vendor = "0xfade";
  std::string device = "0x0002";
  uint8_t command = 0x06;  // low byte of the command register: memory and bus master on
  // BAR sizes; 0 writes no file.
  uint64_t bar0_size = 0x2000;
  uint64_t bar2_size = 0x60000;
  uint64_t bar4_size = 0x80000;
  // "resource" lines; empty: one line per BAR at made-up bus addresses.
  std::vector<std::string> resource_lines;
  bool uiodma = true;
  // Text of "uiodma_dmaaddr"; empty writes no file.
  std::string dmaaddr = "0x123400000";
  // Texts of "uiodma_dmaaddr1".."8"; empty: none of the host windows.
  std::vector<std::string> host_window_addresses;
};

class FakeSysfs {
 public:
  FakeSysfs();
  // The tree in `root`, made when missing; it must be empty (throws otherwise).
  explicit FakeSysfs(std::filesystem::path root);
  // The tree in `root`, made like the one above, removed at destruction when
  // `remove_at_exit`.
  FakeSysfs(std::filesystem::path root, bool remove_at_exit);
  ~FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;

  // The root that stands for "/sys/".
  const std::filesystem::path& root() const { return root_; }
  // Adds a function; its folder, ending with "/".
  std::string add(const FakePciFunction& function);

  static std::vector<uint8_t> read_file(const std::filesystem::path& path);
  static void write_file(const std::filesystem::path& path, const std::string& text);

 private:
  std::filesystem::path root_;
  bool owned_ = true;
};

}  // namespace tvx::wox::testing_support
