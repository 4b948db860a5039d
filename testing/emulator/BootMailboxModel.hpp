#pragma once
// The boot firmware's mailbox at 0x1002C400 on the emulated chip: a ready
// bit (bit 5 of 0x1002C404), the life-cycle word at 0x1002C540, and a packet
// FIFO (0x1002C630, eight words) whose length register 0x1002C650 hands a
// packet over. The device takes a packet only in load mode (3 at
// 0x1002C504), while ready, and after the host has acknowledged the previous
// one with a 1 at 0x1002C500; it then records the packet and shows the
// length back at 0 from the n-th read on. A packet it does not take is
// recorded as refused and its length stays.
#include <atomic>
#include <cstdint>
#include <vector>

#include "EmulatedChip.hpp"

namespace tvx::wox::emulator {

class BootMailboxModel {
 public:
  static constexpr uint64_t STATUS = 0x1002C404;
  static constexpr uint64_t ACK = 0x1002C500;
  static constexpr uint64_t MODE = 0x1002C504;
  static constexpr uint64_t LIFE_CYCLE = 0x1002C540;
  static constexpr uint64_t FIFO = 0x1002C630;
  static constexpr uint64_t LENGTH = 0x1002C650;
  static constexpr uint32_t READY_BIT = 1u << 5;
  static constexpr uint32_t LOAD_MODE = 3;
  static constexpr uint32_t MISSION = 0x20010D03;
  static constexpr int32_t NEVER = -1;

  struct Packet {
    uint32_t length;
    std::vector<uint32_t> words;
    bool refused;
  };

  explicit BootMailboxModel(EmulatedChip& chip);

  // Knob: the ready bit (default set).
  void set_ready(bool ready) { ready_ = ready; }
  // Knob: the length read after a hand-over that first shows 0 (1: at once; NEVER).
  void set_consume_after(int32_t reads) { consume_after_ = reads; }
  void set_life_cycle(uint32_t word) { chip_.poke(LIFE_CYCLE, word); }

  std::vector<Packet> packets() const;
  uint32_t acknowledgements() const;

 private:
  void on_length(uint32_t length);
  uint32_t on_length_read(uint32_t stored);

  EmulatedChip& chip_;
  std::atomic<bool> ready_{true};
  std::atomic<int32_t> consume_after_{1};
  // Guarded by the chip's lock (hooks run under it).
  bool awaiting_ack_ = false;
  int32_t length_reads_ = -1;  // since the hand-over of a taken packet; -1: none pending
  uint32_t acks_ = 0;
  std::vector<Packet> packets_;
};

}  // namespace tvx::wox::emulator
