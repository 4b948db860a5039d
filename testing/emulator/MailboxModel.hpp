#pragma once
// The mailboxes of the emulated chip: 32 word FIFOs. A data-port write
// appends a word (dropped when the FIFO already holds depth words), a read
// takes one (0 when empty); the count register follows the FIFO. Base and
// attributes are storage; depth is 4 as firmware leaves it.
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

class MailboxModel {
 public:
  static constexpr uint32_t BOOT_DEPTH = 4;

  explicit MailboxModel(EmulatedChip& chip);

  // Chip side: a processor posts words or takes the oldest ones.
  void post(uint32_t mailbox, const std::vector<uint32_t>& words);
  std::vector<uint32_t> take(uint32_t mailbox, size_t n);
  std::vector<uint32_t> words(uint32_t mailbox) const;
  // Words dropped because the FIFO was full.
  uint32_t dropped(uint32_t mailbox) const;

 private:
  EmulatedChip& chip_;
  // Guarded by the chip's lock.
  std::array<std::deque<uint32_t>, 32> fifos_;
  std::array<uint32_t, 32> dropped_{};
};

}  // namespace tvx::wox::emulator
