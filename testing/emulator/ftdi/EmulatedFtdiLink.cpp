/*
 * Models when a bridge channel hands its answers to the host. write_data runs the engine at once
 * and holds the answers; read_data works out when the next packet is due, moves the virtual clock
 * there or to the time-out, and delivers at most one packet.
 */
#include "EmulatedFtdiLink.hpp"

#include <algorithm>
#include <ctime>

namespace tvx::wox::emulator {

EmulatedFtdiLink::EmulatedFtdiLink(VirtualClock& clock) : clock_(clock) {
  engine_.attach(&chain_);
  last_packet_ = clock_.peek();
}

std::chrono::nanoseconds EmulatedFtdiLink::next_packet() const {
  if (held_.size() >= PACKET_PAYLOAD) return clock_.peek();
  // Bytes held since 5 ms, with the last packet at 0 ms and a latency of 16 ms, leave at 21 ms.
  if (!held_.empty()) return std::max(held_since_, last_packet_) + latency();
  return last_packet_ + latency();
}

void EmulatedFtdiLink::wait_until(std::chrono::nanoseconds when) {
  const auto now = clock_.peek();
  if (when <= now) return;
  const auto wait = (when - now).count();
  const timespec request{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
  clock_.nanosleep(&request, nullptr);
}

int EmulatedFtdiLink::read_data(uint8_t* buffer, int size, int timeout_ms) {
  const auto start = clock_.peek();
  const auto when = next_packet();
  // The held bytes stay for a later read.
  if (when > start + std::chrono::milliseconds(timeout_ms)) {
    wait_until(start + std::chrono::milliseconds(timeout_ms));
    ++timeouts_;
    return USB_TIMEOUT;
  }
  wait_until(when);
  // A packet already due counts as sent when the read starts, not in the past.
  last_packet_ = std::max(when, start);
  // One packet; what does not fit waits for the next, which a full bridge sends at once.
  const size_t n = std::min({held_.size(), PACKET_PAYLOAD, static_cast<size_t>(std::max(size, 0))});
  std::copy_n(held_.begin(), n, buffer);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  if (!held_.empty()) held_since_ = last_packet_;
  return static_cast<int>(n);
}

int EmulatedFtdiLink::write_data(const uint8_t* buffer, int size) {
  std::deque<uint8_t> answers;
  engine_.feed(buffer, static_cast<size_t>(std::max(size, 0)), answers);
  // Later answers don't restart the wait of bytes already held.
  if (held_.empty() && !answers.empty()) held_since_ = clock_.peek();
  held_.insert(held_.end(), answers.begin(), answers.end());
  return size;
}

int EmulatedFtdiLink::set_latency_timer(uint8_t ms) {
  if (ms < 1) return -1;
  latency_ms_ = ms;
  return 0;
}

int EmulatedFtdiLink::get_latency_timer(uint8_t* ms) {
  *ms = latency_ms_;
  return 0;
}

}  // namespace tvx::wox::emulator
