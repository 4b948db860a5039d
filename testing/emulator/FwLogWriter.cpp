/*
 * Keeps one ring of 64-byte messages and its half of the processor's log context in device memory.
 * Each change of count or limit ends in write_ctx(), and write() stores the message first, so the
 * context never counts a slot not yet filled by it.
 */
#include "FwLogWriter.hpp"

#include <cstring>

namespace tvx::wox::emulator {

namespace {
template <typename T>
void put(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}
}  // namespace

FwLogWriter::FwLogWriter(EmulatedChip& chip, uint32_t proc_id, bool ddr, uint32_t ring_start, uint32_t limit)
    : chip_(chip), proc_id_(proc_id), ddr_(ddr), start_(ring_start), limit_(limit) {
  write_ctx();
}

std::array<uint8_t, 64> FwLogWriter::encode(const FwLogMessage& m) {
  std::array<uint8_t, 64> raw{};
  raw[0] = m.byte0;
  put(raw.data() + 2, m.file_index);
  put(raw.data() + 6, m.line_index);
  put(raw.data() + 8, m.word8);
  put(raw.data() + 16, m.word16);
  put(raw.data() + 24, m.git_commit);
  for (int k = 0; k < 4; ++k) put(raw.data() + 32 + 8 * k, m.values[k]);
  return raw;
}

void FwLogWriter::write(const FwLogMessage& message) {
  const auto raw = encode(message);
  chip_.poke_memory(slot_address(count_), raw.data(), raw.size());
  ++count_;
  write_ctx();
}

void FwLogWriter::skip(uint32_t n) {
  count_ += n;
  write_ctx();
}

void FwLogWriter::set_limit(uint32_t limit) {
  limit_ = limit;
  write_ctx();
}

// The L2 and DDR writers of a processor share this 64-byte context, so it is read, patched and
// written back. The count stays unwrapped while the base moves: with limit 64 and count 65 the
// base is start + 64.
void FwLogWriter::write_ctx() {
  const uint64_t ctx = kCtxBase + 64ull * proc_id_;
  uint8_t raw[64] = {};
  chip_.peek_memory(ctx, raw, sizeof(raw));
  const uint64_t base = slot_address(count_);  // the slot written next
  put(raw + (ddr_ ? 8 : 0), base);
  put(raw + (ddr_ ? 20 : 16), count_);
  put(raw + (ddr_ ? 28 : 24), limit_);
  put(raw + 40, proc_id_);
  chip_.poke_memory(ctx, raw, sizeof(raw));
}

}  // namespace tvx::wox::emulator
