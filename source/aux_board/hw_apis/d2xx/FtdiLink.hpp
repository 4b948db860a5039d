#pragma once
// The data path of one open bridge channel as libftdi1 carries it: the USB
// side of a channel, behind one seam so that an emulated bridge can stand
// where the USB device is. Codes are libftdi's: a read or write gives the
// bytes moved, or a negative code, libusb's own for a failed transfer
// (a time-out among them).
#include <cstdint>

namespace tvx::wox::aux::d2xx {

class IFtdiLink {
 public:
  virtual ~IFtdiLink() = default;
  // What the bridge sends within `timeout_ms`: the payload of its next packet
  // (0 bytes for a packet of status only), or a negative code.
  virtual int read_data(uint8_t* buffer, int size, int timeout_ms) = 0;
  virtual int write_data(const uint8_t* buffer, int size) = 0;
  // The bridge holds what it has for this long before it sends a packet
  // that is not full; an idle bridge sends its status at the same pace.
  virtual int set_latency_timer(uint8_t ms) = 0;
  virtual int get_latency_timer(uint8_t* ms) = 0;
};

}  // namespace tvx::wox::aux::d2xx
