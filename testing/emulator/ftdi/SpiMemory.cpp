/*
 * Emulates a serial flash that collects bytes bit by bit and acts on them when chip select rises.
 * clock shifts input into in_ and, once a read has its address, sends memory out; lines sees the
 * select level and calls finish, which records the transaction and carries out write enable,
 * program or erase. Selection is noticed at the first clock, so a select pulse without clocks does
 * nothing.
 */
#include "SpiMemory.hpp"

namespace tvx::wox::emulator {

namespace {

constexpr uint8_t WRITE_ENABLE = 0x06;
constexpr uint8_t READ = 0x03;
constexpr uint8_t PAGE_PROGRAM = 0x02;
constexpr uint8_t BLOCK_ERASE = 0xD8;
constexpr uint32_t PAGE = 256;
constexpr uint32_t BLOCK = 0x10000;
constexpr uint8_t CS_LINE = 0x08;

uint32_t address_of(const std::vector<uint8_t>& in) {
  return (static_cast<uint32_t>(in[1]) << 16) | (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

}  // namespace

void SpiMemory::fill(uint32_t address, const std::vector<uint8_t>& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) memory_[(address + i) % SIZE] = bytes[i];
}

bool SpiMemory::clock(bool cs, bool mosi) {
  if (cs) return false;  // not selected: the output floats
  selected_ = true;
  // The output bit of this edge comes from the byte being read out.
  bool miso = false;
  if (!in_.empty() && in_[0] == READ && in_.size() >= 4) {
    // The first data bit leaves on the clock after the fourth byte. A new byte is fetched once
    // eight bits are gone, and the address wraps at SIZE.
    if (out_bits_ == 0) {
      out_ = memory_[read_at_ % SIZE];
      ++read_at_;
      out_bits_ = 8;
    }
    miso = (out_ & 0x80) != 0;
    out_ = static_cast<uint8_t>(out_ << 1);
    --out_bits_;
  }
  shift_ = static_cast<uint8_t>((shift_ << 1) | (mosi ? 1 : 0));
  if (++bits_ == 8) {
    in_.push_back(shift_);
    bits_ = 0;
    shift_ = 0;
    if (in_.size() == 4 && in_[0] == READ) {
      read_at_ = address_of(in_);
      out_bits_ = 0;
    }
  }
  return miso;
}

void SpiMemory::lines(uint8_t value) {
  if ((value & CS_LINE) == 0 || !selected_) return;
  finish();
}

void SpiMemory::finish() {
  selected_ = false;
  if (!in_.empty()) {
    transactions_.push_back(in_);
    const uint8_t op = in_[0];
    if (op == WRITE_ENABLE && in_.size() == 1) {
      write_enabled_ = true;
    } else if (op == PAGE_PROGRAM && in_.size() >= 4 && write_enabled_) {
      const uint32_t address = address_of(in_);
      const uint32_t page = address - address % PAGE;
      for (size_t i = 4; i < in_.size(); ++i) {
        // Three bytes sent to 0x1FE land at 0x1FE, 0x1FF and 0x100. Since the AND can only clear
        // bits, getting a 1 back over the bus takes a block erase.
        const uint32_t at = page + (address % PAGE + static_cast<uint32_t>(i - 4)) % PAGE;
        memory_[at % SIZE] &= in_[i];
      }
      write_enabled_ = false;
    } else if (op == BLOCK_ERASE && in_.size() == 4 && write_enabled_) {
      const uint32_t block = address_of(in_) - address_of(in_) % BLOCK;
      for (uint32_t i = 0; i < BLOCK; ++i) memory_[(block + i) % SIZE] = 0xFF;
      write_enabled_ = false;
    } else if (op == READ) {
      // Reading leaves the latch as it was.
    } else {
      // A known opcode with the wrong length ends here too and drops the latch.
      write_enabled_ = false;
    }
  }
  in_.clear();
  bits_ = 0;
  shift_ = 0;
  out_bits_ = 0;
}

}  // namespace tvx::wox::emulator
