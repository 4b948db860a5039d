#pragma once
// The firmware's side of one processor's log ring (scripted by a test, or
// the emulated firmware's own log, FirmwareLog.hpp): writes
// 64-byte messages into the ring slot by slot, wrapping at the limit, and
// keeps the processor's log context (next slot, count, limit) up to date in
// device memory, as the firmware does.
#include <array>
#include <cstdint>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

struct FwLogMessage {
  uint8_t byte0 = 0;
  uint32_t file_index = 0;
  uint16_t line_index = 0;
  uint64_t word8 = 0;
  uint64_t word16 = 0;
  uint64_t git_commit = 0;
  std::array<uint64_t, 4> values{};
};

class FwLogWriter {
 public:
  static constexpr uint32_t kCtxBase = 0x127FF700;
  static constexpr uint32_t kL2Base = 0x127F0000;
  static constexpr uint32_t kDdrBase = 0x80000000;
  static constexpr uint32_t kDdrPerProc = 4u << 20;

  // The ring of `proc_id` starting at `ring_start` with room for `limit`
  // messages; the context is written at once (count 0).
  FwLogWriter(EmulatedChip& chip, uint32_t proc_id, bool ddr, uint32_t ring_start, uint32_t limit);

  // Writes the next message (number count) into slot count % limit.
  void write(const FwLogMessage& message);
  // Counts `n` messages as written without touching the slots (a firmware
  // that ran ahead), or sets the limit (0: a ring not set up yet).
  void skip(uint32_t n);
  void set_limit(uint32_t limit);

  uint32_t count() const { return count_; }
  uint32_t slot_address(uint32_t message) const { return start_ + 64 * (limit_ ? message % limit_ : 0); }
  static std::array<uint8_t, 64> encode(const FwLogMessage& message);

 private:
  void write_ctx();

  EmulatedChip& chip_;
  uint32_t proc_id_;
  bool ddr_;
  uint32_t start_;
  uint32_t limit_;
  uint32_t count_ = 0;
};

}  // namespace tvx::wox::emulator
