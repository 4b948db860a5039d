// The libftdi1 layer: how it names and places interfaces, and what it says
// with no bridge attached.
#include <gtest/gtest.h>
#include <libusb.h>

#include <set>
#include <string>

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

}  // namespace
}  // namespace tvx::wox::aux::d2xx
