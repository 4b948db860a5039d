#pragma once
// How the libftdi1 layer describes the interfaces of a USB bridge, from the
// descriptors libusb reports; kept apart so that they are checked without a bridge.
#include <cstdint>
#include <string>

namespace tvx::wox::aux::d2xx {

// The device type of a bridge from its device release number (bcdDevice).
uint32_t type_for_release(uint16_t release);
// Interfaces of a bridge: the configuration's count when it reports one,
// else what the chip type has.
int interface_count(uint32_t type, uint8_t configured_interfaces);
// The product string, with " A" to " D" for bridges of several interfaces.
std::string interface_description(const std::string& product, int interface, int count);
// Non-zero and unique per interface: bus, up to five port numbers of the
// path, and the interface.
uint32_t location_id(uint8_t bus, const uint8_t* ports, int depth, int interface);

}  // namespace tvx::wox::aux::d2xx
