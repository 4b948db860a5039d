// The device manager over the real discoveries, backends and devices: the
// emulated chips' sysfs tree with the PCIe backend, the emulated USB bus with
// the USB backend, one Device over each.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EmulatedPcieChips.hpp"
#include "EmulatedUsbBus.hpp"
#include "Zel2Chip.hpp"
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
    auto bus = std::make_shared<emulator::EmulatedUsbBus>();
    bus->attach(std::make_shared<emulator::Zel2Chip>());
    DeviceManagerSeams seams;
    seams.list_pcie = pcie_discovery(chips.devices_root(), kVendor, zel2_pcie_backend_maker(chips.seams()));
    seams.list_usb = usb_discovery(bus);
    seams.make_device = zel2_device_maker();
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

}  // namespace

namespace {

// The discovery's context outlives the devices made from it: when the manager
// goes, the devices' backends drop their references before the context exits.
TEST(DeviceManagerDiscovery, TheUsbContextOutlivesTheDevices) {
  auto bus = std::make_shared<emulator::EmulatedUsbBus>();
  bus->attach(std::make_shared<emulator::Zel2Chip>());
  auto watch = std::make_shared<ExitWatch>(bus);
  {
    DeviceManagerSeams seams;
    seams.list_usb = usb_discovery(watch);
    seams.make_device = zel2_device_maker();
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
