#pragma once
// The streaming engine of the emulated chip. Each stream push port (and each
// of the four second-array ports) collects the bytes of the words written to
// it until the size that the first byte's type implies, then runs the
// descriptor: a transfer walks source and destination, copying the source
// stream into DDR, shared or local memory, or into every local memory of the
// destination mask; then the ROB packet id of the descriptor's stream takes
// its packet id. A packet of any other type byte is 32 bytes long and only
// reports its packet id; a transfer above 64 MiB a side moves nothing. The ready bit is set; the
// indirect port reports done after each command. The record log reads idle
// (status bit 8) until its control word is written: the stop word (a = 64,
// b = 127, c = 0) stops it and it reads idle again, any other word starts it.
// Tests preload records in memory and the record count. A run descriptor
// also raises its stream's POP_COUNT and DONE_COUNT and sets its POP_PKT_ID.
// The head word of a stream reads as the word that the head-word selector
// (control bits 13..14) picks; the counter window shows the twelve words of
// the context that its select register names. A command-stream descriptor
// (type 20: address at byte 18, byte count at 26) runs the host-driven
// command stream in memory: when the 20 bytes before the stream's final
// (32-byte) descriptor hold an emulator program, the program runs on the
// input and output areas that base registers 3 (0x10031BC8) and 5
// (0x10031BD8) name; then the queue of the final descriptor shows that
// descriptor's packet id. Every other register is storage.
// A copy takes its time: a transfer descriptor runs once its stream's ROB
// packet-id register has been read the copy knob's number of times (the
// default makes every wait see it unfinished once); until then the register
// keeps the last packet id it showed, and descriptors behind it in the same
// stream wait behind it.
#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "EmulatedChip.hpp"
#include "EmulatorProgram.hpp"

namespace tvx::wox::emulator {

class TseModel {
 public:
  explicit TseModel(EmulatedChip& chip);

  // Knobs. Never completes: descriptors are taken but neither move data nor
  // report their packet id. Wrong packet id: the id reported is inverted.
  // Corrupt: one byte of each transfer's destination (its middle) is inverted.
  // Indirect stuck: the indirect status never reports done.
  void set_never_completes(bool on);
  void set_wrong_pkt_id(bool on);
  void set_corrupt_byte(bool on);
  void set_indirect_stuck(bool on);
  // Log stuck: the record log never reads idle.
  void set_log_stuck(bool on);
  // Knob: descriptors after the first `count` are taken but never run (0: off).
  void set_stall_after(uint32_t count);
  // Reads of its ROB packet id that see a copy still running (0: done as pushed).
  void set_copy_polls(uint32_t polls);
  // Descriptors taken whose work has not ended yet.
  uint32_t copies_in_flight() const;

  // Head words of a stream: type, id, map low, map high.
  void set_head(uint32_t stream, const std::array<uint32_t, 4>& words);
  // The counter vector of a context, word 0 = bits 0..31.
  void set_counters(uint32_t ctx, const std::array<uint32_t, 12>& words);

  // Processor queue q: the message's words wait at its port, each read pops
  // one, and its CMD_PENDING_STATUS bit shows while any wait. Words written
  // to the port are kept as acknowledgements.
  void queue_message(uint32_t q, uint32_t header, uint32_t second, const std::vector<uint32_t>& payload);
  std::vector<uint32_t> acknowledgements(uint32_t q) const;

  uint32_t descriptors_run() const;
  // Command streams whose emulator program ran.
  uint32_t programs_computed() const;
  // Transfers above 64 MiB a side: reported done, nothing moved.
  uint32_t transfers_oversized() const;
  // Address and data of the last indirect command.
  uint32_t last_indirect_address() const;
  uint32_t last_indirect_data() const;

 private:
  struct Geometry {
    uint64_t base;
    uint32_t run;
    int64_t stride[4];
    uint32_t count[4];
  };

  void collect(uint32_t port_index, uint32_t word);
  void update_log_status();
  void run(const std::vector<uint8_t>& desc);
  void finish(const std::vector<uint8_t>& desc);
  uint32_t on_rob_read(uint32_t stream, uint32_t value);
  void transfer(const std::vector<uint8_t>& desc);
  void run_command_stream(const std::vector<uint8_t>& desc);
  // Runs the program on the areas the base registers name.
  void compute(const zel::testing::model_files::EmulatorProgram& program);
  static Geometry side(const std::vector<uint8_t>& desc, bool source);
  static std::vector<uint64_t> run_starts(const Geometry& g);
  static uint64_t bytes_moved(const Geometry& g);

  EmulatedChip& chip_;
  // Guarded by the chip's lock; 64 stream ports, then the four of the second array.
  std::array<std::vector<uint8_t>, 68> pending_;
  std::array<std::array<uint32_t, 4>, 64> heads_{};
  std::array<std::array<uint32_t, 12>, 8> counters_{};
  std::array<std::deque<uint32_t>, 32> messages_;
  std::array<std::vector<uint32_t>, 32> acks_;
  struct InFlight {
    std::vector<uint8_t> desc;
    uint32_t polls_left;
  };
  std::array<std::deque<InFlight>, 64> in_flight_;
  uint32_t copy_polls_ = 1;
  uint32_t stall_after_ = 0;
  bool never_completes_ = false;
  bool wrong_pkt_id_ = false;
  bool corrupt_ = false;
  bool indirect_stuck_ = false;
  bool log_stuck_ = false;
  bool log_running_ = false;
  uint32_t run_ = 0;
  uint32_t oversized_ = 0;
  uint32_t computed_ = 0;
  uint32_t indirect_address_ = 0;
  uint32_t indirect_data_ = 0;
};

}  // namespace tvx::wox::emulator
