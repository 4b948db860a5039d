// PCIe discovery over sysfs trees in a temporary folder, and over the
// emulated chips' tree with the real PCIe backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ComponentLogCapture.hpp"
#include "EmulatedPcieChips.hpp"
#include "TempDir.hpp"
#include "device_manager/PcieDiscovery.hpp"
#include "device_manager/SoftZelIO.hpp"
#include "io/Zel2PcieIO.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tvx::wox;
using namespace tvx::wox::proxy::device_manager;

// Compared as text with the content of each vendor file, so the form with 0x matters.
constexpr const char* kVendor = "0x1e0f";

// Creates one function's folder as sysfs shows it, each value ending in a newline. A null device
// writes no device file, which is a different case from a file with the wrong id. The streams are
// temporaries, so both files are closed and complete on return.
void function(const fs::path& dir, const std::string& vendor, const char* device) {
  fs::create_directories(dir);
  std::ofstream(dir / "vendor") << vendor << "\n";
  if (device != nullptr) std::ofstream(dir / "device") << device << "\n";
}

// Directory iteration has no specified order, so both sides of a comparison are sorted first.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A discovery whose backends are soft ones; the folders it was handed.
struct Recorder {
  // Holds the folders in the order the backends were requested, one entry per backend made.
  std::vector<std::string> folders;
  PcieBackendMaker maker() {
    // The lambda keeps a pointer to this recorder, so the recorder must outlive the discovery
    // function built from it.
    return [this](const std::string& folder, const DeviceManagerConfig&) {
      folders.push_back(folder);
      return std::make_shared<SoftZelIO>("pcie" + std::to_string(folders.size()), 0);
    };
  }
};

TEST(PcieDiscovery, CandidatesOfTheMakerOnly) {
  struct Case {
    const char* name;
    int functions;  // of the maker, with the chip's id
  };
  for (const Case& c : {Case{"none", 0}, Case{"one", 1}, Case{"three", 3}}) {
    SCOPED_TRACE(c.name);
    zel::testing::TempDir root;
    // Another maker's function is never a candidate.
    function(root / "pci0000:00" / "0000:00:1f.0", "0x8086", "0x0002");
    std::vector<std::string> expected;
    for (int i = 0; i < c.functions; ++i) {
      // For i = 0 this is pci0000:00/0000:00:01.0/0000:01:00.0, so the search has to go below the
      // first function folder to find it.
      const fs::path dir = root / ("pci0000:0" + std::to_string(i)) / "0000:00:01.0" / ("0000:0" + std::to_string(i + 1) + ":00.0");
      function(dir, kVendor, "0x0002");
      // Folders are reported with a trailing slash, and the comparison is on the exact text.
      expected.push_back(dir.string() + "/");
    }
    EXPECT_EQ(sorted(pcie_candidates(root.path(), kVendor)), sorted(expected));
    Recorder recorder;
    // The first call builds the discovery function and the second runs it with a configuration;
    // the maker is called once per accepted folder.
    EXPECT_EQ(pcie_discovery(root.path(), kVendor, recorder.maker())(DeviceManagerConfig{}).size(),
              static_cast<size_t>(c.functions));
    EXPECT_EQ(sorted(recorder.folders), sorted(expected));
  }
}

TEST(PcieDiscovery, TheMakersFunctionsWithTheChipsIdOnly) {
  zel::testing::TempDir root;
  const fs::path bus0 = root / "pci0000:00";
  function(bus0 / "0000:00:01.0", kVendor, "0x0002");
  function(bus0 / "0000:00:02.0", kVendor, "0x0003");  // the maker's, another device
  function(bus0 / "0000:00:03.0", "0x8086", "0x0002");  // another maker
  function(root / "pci0000:01" / "0000:01:00.0", kVendor, nullptr);  // no device file: not checked
  function(root / ".hidden" / "0000:02:00.0", kVendor, "0x0002");
  // If links were followed, the first function would be found a second time under another path.
  fs::create_directory_symlink(bus0 / "0000:00:01.0", root / "link");

  const std::string first = (bus0 / "0000:00:01.0").string() + "/";
  const std::string foreign = (bus0 / "0000:00:02.0").string() + "/";
  const std::string third = (root / "pci0000:01" / "0000:01:00.0").string() + "/";
  // Candidates are chosen by vendor alone, so the function with id 0x0003 is still among them; the
  // device id is checked later, by the discovery itself.
  EXPECT_EQ(sorted(pcie_candidates(root.path(), kVendor)), sorted({first, foreign, third}));

  zel::testing::ComponentLogCapture log("DeviceManager");
  Recorder recorder;
  // Three candidates become two backends: 0x0003 is dropped, while the function without a device
  // file passes.
  EXPECT_EQ(pcie_discovery(root.path(), kVendor, recorder.maker())(DeviceManagerConfig{}).size(), 2u);
  EXPECT_EQ(sorted(recorder.folders), sorted({first, third}));
  // One message, for the 0x0003 function; neither the other maker's function nor the one without a
  // device file causes one.
  EXPECT_EQ(log.count(": device-id not matching"), 1u);
}

// The emulated chips' tree with a foreign function and a link added: one
// real backend per chip, each reaching its own chip.
TEST(PcieDiscovery, RealBackendsOverTheEmulatedChips) {
  emulator::EmulatedPcieChips chips(3, kVendor);
  const fs::path bridge = chips.devices_root() / "pci0000:00" / "0000:00:01.0";
  function(bridge / "0000:09:00.0", kVendor, "0x0003");
  fs::create_directory_symlink(bridge / "0000:01:00.0", chips.devices_root() / "link");
  // Maps each chip's folder to the word put into that chip, so a backend can be matched to its
  // chip whatever order discovery returns them in.
  std::map<std::string, uint32_t> mark;
  for (size_t i = 0; i < chips.size(); ++i) {
    // Each chip gets a different word at the same address, 0xC0DE0001 for chip 1, so reading
    // through the wrong folder cannot give the right value.
    chips.at(i).chip->poke(0x10005114, 0xC0DE0000 + static_cast<uint32_t>(i));
    // Normalised here and again at the lookup, so that different spellings of one path, such as a
    // doubled slash, give the same key.
    mark[fs::path(chips.at(i).folder).lexically_normal().string()] = 0xC0DE0000 + static_cast<uint32_t>(i);
  }

  zel::testing::ComponentLogCapture log("DeviceManager");
  auto discover = pcie_discovery(chips.devices_root(), kVendor, zel2_pcie_backend_maker(chips.seams()));
  const auto backends = discover(DeviceManagerConfig{});
  ASSERT_EQ(backends.size(), 3u);
  EXPECT_EQ(log.count(": device-id not matching"), 1u);
  for (const auto& backend : backends) {
    EXPECT_EQ(backend->get_instance_name(), "Zel2PcieIO");
    // Stops the test if the backend does not come up, since the path and register checks below
    // rely on it.
    ASSERT_EQ(backend->init(), ZT_SUCCESS);
    const auto folder = fs::path(backend->get_device_info()->path).lexically_normal().string();
    // Checked before the lookup because operator[] on the map would add an unknown folder with the
    // value 0.
    ASSERT_EQ(mark.count(folder), 1u) << folder;
    EXPECT_EQ(backend->reg_read(0x10005114, {}), mark[folder]) << folder;
  }
}

// The manager's continue-without-uiodma setting reaches the backend.
TEST(PcieDiscovery, BackendFollowsContinueWithoutUiodma) {
  for (const bool go_on : {false, true}) {
    SCOPED_TRACE(go_on);
    emulator::EmulatedPcieChips chips(1, kVendor);
    // Removed before discovery runs, so the backend meets a folder that lacks it from the start.
    fs::remove(fs::path(chips.at(0).folder) / "uiodma");
    DeviceManagerConfig config;
    config.dm_continue_without_uiodma = go_on;
    const auto backends =
        pcie_discovery(chips.devices_root(), kVendor, zel2_pcie_backend_maker(chips.seams()))(config);
    ASSERT_EQ(backends.size(), 1u);
    // Discovery makes the backend under both settings; the difference appears at init, which
    // returns NO_UIODMA unless the configuration says to go on.
    EXPECT_EQ(backends[0]->init(), go_on ? ZT_SUCCESS : zeldevice::Zel2PcieIO::NO_UIODMA);
  }
}

}  // namespace
