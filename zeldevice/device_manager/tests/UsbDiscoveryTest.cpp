// USB discovery over the emulated USB bus behind the real USB seam.
#include <gtest/gtest.h>

#include <memory>

#include "ComponentLogCapture.hpp"
#include "EmulatedUsbBus.hpp"
#include "Zel2Chip.hpp"
#include "device_manager/UsbDiscovery.hpp"
#include "io/IZelIO.hpp"

namespace {

using namespace tvx::wox;
using proxy::device_manager::DeviceManagerConfig;
using proxy::device_manager::usb_discovery;

TEST(UsbDiscovery, OneBackendPerChipEachHoldingItsDevice) {
  auto bus = std::make_shared<emulator::EmulatedUsbBus>();
  bus->attach(std::make_shared<emulator::Zel2Chip>());
  // The foreign device sits between the two matching ones in attach order, so the names ending in
  // 0 and 1 below show that a skipped device uses up no number.
  emulator::UsbIdentity foreign;
  foreign.product = 3;
  foreign.port = 5;
  bus->attach(std::make_shared<emulator::Zel2Chip>(), foreign);
  emulator::UsbIdentity second;
  second.port = 6;
  bus->attach(std::make_shared<emulator::Zel2Chip>(), second);
  {
    // The inner scope destroys the backends and the discovery function while the bus lives on, so
    // the checks after it can ask whether everything was given back.
    auto discover = usb_discovery(bus);
    auto backends = discover(DeviceManagerConfig{});
    ASSERT_EQ(backends.size(), 2u);
    EXPECT_EQ(backends[0]->get_instance_name(), "Zel2UsbIO0");
    EXPECT_EQ(backends[1]->get_instance_name(), "Zel2UsbIO1");
    // The list is freed; each backend keeps its own reference.
    EXPECT_EQ(bus->device_references(), 2);
    // The context stays open after the listing, because the backends still refer to devices found
    // through it.
    EXPECT_EQ(bus->open_contexts(), 1);
    // A second listing exits the first one's context.
    auto again = discover(DeviceManagerConfig{});
    // The first backends are still held here, so listing again must find both chips without
    // needing the earlier ones released.
    EXPECT_EQ(again.size(), 2u);
    EXPECT_EQ(bus->open_contexts(), 1);
  }
  EXPECT_EQ(bus->device_references(), 0);
  EXPECT_EQ(bus->open_contexts(), 0);
}

TEST(UsbDiscovery, FailuresFindNothingAndLeaveNoContext) {
  struct Case {
    const char* message;
    bool init_fails;
  };
  // The two failures sit on either side of the context's creation: a failed init leaves none to
  // exit, while a failed listing must exit the one already opened.
  for (const Case& c : {Case{": libusb init failed", true}, Case{": fetch device list failed", false}}) {
    SCOPED_TRACE(c.message);
    zel::testing::ComponentLogCapture log("DeviceManager");
    auto bus = std::make_shared<emulator::EmulatedUsbBus>();
    // With a matching chip attached, the empty result comes from the failure and not from an empty
    // bus.
    bus->attach(std::make_shared<emulator::Zel2Chip>());
    if (c.init_fails)
      bus->set_init_error(zeldevice::io::USB_ERROR_OTHER);
    else
      bus->set_list_error(zeldevice::io::USB_ERROR_NO_MEM);
    auto discover = usb_discovery(bus);
    EXPECT_TRUE(discover(DeviceManagerConfig{}).empty());
    // Exactly one message, so a failure is neither silent nor logged twice.
    EXPECT_EQ(log.count(c.message), 1u);
    EXPECT_EQ(bus->open_contexts(), 0);
  }
}

}  // namespace
