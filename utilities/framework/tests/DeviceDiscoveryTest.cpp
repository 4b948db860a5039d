// Device discovery: the sysfs walk over hand-made trees and the USB
// enumeration over the emulated bus in-process; the device list with its
// order, decoys and policies through the test tool's twin, whose process
// state is fresh on every run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "EmulatedPcieChips.hpp"
#include "EmulatedUsbBus.hpp"
#include "TempDir.hpp"
#include "UtilityTwin.hpp"
#include "Zel2Chip.hpp"
#include "device/IODeviceManager.hpp"
#include "io/PcieWalk.hpp"

namespace {

namespace fs = std::filesystem;
namespace io = tvx::wox::zeldevice::io;
using tvx::wox::zeldevice::DiscoverySeams;
using tvx::wox::zeldevice::IODeviceManager;
using utility_twin::run_twin;

constexpr const char* kVendor = "0x1e50";

// A failing backend logs errors; the process's limit must not end the test.
const bool limits_lifted = [] {
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_error_count(-1);
  tvx::wox::logger::LoggerFactory::get_instance()->set_max_warn_count(-1);
  return true;
}();

void function(const fs::path& dir, const std::string& vendor_text) {
  fs::create_directories(dir);
  std::ofstream(dir / "vendor") << vendor_text;
  std::ofstream(dir / "device") << "0x0002\n";
}

TEST(PcieWalk, EndsOnLinkLoopsAndListsEachVendorFolderOnce) {
  zel::testing::TempDir root;
  const fs::path bus = root.path() / "pci0000:00";
  function(bus / "0000:00:01.0" / "0000:01:00.0", "0x1e50\n");  // the word, then a newline
  function(bus / "0000:00:02.0", "0x1e50");
  function(bus / "0000:00:03.0", "0x8086\n");
  function(root.path() / ".hidden" / "0000:09:00.0", "0x1e50\n");
  // Links back up the tree, and a link to a chip's folder: never followed.
  fs::create_directory_symlink(bus, bus / "0000:00:01.0" / "loop");
  fs::create_directory_symlink(root.path(), bus / "0000:00:02.0" / "to_root");
  fs::create_directory_symlink(bus / "0000:00:02.0", root.path() / "alias");
  // A folder that cannot be read is skipped (root reads it all the same).
  fs::create_directories(root.path() / "closed" / "inner");
  ::chmod((root.path() / "closed").c_str(), 0);

  auto found = io::find_vendor_dirs(root.path(), kVendor);
  ::chmod((root.path() / "closed").c_str(), 0700);
  std::sort(found.begin(), found.end());
  const std::vector<std::string> expected{(bus / "0000:00:01.0" / "0000:01:00.0").string() + "/",
                                          (bus / "0000:00:02.0").string() + "/"};
  EXPECT_EQ(found, expected);
  // A root given with its trailing "/" walks the same.
  EXPECT_EQ(io::find_vendor_dirs(root.path().string() + "/", kVendor).size(), 2u);
  EXPECT_TRUE(io::find_vendor_dirs(root.path() / "missing", kVendor).empty());
}

TEST(PcieDiscovery, KeepsOnlyTheChipsDeviceIdAndNamesInOrder) {
  tvx::wox::emulator::EmulatedPcieChips chips(2, io::zel2_pci_vendor_id());
  tvx::wox::testing_support::FakePciFunction other;
  other.location = "0000:07:00.0";
  other.vendor = io::zel2_pci_vendor_id();
  other.device = "0x0003";
  chips.sysfs().add(other);
  IODeviceManager manager(DiscoverySeams{chips.devices_root(), chips.seams(), nullptr});
  const auto found = manager.enumerate_pci_devices();
  ASSERT_TRUE(found);
  ASSERT_EQ((*found)->size(), 2u);
  EXPECT_EQ((*found)->at(0)->get_instance_name(), "Zel2PcieIO_0");
  EXPECT_EQ((*found)->at(1)->get_instance_name(), "Zel2PcieIO_1");
  // Not initialised: no register window was opened yet.
  EXPECT_EQ(chips.at(0).chip->log().size(), 0u);

  IODeviceManager empty(DiscoverySeams{chips.devices_root() / "nothing", chips.seams(), nullptr});
  EXPECT_FALSE(empty.enumerate_pci_devices());
  EXPECT_FALSE(empty.keep_initialized(std::nullopt));
}

TEST(PcieDiscovery, AFunctionWhoseInitFailsIsLeftOutOfTheInitialisedList) {
  tvx::wox::emulator::EmulatedPcieChips chips(1, io::zel2_pci_vendor_id());
  // A second function of the chip's ids without its register BAR file.
  tvx::wox::testing_support::FakePciFunction broken;
  broken.location = "0000:08:00.0";
  broken.vendor = io::zel2_pci_vendor_id();
  broken.bar0_size = 0;
  chips.sysfs().add(broken);
  IODeviceManager manager(DiscoverySeams{chips.devices_root(), chips.seams(), nullptr});
  const auto raw = manager.enumerate_pci_devices();
  ASSERT_TRUE(raw);
  EXPECT_EQ((*raw)->size(), 2u);
  const auto kept = manager.keep_initialized(raw);
  ASSERT_TRUE(kept);
  ASSERT_EQ((*kept)->size(), 1u);
  const auto info = (*kept)->at(0)->get_device_info();
  ASSERT_TRUE(info);
  EXPECT_NE(info->path.find("0000:01:00.0"), std::string::npos) << info->path;
}

TEST(UsbDiscovery, EachBackendHoldsItsOwnDeviceAndTheListIsFreed) {
  auto bus = std::make_shared<tvx::wox::emulator::EmulatedUsbBus>();
  bus->attach(std::make_shared<tvx::wox::emulator::Zel2Chip>());
  tvx::wox::emulator::UsbIdentity decoy;
  decoy.product = 3;
  bus->attach(std::make_shared<tvx::wox::emulator::Zel2Chip>(), decoy);
  IODeviceManager manager(DiscoverySeams{"/nonexistent/", {}, bus});
  {
    const auto found = manager.enumerate_usb_devices();
    ASSERT_TRUE(found);
    ASSERT_EQ((*found)->size(), 1u);
    EXPECT_EQ((*found)->at(0)->get_instance_name(), "Zel2UsbIO0");
    // The listing's own references are gone; the backend keeps one.
    EXPECT_EQ(bus->device_references(), 1);
  }
  EXPECT_EQ(bus->device_references(), 0);
  EXPECT_EQ(bus->unreferenced_uses(), 0u);
}

TEST(UsbDiscovery, RegistersForHotplugOnceAndRetriesAFailedRegistration) {
  auto bus = std::make_shared<tvx::wox::emulator::EmulatedUsbBus>();
  auto& device = bus->attach(std::make_shared<tvx::wox::emulator::Zel2Chip>());
  IODeviceManager manager(DiscoverySeams{"/nonexistent/", {}, bus});
  bus->set_hotplug_error(io::USB_ERROR_NOT_SUPPORTED);
  manager.enumerate_usb_devices();
  EXPECT_TRUE(bus->hotplug_registrations().empty());
  bus->set_hotplug_error(0);
  manager.enumerate_usb_devices();
  manager.enumerate_usb_devices();
  const auto registrations = bus->hotplug_registrations();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].events, io::USB_HOTPLUG_ARRIVED | io::USB_HOTPLUG_LEFT);
  EXPECT_EQ(registrations[0].flags, 0);
  EXPECT_EQ(registrations[0].vendor_id, io::USB_HOTPLUG_MATCH_ANY);
  EXPECT_EQ(registrations[0].product_id, io::USB_HOTPLUG_MATCH_ANY);
  EXPECT_EQ(registrations[0].device_class, io::USB_HOTPLUG_MATCH_ANY);
  // Arrival and departure only log; the callback stays registered.
  EXPECT_EQ(manager.hotplug_callback(nullptr, bus->entry(device), io::USB_HOTPLUG_ARRIVED), 0);
  bus->fire_hotplug(device, io::USB_HOTPLUG_ARRIVED);
  bus->fire_hotplug(device, io::USB_HOTPLUG_LEFT);
  EXPECT_EQ(manager.hotplug_callback(nullptr, bus->entry(device), 7), 0);
}

TEST(UsbDiscovery, AFailedInitOrListingFindsNothing) {
  auto bus = std::make_shared<tvx::wox::emulator::EmulatedUsbBus>();
  bus->attach(std::make_shared<tvx::wox::emulator::Zel2Chip>());
  IODeviceManager manager(DiscoverySeams{"/nonexistent/", {}, bus});
  bus->set_init_error(io::USB_ERROR_ACCESS);
  EXPECT_FALSE(manager.enumerate_usb_devices());
  bus->set_init_error(0);
  bus->set_list_error(io::USB_ERROR_NO_MEM);
  EXPECT_FALSE(manager.enumerate_usb_devices());
  EXPECT_FALSE(manager.enumerate_jtag_devices());
}

// Through the twin: the process's own discovery over emulated buses.

TEST(DeviceList, PcieBeforeUsbAndDecoysLeftOut) {
  const auto run = run_twin({"--step", "list:raw"}, "pcie_chips: 2\nusb_chips: 1\ndecoys: true", "TRACE");
  ASSERT_EQ(run.result.status, 0) << run.all();
  EXPECT_TRUE(run.has("probe: list raw same=0 count=3: Zel2PcieIO_0 Zel2PcieIO_1 Zel2UsbIO0")) << run.all();
  // The product-3 device: a trace line, no backend.
  EXPECT_TRUE(run.has("got usb device idVendor=1e50 idProduct=3"));
  EXPECT_EQ(run.count("found an zel2 pci device at"), 2u);
}

TEST(DeviceList, TheFirstBuilderFixesTheListForTheProcess) {
  const char* knobs = "pcie_chips: 2";
  {
    const auto run = run_twin({"--step", "list:raw", "list:init"}, knobs);
    ASSERT_EQ(run.result.status, 0) << run.all();
    EXPECT_TRUE(run.has("probe: list raw same=0 count=2"));
    EXPECT_TRUE(run.has("probe: list init same=1 count=2"));
    // The raw list initialises nothing.
    EXPECT_EQ(run.count("zel2 pci device folder path"), 0u) << run.all();
  }
  {
    const auto run = run_twin({"--step", "list:init", "list:raw"}, knobs);
    ASSERT_EQ(run.result.status, 0) << run.all();
    EXPECT_TRUE(run.has("probe: list init same=0 count=2"));
    EXPECT_TRUE(run.has("probe: list raw same=1 count=2"));
    EXPECT_EQ(run.count("zel2 pci device folder path"), 2u) << run.all();
  }
}

// Without a device section the PCIe backends get DMA on, one channel of
// 2 MiB chunks; a device section (whose record defaults to off) is used as given.
TEST(DeviceList, DmaSettingsComeFromTheDeviceSectionElseTheDefaults) {
  const auto plain = run_twin({"--step", "select:d:0"}, "pcie_chips: 1");
  ASSERT_EQ(plain.result.status, 0) << plain.all();
  EXPECT_TRUE(plain.has("enabling pcie_ste_dma for device")) << plain.all();
  const auto off = run_twin({"--step", "select:d:0"}, "pcie_chips: 1", "",
                            "device:\n  pcie_enable_host_ddr: false\n  pcie_enable_ste_dma: false\n"
                            "  pcie_ste_dma_num_ch: 0\n  pcie_ste_dma_chunk_size: 0\n");
  ASSERT_EQ(off.result.status, 0) << off.all();
  EXPECT_TRUE(off.has("probe: select d:0 -> Zel2PcieIO_0")) << off.all();
  EXPECT_FALSE(off.has("enabling pcie_ste_dma for device")) << off.all();
}

// The proxy policy: one backend to the TCP default, nothing else looked at.
TEST(DeviceList, TheProxySwitchWithoutAPipeUsesTheTcpDefaultOnly) {
  const struct {
    const char* name;
    std::vector<std::string> configdb;
  } cases[] = {
      {"pipe absent", {"DM.CLIENT_LIB_IO:bool:true"}},
      {"pipe empty", {"DM.CLIENT_LIB_IO:bool:true", "DM.NAMED_PIPE:string:"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"--configdb"};
    args.insert(args.end(), c.configdb.begin(), c.configdb.end());
    args.insert(args.end(), {"--step", "list:init"});
    const auto run = run_twin(args, "pcie_chips: 2\nusb_chips: 1", "DEBUG");
    ASSERT_EQ(run.result.status, 0) << run.all();
    EXPECT_TRUE(run.has("in get_device_list, enumerating zel2 proxy devices"));
    EXPECT_TRUE(run.has("connecting to ip_address=127.0.0.1port=5000")) << run.all();
    EXPECT_FALSE(run.has("named pipe passed via command line"));
    // Where nothing answers there (the usual case) init drops the backend
    // and says so once; a proxy that does answer keeps it.
    if (run.has("probe: list init same=0 count=0:")) {
      EXPECT_EQ(run.count("no session to the proxy at 127.0.0.1:5000"), 1u) << run.all();
    } else {
      EXPECT_TRUE(run.has("probe: list init same=0 count=1: ClientLibZelIO0")) << run.all();
    }
    EXPECT_FALSE(run.has("enumerate zel2 pci devices"));
    EXPECT_TRUE(run.access_log.find("usb listings=0 contexts=0 registrations=0") != std::string::npos)
        << run.access_log;
    EXPECT_TRUE(run.access_log.find("pcie opens=0") != std::string::npos) << run.access_log;
  }
}

}  // namespace
