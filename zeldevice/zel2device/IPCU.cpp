/*
 * Pulses the unit's reset and moves 32-bit words through its mailboxes by way of the system
 * interface. The reset methods return 0 whatever that interface answers, while send and receive
 * turn its zero status into true.
 */
#include "IPCU.hpp"

#include "sysapi/Car.hpp"
#include "sysapi/Ipcu.hpp"

namespace tvx::wox::zeldevice::zel2device::ipcu {

namespace {

constexpr uint32_t RESET_BIT = 34;

}  // namespace

int32_t IPCU::assert_reset() {
  car_assert_reset(&io_, RESET_BIT);
  return 0;
}

int32_t IPCU::release_reset() {
  car_deassert_reset(&io_, RESET_BIT);
  return 0;
}

int32_t IPCU::reset() {
  assert_reset();
  return release_reset();
}

bool IPCU::send(std::span<const uint32_t> words, uint32_t mailbox) {
  if (mailbox > MAX_MAILBOX) return false;
  return ipcu_send(&io_, mailbox, static_cast<uint32_t>(words.size()), words.data()) == 0;
}

bool IPCU::receive(std::span<uint32_t> words, uint32_t mailbox) {
  if (mailbox > MAX_MAILBOX) return false;
  return ipcu_receive(&io_, mailbox, static_cast<uint32_t>(words.size()), words.data()) == 0;
}

bool IPCU::fifo_count(uint32_t mailbox, uint32_t& count) {
  if (mailbox > MAX_MAILBOX) return false;
  uint32_t value = 0;
  // Written only when the read succeeds. The return value tells just that the mailbox number was
  // in range, so callers should initialise count.
  if (ipcu_get_fifo_count(&io_, mailbox, &value) == 0) count = value;
  return true;
}

}  // namespace tvx::wox::zeldevice::zel2device::ipcu
