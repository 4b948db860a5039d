// PCIe discovery over small sysfs trees in a temporary folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ComponentLogCapture.hpp"
#include "TempDir.hpp"
#include "device_manager/PcieDiscovery.hpp"
#include "device_manager/SoftZelIO.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvx::wox::proxy::device_manager;

constexpr const char* kVendor = "0x1e0f";

void function(const fs::path& dir, const std::string& vendor, const char* device) {
  fs::create_directories(dir);
  std::ofstream(dir / "vendor") << vendor << "\n";
  if (device != nullptr) std::ofstream(dir / "device") << device << "\n";
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(PcieDiscovery, NoCandidateInAnEmptyTree) {
  zel::testing::TempDir root;
  EXPECT_TRUE(pcie_candidates(root.path(), kVendor).empty());
  int made = 0;
  auto discover = pcie_discovery(root.path(), kVendor, [&](const std::string&) {
    ++made;
    return nullptr;
  });
  EXPECT_TRUE(discover(DeviceManagerConfig{}).empty());
  EXPECT_EQ(made, 0);
}

TEST(PcieDiscovery, TheMakersFunctionsWithTheChipsIdOnly) {
  zel::testing::TempDir root;
  const fs::path bus0 = root / "pci0000:00";
  function(bus0 / "0000:00:01.0", kVendor, "0x0002");
  function(bus0 / "0000:00:02.0", kVendor, "0x0003");  // the maker's, another device
  function(bus0 / "0000:00:03.0", "0x8086", "0x0002");  // another maker
  function(root / "pci0000:01" / "0000:01:00.0", kVendor, nullptr);  // no device file: not checked
  function(root / ".hidden" / "0000:02:00.0", kVendor, "0x0002");
  fs::create_directory_symlink(bus0 / "0000:00:01.0", root / "link");

  const std::string first = (bus0 / "0000:00:01.0").string() + "/";
  const std::string foreign = (bus0 / "0000:00:02.0").string() + "/";
  const std::string third = (root / "pci0000:01" / "0000:01:00.0").string() + "/";
  EXPECT_EQ(sorted(pcie_candidates(root.path(), kVendor)), sorted({first, foreign, third}));

  zel::testing::ComponentLogCapture log("DeviceManager");
  std::vector<std::string> folders;
  auto discover = pcie_discovery(root.path(), kVendor, [&](const std::string& folder) {
    folders.push_back(folder);
    return std::make_shared<SoftZelIO>("pcie" + std::to_string(folders.size()), 0);
  });
  EXPECT_EQ(discover(DeviceManagerConfig{}).size(), 2u);
  EXPECT_EQ(sorted(folders), sorted({first, third}));
  EXPECT_EQ(log.count(": device-id not matching"), 1u);
}

}  // namespace
