// The libftdi1 layer: how it names and places interfaces, and what it says
// with no bridge attached.
#include <gtest/gtest.h>
#include <libusb.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "EmulatedFtdiLink.hpp"
#include "LibFtdiD2xx.hpp"
#include "LibFtdiDescriptors.hpp"

namespace tvx::wox::aux::d2xx {
namespace {

TEST(LibFtdiDescriptorsTest, TypeAndInterfacesFollowTheChipRelease) {
  struct Case {
    uint16_t release;
    uint8_t configured;
    uint32_t type;
    int interfaces;
  };
  const Case cases[] = {
      {0x0500, 0, 4, 2}, {0x0700, 2, 6, 2}, {0x0800, 4, 7, 4}, {0x0800, 0, 7, 4}, {0x0600, 1, 3, 1}, {0x0900, 0, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    EXPECT_EQ(type_for_release(c.release), c.type);
    EXPECT_EQ(interface_count(c.type, c.configured), c.interfaces);
  }
}

TEST(LibFtdiDescriptorsTest, DescriptionsCarryTheChannelLetterOnlyForSeveralInterfaces) {
  EXPECT_EQ(interface_description("Quad RS232-HS", 0, 4), "Quad RS232-HS A");
  EXPECT_EQ(interface_description("Quad RS232-HS", 3, 4), "Quad RS232-HS D");
  EXPECT_EQ(interface_description("FT232R USB UART", 0, 1), "FT232R USB UART");
}

TEST(LibFtdiDescriptorsTest, LocationIdsAreNonZeroAndUniqueOverATree) {
  std::set<uint32_t> seen;
  const uint8_t paths[][3] = {{1, 0, 0}, {2, 0, 0}, {1, 1, 0}, {1, 2, 0}, {1, 1, 1}, {2, 1, 3}};
  const int depths[] = {1, 1, 2, 2, 3, 3};
  for (uint8_t bus : {1, 2}) {
    for (int p = 0; p < 6; ++p) {
      for (int itf = 0; itf < 4; ++itf) {
        const uint32_t id = location_id(bus, paths[p], depths[p], itf);
        EXPECT_NE(id, 0u);
        EXPECT_TRUE(seen.insert(id).second) << std::hex << id;
      }
    }
  }
  const uint8_t root[1] = {0};
  EXPECT_NE(location_id(0, root, 0, 0), 0u);
}

TEST(LibFtdiD2xxTest, WithoutABridgeTheListIsEmptyAndOpensFindNothing) {
  libusb_context* probe = nullptr;
  if (libusb_init(&probe) != 0) GTEST_SKIP() << "libusb cannot start here";
  libusb_exit(probe);
  LibFtdiD2xx layer;
  uint32_t count = 99;
  if (layer.create_device_info_list(&count) != D2XX_OK) GTEST_SKIP() << "libusb cannot enumerate here";
  if (count > 0) GTEST_SKIP() << "a bridge is attached";
  EXPECT_EQ(count, 0u);
  D2xxHandle handle = reinterpret_cast<D2xxHandle>(1);
  EXPECT_EQ(layer.open_ex(reinterpret_cast<const void*>(uintptr_t{0x01000011}), D2XX_OPEN_BY_LOCATION, &handle),
            D2XX_DEVICE_NOT_FOUND);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(layer.open_ex("Quad RS232-HS B", D2XX_OPEN_BY_DESCRIPTION, &handle), D2XX_DEVICE_NOT_FOUND);
  EXPECT_EQ(layer.get_device_info_detail(0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            D2XX_DEVICE_NOT_FOUND);
}

// The layer's polls against a bridge that holds its answers for its latency
// timer: an idle bridge is nothing waiting, never an error, and an answer is
// there by the first poll after the bridge sends it.
TEST(LibFtdiD2xxTest, PollsLastALatencyPeriodAndATimeOutIsNothingWaiting) {
  for (const uint8_t latency : {2, 16, 64}) {
    SCOPED_TRACE(static_cast<int>(latency));
    emulator::ScopedVirtualClock virtual_clock;
    auto owned = std::make_unique<emulator::EmulatedFtdiLink>(virtual_clock.clock());
    emulator::EmulatedFtdiLink& bridge = *owned;
    LibFtdiD2xx layer;
    D2xxHandle handle = nullptr;
    ASSERT_EQ(layer.attach(std::move(owned), &handle), D2XX_OK);
    ASSERT_EQ(layer.set_timeouts(handle, 0, 5000), D2XX_OK);
    ASSERT_EQ(layer.set_latency_timer(handle, latency), D2XX_OK);
    uint8_t read_back = 0;
    ASSERT_EQ(layer.get_latency_timer(handle, &read_back), D2XX_OK);
    EXPECT_EQ(read_back, latency);

    uint32_t waiting = 99;
    EXPECT_EQ(layer.get_queue_status(handle, &waiting), D2XX_OK);  // idle: the status packet alone
    EXPECT_EQ(waiting, 0u);

    // A bad command: the engine answers 0xFA and the command, held a latency period.
    const uint8_t bad = 0xAA;
    uint32_t done = 0;
    ASSERT_EQ(layer.write(handle, &bad, 1, &done), D2XX_OK);
    const auto sent = virtual_clock.clock().peek();
    ASSERT_EQ(layer.get_queue_status(handle, &waiting), D2XX_OK);
    EXPECT_EQ(waiting, 2u);
    EXPECT_GE(virtual_clock.clock().peek() - sent, std::chrono::milliseconds(latency));
    uint8_t answer[2] = {};
    ASSERT_EQ(layer.read(handle, answer, 2, &done), D2XX_OK);
    EXPECT_EQ(done, 2u);
    EXPECT_EQ(answer[0], 0xFA);
    EXPECT_EQ(answer[1], 0xAA);
    EXPECT_EQ(bridge.timeouts(), 0u);

    // A bridge slower than the layer was told: its time-outs read as nothing
    // waiting, and the answer comes with a later poll.
    ASSERT_EQ(bridge.set_latency_timer(static_cast<uint8_t>(latency + 100)), 0);
    ASSERT_EQ(layer.write(handle, &bad, 1, &done), D2XX_OK);
    int polls = 0;
    for (waiting = 0; waiting == 0 && polls < 100; ++polls) ASSERT_EQ(layer.get_queue_status(handle, &waiting), D2XX_OK);
    EXPECT_GT(bridge.timeouts(), 0u);
    EXPECT_EQ(waiting, 2u) << polls;
    ASSERT_EQ(layer.close(handle), D2XX_OK);
  }
}

}  // namespace
}  // namespace tvx::wox::aux::d2xx
