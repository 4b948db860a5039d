// The device manager over the real discoveries, backends and devices: the
// emulated chips' sysfs tree with the PCIe backend, the emulated USB bus with
// the USB backend, one Device over each, booted as on a real chip.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EmulatedAnswerWait.hpp"
#include "EmulatedPcieChips.hpp"
#include "EmulatedUsbBus.hpp"
#include "EmulatedUsbChips.hpp"
#include "Zel2Chip.hpp"
#include "conf_mgmnt/ProxyConfiguration.hpp"
#include "device_manager/Device.hpp"
#include "device_manager/DeviceManager.hpp"
#include "device_manager/IDevice.hpp"
#include "device_manager/PcieDiscovery.hpp"
#include "device_manager/UsbDiscovery.hpp"
#include "io/IZelIO.hpp"

namespace {

using namespace tvx::wox;
using namespace tvx::wox::proxy::device_manager;

constexpr const char* kVendor = "0x1e0f";

namespace usbio = zeldevice::io;

// The real device maker, each device booting without a VPU image (these rigs
// have no firmware folder).
DeviceManagerSeams::DeviceMaker booting_device_maker() {
  return [make = zel2_device_maker()](const std::string& name, uint64_t id, std::shared_ptr<zeldevice::IZelIO> io,
                                      bool exit_on_interface_error, bool interrupts, uint64_t attempts) {
    auto device = make(name, id, std::move(io), exit_on_interface_error, interrupts, attempts);
    if (auto* real = dynamic_cast<Device*>(device.get())) {
      tvx::wox::conf_mgmnt::proxy::Proxy config;
      config.vpu_boot_en = false;
      real->set_configuration(config);
      real->set_blocking_read_passes(emulator::kEmulatedAnswerPasses);
    }
    return device;
  };
}

// The bus, noting how many device references were still held when a context
// was exited: libusb frees the devices of a context at its last exit.
class ExitWatch final : public usbio::IUsbApi {
 public:
  explicit ExitWatch(std::shared_ptr<emulator::EmulatedUsbBus> bus) : bus_(std::move(bus)) {}
  int references_at_exit = -1;

  int init(usbio::UsbContext** ctx) override { return bus_->init(ctx); }
  void exit(usbio::UsbContext* ctx) override {
    references_at_exit = bus_->device_references();
    bus_->exit(ctx);
  }
  ssize_t get_device_list(usbio::UsbContext* ctx, usbio::UsbDevice*** list) override {
    return bus_->get_device_list(ctx, list);
  }
  void free_device_list(usbio::UsbDevice** list, bool unref) override { bus_->free_device_list(list, unref); }
  usbio::UsbDevice* ref_device(usbio::UsbDevice* dev) override { return bus_->ref_device(dev); }
  void unref_device(usbio::UsbDevice* dev) override { bus_->unref_device(dev); }
  int get_device_descriptor(usbio::UsbDevice* dev, usbio::UsbDeviceDescriptor* desc) override {
    return bus_->get_device_descriptor(dev, desc);
  }
  int get_string_descriptor_ascii(usbio::UsbDeviceHandle* h, uint8_t index, unsigned char* data, int length) override {
    return bus_->get_string_descriptor_ascii(h, index, data, length);
  }
  int open(usbio::UsbDevice* dev, usbio::UsbDeviceHandle** h) override { return bus_->open(dev, h); }
  void close(usbio::UsbDeviceHandle* h) override { bus_->close(h); }
  int claim_interface(usbio::UsbDeviceHandle* h, int n) override { return bus_->claim_interface(h, n); }
  int release_interface(usbio::UsbDeviceHandle* h, int n) override { return bus_->release_interface(h, n); }
  int bulk_transfer(usbio::UsbDeviceHandle* h, uint8_t ep, unsigned char* data, int length, int* transferred,
                    unsigned int timeout_ms) override {
    return bus_->bulk_transfer(h, ep, data, length, transferred, timeout_ms);
  }
  uint8_t get_bus_number(usbio::UsbDevice* dev) override { return bus_->get_bus_number(dev); }
  uint8_t get_port_number(usbio::UsbDevice* dev) override { return bus_->get_port_number(dev); }
  uint8_t get_device_address(usbio::UsbDevice* dev) override { return bus_->get_device_address(dev); }
  int reset_device(usbio::UsbDeviceHandle* h) override { return bus_->reset_device(h); }
  const char* error_name(int code) override { return bus_->error_name(code); }

 private:
  std::shared_ptr<emulator::EmulatedUsbBus> bus_;
};

TEST(DeviceManagerDiscovery, EachInterfaceBringsUpItsChips) {
  struct Case {
    const char* interface;
    std::vector<std::string> backends;  // in discovery order
    std::vector<int32_t> interface_types;
  };
  const std::vector<Case> cases{
      {"all", {"Zel2PcieIO", "Zel2PcieIO", "Zel2UsbIO0"}, {1, 1, 2}},
      {"pcie", {"Zel2PcieIO", "Zel2PcieIO"}, {1, 1}},
      {"pci", {"Zel2PcieIO", "Zel2PcieIO"}, {1, 1}},
      {"usb", {"Zel2UsbIO0"}, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interface);
    emulator::EmulatedPcieChips chips(2, kVendor);
    emulator::EmulatedUsbChips usb_chips(1);
    DeviceManagerSeams seams;
    seams.list_pcie = pcie_discovery(chips.devices_root(), kVendor, zel2_pcie_backend_maker(chips.seams()));
    seams.list_usb = usb_discovery(usb_chips.bus());
    seams.make_device = booting_device_maker();
    auto manager = std::make_shared<DeviceManager>("DeviceManager", std::move(seams));
    DeviceManagerConfig config;
    config.device_interface = c.interface;
    config.interrupt_based_response_reading = true;
    ASSERT_TRUE(manager->init(config));

    std::vector<std::string> names;
    for (const auto& backend : *manager->get_discovered_backends()) names.push_back(backend->get_instance_name());
    EXPECT_EQ(names, c.backends);
    const auto good = manager->get_list_of_good_devices();
    ASSERT_TRUE(good);
    ASSERT_EQ(good->size(), c.backends.size());
    for (size_t i = 0; i < good->size(); ++i) {
      const auto& device = (*good)[i];
      EXPECT_EQ(device->get_id(), i);
      EXPECT_EQ(device->get_name(), "Device_" + std::to_string(i));
      EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_ACTIVE);
      EXPECT_EQ(device->get_zel_io()->get_device_info()->interface_type, c.interface_types[i]);
    }
    EXPECT_TRUE(manager->exit());
  }
}

// A chip whose MCP0 is stalled again right after its boot answered (the sys
// api image is written next) does not answer the bring-up's first command to
// it: the manager leaves that chip out and serves the other one.
TEST(DeviceManagerDiscovery, AChipWhoseMcpStopsAfterItsBootIsLeftOut) {
  constexpr uint64_t kSysApiImage = 0x83900000;
  constexpr uint64_t kMcp0Control = 0x10007020;
  emulator::EmulatedPcieChips chips(2, kVendor);
  auto& chip = *chips.at(0).chip;
  // Written on the bring-up thread of the chip's device only.
  bool stopped = false;
  chip.on_memory_write(kSysApiImage, kSysApiImage + 0xFFFFF, [&stopped, &chip](uint64_t, uint64_t) {
    if (stopped) return;
    stopped = true;
    chip.write32(kMcp0Control, chip.peek(kMcp0Control) | 0x2);
  });
  DeviceManagerSeams seams;
  seams.list_pcie = pcie_discovery(chips.devices_root(), kVendor, zel2_pcie_backend_maker(chips.seams()));
  seams.make_device = booting_device_maker();
  auto manager = std::make_shared<DeviceManager>("DeviceManager", std::move(seams));
  DeviceManagerConfig config;
  config.device_interface = "pcie";
  ASSERT_TRUE(manager->init(config));
  EXPECT_FALSE(chips.at(0).boot.mcp_booted());
  const auto good = manager->get_list_of_good_devices();
  ASSERT_TRUE(good);
  ASSERT_EQ(good->size(), 1u);
  EXPECT_EQ((*good)[0]->get_id(), 1u);
  EXPECT_EQ((*good)[0]->get_device_state(), ENDPOINT_STATE_ACTIVE);
  // Not kept among the bad ones either.
  const auto all = manager->get_list_of_devices();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
  EXPECT_TRUE(manager->exit());
}

}  // namespace

namespace {

// The discovery's context outlives the devices made from it: when the manager
// goes, the devices' backends drop their references before the context exits.
TEST(DeviceManagerDiscovery, TheUsbContextOutlivesTheDevices) {
  emulator::EmulatedUsbChips usb_chips(1);
  const auto& bus = usb_chips.bus();
  auto watch = std::make_shared<ExitWatch>(bus);
  {
    DeviceManagerSeams seams;
    seams.list_usb = usb_discovery(watch);
    seams.make_device = booting_device_maker();
    auto manager = std::make_shared<DeviceManager>("DeviceManager", std::move(seams));
    DeviceManagerConfig config;
    config.device_interface = "usb";
    ASSERT_TRUE(manager->init(config));
    EXPECT_TRUE(manager->exit());
    EXPECT_EQ(bus->device_references(), 1);
  }
  EXPECT_EQ(watch->references_at_exit, 0);
  EXPECT_EQ(bus->open_contexts(), 0);
  EXPECT_EQ(bus->device_references(), 0);
  EXPECT_EQ(bus->unreferenced_uses(), 0u);
}

}  // namespace
