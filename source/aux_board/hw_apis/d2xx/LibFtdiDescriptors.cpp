#include "LibFtdiDescriptors.hpp"

#include "D2xx.hpp"

namespace tvx::wox::aux::d2xx {

uint32_t type_for_release(uint16_t release) {
  switch (release & 0xFF00) {
    case 0x0500: return D2XX_TYPE_FT2232C;
    case 0x0700: return D2XX_TYPE_FT2232H;
    case 0x0800: return D2XX_TYPE_FT4232H;
    default: return D2XX_TYPE_UNKNOWN;
  }
}

int interface_count(uint32_t type, uint8_t configured_interfaces) {
  if (configured_interfaces > 0) return configured_interfaces > 4 ? 4 : configured_interfaces;
  if (type == D2XX_TYPE_FT4232H) return 4;
  if (type == D2XX_TYPE_FT2232H || type == D2XX_TYPE_FT2232C) return 2;
  return 1;
}

std::string interface_description(const std::string& product, int interface, int count) {
  if (count <= 1) return product;
  return product + " " + static_cast<char>('A' + interface);
}

uint32_t location_id(uint8_t bus, const uint8_t* ports, int depth, int interface) {
  // bus in bits 24..31, the path as nibbles in bits 4..23, interface + 1 in
  // bits 0..3: never 0, and distinct for every port of a five-deep tree.
  uint32_t path = 0;
  for (int i = 0; i < depth && i < 5; ++i) path = (path << 4) | (ports[i] & 0xFu);
  return (static_cast<uint32_t>(bus) << 24) | ((path & 0xFFFFFu) << 4) | ((static_cast<uint32_t>(interface) + 1) & 0xFu);
}

}  // namespace tvx::wox::aux::d2xx
