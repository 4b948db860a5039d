#pragma once
// A serial memory wired to an interface's MPSSE pins instead of a TAP chain:
// clock on line 0, data in on line 1, data out on line 2, chip select on
// line 3 (active low). Mode 0, most significant bit first. It takes write
// enable (06), read (03), page program (02, ANDs the bits into the 256-byte
// page, wrapping within it) and 64 KiB block erase (D8), each with a 24-bit
// address; program and erase act when chip select is released and need
// write enable before them.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "JtagTap.hpp"

namespace tvx::wox::emulator {

class SpiMemory final : public JtagTap {
 public:
  static constexpr uint32_t SIZE = 1u << 20;

  SpiMemory() : JtagTap(1, 1, 0), memory_(SIZE, 0xFF) {}

  bool clock(bool cs, bool mosi) override;
  void lines(uint8_t value) override;

  uint8_t at(uint32_t address) const { return memory_[address % SIZE]; }
  void fill(uint32_t address, const std::vector<uint8_t>& bytes);
  // Completed transactions, each the opcode and the bytes clocked in after it.
  const std::vector<std::vector<uint8_t>>& transactions() const { return transactions_; }
  void clear_transactions() { transactions_.clear(); }

 private:
  void finish();

  std::vector<uint8_t> memory_;
  std::vector<uint8_t> in_;  // bytes of the current transaction
  uint8_t shift_ = 0;
  int bits_ = 0;
  bool selected_ = false;
  bool write_enabled_ = false;
  uint32_t read_at_ = 0;
  uint8_t out_ = 0;
  int out_bits_ = 0;
  std::vector<std::vector<uint8_t>> transactions_;
};

}  // namespace tvx::wox::emulator
