/*
 * Backs the mailbox registers of the emulated chip with FIFOs. Register hooks turn host writes and
 * reads of the data ports into post and take, the same calls the chip-side models use, so both
 * sides share one queue per mailbox. State is guarded by the chip's lock, which the methods take
 * themselves.
 */
#include "MailboxModel.hpp"

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace ipcu = map::ipcu;

MailboxModel::MailboxModel(EmulatedChip& chip) : chip_(chip) {
  for (uint32_t m = 0; m < ipcu::NUM_MAILBOXES; ++m) {
    chip_.poke(ipcu::reg(ipcu::DEPTH, m), BOOT_DEPTH);
  }
  const uint32_t first = ipcu::reg(ipcu::DATA, 0);
  const uint32_t last = ipcu::reg(ipcu::DATA, ipcu::NUM_MAILBOXES - 1);
  chip_.on_write(first, last, [this](uint64_t addr, uint32_t, uint32_t value) {
    // Data ports lie four bytes apart, so an access at DATA + 8 belongs to mailbox 2.
    post(static_cast<uint32_t>(addr - ipcu::DATA) / 4, {value});
  });
  chip_.on_read(first, last, [this](uint64_t addr, uint32_t) -> uint32_t {
    // Reading a data port removes the word, so a second read gives the next one.
    const auto taken = take(static_cast<uint32_t>(addr - ipcu::DATA) / 4, 1);
    return taken.empty() ? 0 : taken.front();
  });
  chip_.on_read(ipcu::reg(ipcu::COUNT, 0), ipcu::reg(ipcu::COUNT, ipcu::NUM_MAILBOXES - 1),
                [this](uint64_t addr, uint32_t) {
                  return static_cast<uint32_t>(fifos_[(addr - ipcu::COUNT) / 4].size());
                });
}

void MailboxModel::post(uint32_t mailbox, const std::vector<uint32_t>& words) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  auto& fifo = fifos_.at(mailbox);
  // The depth comes from the register on every post. With depth 4 and three words held, posting
  // two keeps the first and drops the second.
  const uint32_t depth = chip_.peek(ipcu::reg(ipcu::DEPTH, mailbox));
  for (uint32_t word : words) {
    if (fifo.size() >= depth) {
      ++dropped_[mailbox];
      continue;
    }
    fifo.push_back(word);
  }
}

// Returns fewer than n words when the FIFO runs empty; it does not wait.
std::vector<uint32_t> MailboxModel::take(uint32_t mailbox, size_t n) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  auto& fifo = fifos_.at(mailbox);
  std::vector<uint32_t> out;
  while (out.size() < n && !fifo.empty()) {
    out.push_back(fifo.front());
    fifo.pop_front();
  }
  return out;
}

std::vector<uint32_t> MailboxModel::words(uint32_t mailbox) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const auto& fifo = fifos_.at(mailbox);
  return {fifo.begin(), fifo.end()};
}

uint32_t MailboxModel::dropped(uint32_t mailbox) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return dropped_.at(mailbox);
}

}  // namespace tvx::wox::emulator
