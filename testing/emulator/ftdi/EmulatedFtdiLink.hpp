#pragma once
// The USB side of one hi-speed bridge channel in MPSSE mode, as libftdi1
// sees it through the bridge layer's link seam: written bytes go to the
// channel's MPSSE engine, and its answers wait in the bridge until a packet
// is full or the latency timer runs out; an idle bridge sends a packet of
// status only once per latency period. A read that waits less than the
// bridge takes ends in libusb's time-out code, as libftdi passes it on.
// Time is the virtual clock's: a read's wait advances it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "FtdiLink.hpp"
#include "JtagTap.hpp"
#include "MpsseEngine.hpp"
#include "VirtualClock.hpp"

namespace tvx::wox::emulator {

class EmulatedFtdiLink final : public aux::d2xx::IFtdiLink {
 public:
  static constexpr int USB_TIMEOUT = -7;       // libusb's LIBUSB_ERROR_TIMEOUT
  static constexpr size_t PACKET_PAYLOAD = 510;  // a 512-byte packet less its two status bytes

  explicit EmulatedFtdiLink(VirtualClock& clock);

  int read_data(uint8_t* buffer, int size, int timeout_ms) override;
  int write_data(const uint8_t* buffer, int size) override;
  int set_latency_timer(uint8_t ms) override;
  int get_latency_timer(uint8_t* ms) override;

  MpsseEngine& engine() { return engine_; }
  uint64_t timeouts() const { return timeouts_; }

 private:
  std::chrono::nanoseconds latency() const { return std::chrono::milliseconds(latency_ms_); }
  // When the bridge sends its next packet.
  std::chrono::nanoseconds next_packet() const;
  void wait_until(std::chrono::nanoseconds when);

  VirtualClock& clock_;
  MpsseEngine engine_{true};
  std::vector<std::unique_ptr<JtagTap>> chain_;
  std::deque<uint8_t> held_;
  std::chrono::nanoseconds held_since_{0};
  std::chrono::nanoseconds last_packet_{0};
  uint8_t latency_ms_ = 16;
  uint64_t timeouts_ = 0;
};

}  // namespace tvx::wox::emulator
