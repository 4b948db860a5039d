/*
 * Parses a byte stream of MPSSE commands and turns it into clock ticks and pin writes on the
 * attached chain. feed buffers the bytes, asks length_of whether a command is complete and hands
 * it to run; byte-wide writes instead go through clock_byte as their data arrives. Every clock
 * passes through tick, and low_value_ carries the TMS and data levels from one command to the
 * next. Answers are queued in command order.
 */
#include "MpsseEngine.hpp"

namespace tvx::wox::emulator {

namespace {
constexpr uint8_t TDI = 0x02;
constexpr uint8_t TDO = 0x04;
constexpr uint8_t TMS = 0x08;
}  // namespace

// Only the unparsed input is dropped; pin levels, divisor, loopback and clock count stay.
void MpsseEngine::reset() {
  pending_.clear();
  stream_left_ = 0;
}

// Only the stored level changes and the taps get no pins() call; later reads such as 0x20 and 0x22
// clock with it.
void MpsseEngine::hold_data_line(bool bit) {
  low_value_ = static_cast<uint8_t>((low_value_ & ~TDI) | (bit ? TDI : 0));
}

void MpsseEngine::clock_byte(uint8_t out, std::deque<uint8_t>& answers) {
  const bool tms = (low_value_ & TMS) != 0;
  uint8_t in = 0;
  if (stream_op_ == 0x11) {
    // Most significant bit first.
    for (int b = 7; b >= 0; --b) tick(tms, ((out >> b) & 1) != 0);
    hold_data_line((out & 1) != 0);
    return;
  }
  for (int b = 0; b < 8; ++b) {
    if (tick(tms, ((out >> b) & 1) != 0)) in = static_cast<uint8_t>(in | (1u << b));
  }
  // 0x19 clocks the same way but discards what it reads.
  if (stream_op_ == 0x39) answers.push_back(in);
}

bool MpsseEngine::tick(bool tms, bool tdi) {
  ++clocks_;
  bool bit = tdi;
  if (chain_ != nullptr) {
    // Each tap's output feeds the next on the same edge, so the order of the vector is the wiring
    // order. Loopback still clocks the chain and only replaces the returned bit.
    for (auto& tap : *chain_) bit = tap->clock(tms, bit);
  } else {
    bit = false;
  }
  return loopback_ ? tdi : bit;
}

size_t MpsseEngine::length_of(size_t at) const {
  const size_t have = pending_.size() - at;
  const uint8_t op = pending_[at];
  auto need = [&](size_t n) -> size_t { return have >= n ? n : 0; };
  switch (op) {
    case 0x11:
    case 0x19:
    case 0x39:
    case 0x20:
    case 0x28: return need(3);
    case 0x13: return need(3);
    case 0x22: return need(2);
    case 0x1B:
    case 0x3B:
    case 0x4B:
    case 0x6B: return need(3);
    case 0x2A: return need(2);
    case 0x80:
    case 0x82:
    case 0x86: return need(3);
    case 0x81:
    case 0x83:
    case 0x84:
    case 0x85:
    case 0x87: return need(1);
    case 0x8A:
    case 0x8B:
    case 0x8C:
    case 0x8D:
    case 0x96:
    case 0x97: return need(1);
    // A part without hi-speed support takes just the opcode, which run then refuses; parameter
    // bytes after it are parsed as new commands.
    case 0x8E: return hi_speed_ ? need(2) : need(1);
    case 0x8F:
    case 0x98:
    case 0x99: return hi_speed_ ? need(3) : need(1);
    default: return need(1);
  }
}

void MpsseEngine::feed(const uint8_t* data, size_t size, std::deque<uint8_t>& answers) {
  pending_.insert(pending_.end(), data, data + size);
  size_t at = 0;
  while (at < pending_.size()) {
    if (stream_left_ > 0) {
      clock_byte(pending_[at++], answers);
      --stream_left_;
      continue;
    }
    const uint8_t op = pending_[at];
    if ((op == 0x11 || op == 0x19 || op == 0x39) && pending_.size() - at >= 3) {
      stream_op_ = op;
      // The length is sent less one, low byte first: 0x03 0x00 means 4 bytes and 0xFF 0xFF means
      // 65536. stream_left_ outlives the call, so the data may come in later feeds.
      stream_left_ = 1 + (pending_[at + 1] | (pending_[at + 2] << 8));
      at += 3;
      continue;
    }
    const size_t n = length_of(at);
    // An incomplete command stays in pending_ until more bytes arrive.
    if (n == 0) break;
    run(pending_.data() + at, answers);
    at += n;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
}

void MpsseEngine::run(const uint8_t* cmd, std::deque<uint8_t>& answers) {
  const uint8_t op = cmd[0];
  const bool tms = (low_value_ & TMS) != 0;
  auto bad = [&] {
    answers.push_back(0xFA);
    answers.push_back(op);
  };
  const bool hi_only = op == 0x8A || op == 0x8B || op == 0x8C || op == 0x8D || op == 0x8E || op == 0x8F ||
                       (op >= 0x96 && op <= 0x99);
  if (hi_only && !hi_speed_) return bad();
  switch (op) {
    case 0x28: {
      const size_t n = 1 + (cmd[1] | (cmd[2] << 8));
      for (size_t i = 0; i < n; ++i) {
        uint8_t in = 0;
        for (int b = 0; b < 8; ++b) {
          if (tick(tms, false)) in = static_cast<uint8_t>(in | (1u << b));
        }
        answers.push_back(in);
      }
      return;
    }
    case 0x20: {
      const size_t n = 1 + (cmd[1] | (cmd[2] << 8));
      const bool held = (low_value_ & TDI) != 0;
      for (size_t i = 0; i < n; ++i) {
        uint8_t in = 0;
        for (int b = 0; b < 8; ++b) in = static_cast<uint8_t>((in << 1) | (tick(tms, held) ? 1 : 0));
        answers.push_back(in);
      }
      return;
    }
    case 0x13:
    case 0x22: {
      const int n = cmd[1] + 1;
      if (n > 8) return bad();
      const bool held = (low_value_ & TDI) != 0;
      uint8_t in = 0;
      bool last = held;
      for (int b = 0; b < n; ++b) {
        // For 0x13 with length byte 2 and data 0xA0 the bits sent are 1, 0, 1. Bits read by 0x22
        // end at the bottom, so 1, 0, 1 answers 0x05.
        const bool out = op == 0x13 ? ((cmd[2] >> (7 - b)) & 1) != 0 : held;
        last = out;
        in = static_cast<uint8_t>((in << 1) | (tick(tms, out) ? 1 : 0));
      }
      if (op == 0x13) {
        hold_data_line(last);
      } else {
        answers.push_back(in);
      }
      return;
    }
    case 0x1B:
    case 0x3B:
    case 0x2A: {
      const int n = cmd[1] + 1;
      if (n > 8) return bad();
      uint8_t in = 0;
      // Bits enter at the top and move down: reading 1, 0, 1 gives 0xA0, so n bits fill the top n
      // places.
      for (int b = 0; b < n; ++b) {
        const bool out = op != 0x2A && ((cmd[2] >> b) & 1) != 0;
        in = static_cast<uint8_t>((in >> 1) | (tick(tms, out) ? 0x80 : 0));
      }
      if (op != 0x1B) answers.push_back(in);
      return;
    }
    case 0x4B:
    case 0x6B: {
      const int n = cmd[1] + 1;
      if (n > 7) return bad();
      // Bit 7 is the data level for the whole command, which leaves seven bits for TMS. From
      // run_test_idle, length byte 3 with data 0x03 sends 1, 1, 0, 0 and reaches shift_ir.
      const bool tdi = (cmd[2] & 0x80) != 0;
      uint8_t in = 0;
      bool last = tms;
      for (int b = 0; b < n; ++b) {
        last = ((cmd[2] >> b) & 1) != 0;
        in = static_cast<uint8_t>((in >> 1) | (tick(last, tdi) ? 0x80 : 0));
      }
      // The lines keep their last levels after the command.
      low_value_ = static_cast<uint8_t>((low_value_ & ~(TMS | TDI)) | (last ? TMS : 0) | (tdi ? TDI : 0));
      if (op == 0x6B) answers.push_back(in);
      return;
    }
    case 0x80:
      low_value_ = cmd[1];
      low_direction_ = cmd[2];
      if (chain_ != nullptr) {
        // Start, stop and chip select reach pin-wired devices through this call; no clock is
        // counted.
        for (auto& tap : *chain_) tap->pins(low_value_, low_direction_);
      }
      return;
    case 0x81:
      answers.push_back(static_cast<uint8_t>((low_value_ & low_direction_) | (low_inputs_ & ~low_direction_ & ~TDO)));
      return;
    case 0x82:
      high_value_ = cmd[1];
      high_direction_ = cmd[2];
      return;
    case 0x83:
      answers.push_back(static_cast<uint8_t>((high_value_ & high_direction_) | (high_inputs_ & ~high_direction_)));
      return;
    case 0x84: loopback_ = true; return;
    case 0x85: loopback_ = false; return;
    case 0x86: divisor_ = cmd[1] | (cmd[2] << 8); return;
    case 0x87: return;
    case 0x8A: divide_by_5_ = false; return;
    case 0x8B: divide_by_5_ = true; return;
    case 0x8C: three_phase_ = true; return;
    case 0x8D: three_phase_ = false; return;
    case 0x8E:
      // One clock more than the parameter says: 0 gives one clock.
      for (int i = 0; i <= cmd[1]; ++i) tick(tms, (low_value_ & TDI) != 0);
      return;
    case 0x8F:
    case 0x98:
    case 0x99: {
      // No line drives GPIOL1 here, so the wait commands clock their full count.
      const uint64_t n = 8ull * (1 + (cmd[1] | (cmd[2] << 8)));
      for (uint64_t i = 0; i < n; ++i) tick(tms, (low_value_ & TDI) != 0);
      return;
    }
    case 0x96: adaptive_ = true; return;
    case 0x97: adaptive_ = false; return;
    default: return bad();
  }
}

}  // namespace tvx::wox::emulator
