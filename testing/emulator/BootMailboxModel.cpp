/*
 * Hooks on the mailbox registers turn the host's writes into recorded packets. A nonzero length
 * write copies the FIFO and decides whether the packet is taken. A taken packet starts the count
 * of length reads and blocks the next one until it is acknowledged. The hooks run under the chip's
 * lock, which the two getters take themselves.
 */
#include "BootMailboxModel.hpp"

#include <mutex>

namespace tvx::wox::emulator {

namespace {
constexpr uint32_t FIFO_WORDS = 8;
}

BootMailboxModel::BootMailboxModel(EmulatedChip& chip) : chip_(chip) {
  chip_.poke(LIFE_CYCLE, MISSION);
  chip_.on_read(STATUS, [this](uint64_t, uint32_t value) { return ready_ ? value | READY_BIT : value & ~READY_BIT; });
  chip_.on_write(LENGTH, [this](uint64_t, uint32_t, uint32_t length) { on_length(length); });
  chip_.on_read(LENGTH, [this](uint64_t, uint32_t stored) { return on_length_read(stored); });
  chip_.on_write(ACK, [this](uint64_t, uint32_t, uint32_t value) {
    if (value != 1 || !awaiting_ack_) return;
    awaiting_ack_ = false;
    ++acks_;
  });
}

std::vector<BootMailboxModel::Packet> BootMailboxModel::packets() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return packets_;
}

uint32_t BootMailboxModel::acknowledgements() const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return acks_;
}

void BootMailboxModel::on_length(uint32_t length) {
  if (length == 0) return;
  Packet packet{length, {}, false};
  // Rounds bytes up to words: 5 bytes give 2. The loop stops at eight words, so an oversized
  // packet is recorded with its full length but only the FIFO's contents.
  const uint32_t words = (length + 3) / 4;
  for (uint32_t i = 0; i < words && i < FIFO_WORDS; ++i) packet.words.push_back(chip_.peek(FIFO + 4 * i));
  packet.refused = !ready_ || chip_.peek(MODE) != LOAD_MODE || awaiting_ack_ || length > FIFO_WORDS * 4;
  packets_.push_back(packet);
  if (packet.refused) {
    length_reads_ = -1;
    return;
  }
  awaiting_ack_ = true;
  length_reads_ = 0;
}

uint32_t BootMailboxModel::on_length_read(uint32_t stored) {
  if (length_reads_ < 0) return stored;
  ++length_reads_;
  const int32_t after = consume_after_;
  if (after == NEVER || length_reads_ < after) return stored;
  // With consume_after_ at 3, two reads return the stored length and the third clears it and ends
  // the count.
  length_reads_ = -1;
  chip_.poke(LENGTH, 0);
  return 0;
}

}  // namespace tvx::wox::emulator
