#pragma once
// The host-interface queues of the emulated chip, as firmware leaves them
// after boot: per queue a request FIFO that every 32-bit word written to the
// queue's request port window joins (register writes and 16-byte buffer
// writes alike), and a response FIFO from which every word read from the
// response port window is taken (an empty one leaves the read as stored or
// scripted). Each FIFO holds what its size register gives it (4 words per
// 16-byte unit): a word pushed into a full request FIFO is lost and counted,
// as the hardware drops it; responses the firmware posts into a full
// response FIFO wait in the firmware until the host has read room free.
// Occupancy registers follow the FIFOs; the other queue registers are
// storage, with the sizes of queues 1 and 6 preset and the ready bit set. A
// per-queue sink plays the firmware that takes each complete 128-byte
// request; a response that enters the FIFO of queue 6 raises host interrupt
// group 12 bit 29.
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <type_traits>
#include <vector>

#include "ChipMap.hpp"
#include "EmulatedChip.hpp"
#include "FwRecords.hpp"
#include "InterruptModel.hpp"

namespace tvx::wox::emulator {

class HifQueueModel {
 public:
  // Runs under the chip's lock, on the thread whose write completed the
  // record; it may post responses.
  using RequestSink = std::function<void(uint32_t qid, const FwRequest& req)>;
  // Runs under the chip's lock on every read of a response occupancy register.
  using PollHook = std::function<void(uint32_t qid)>;

  // Size in 16-byte units that the request and response queues of 1 and 6 have after boot.
  static constexpr uint32_t PRESET_QUEUE_UNITS = 64;

  HifQueueModel(EmulatedChip& chip, InterruptModel& interrupts);

  // With a sink, every complete record leaves the request FIFO into it (also
  // the ones already waiting); without one the words stay in the FIFO.
  void set_sink(uint32_t qid, RequestSink sink);
  void on_response_poll(PollHook hook);
  // Appends one response record (16 words).
  void post_response(uint32_t qid, const FwResponse& rsp);
  // Any other 64-byte record, taken as its bytes.
  template <typename Record>
    requires(sizeof(Record) == sizeof(FwResponse) && std::is_trivially_copyable_v<Record> &&
             !std::is_same_v<Record, FwResponse>)
  void post_response(uint32_t qid, const Record& rsp) {
    FwResponse copy;
    std::memcpy(static_cast<void*>(&copy), &rsp, sizeof copy);
    post_response(qid, copy);
  }
  // Appends raw words (a partial record, for instance).
  void post_response_words(uint32_t qid, const std::vector<uint32_t>& words);

  // FIFO contents in words, oldest first.
  std::vector<uint32_t> request_words(uint32_t qid) const;
  std::vector<uint32_t> response_words(uint32_t qid) const;
  // Records handed to sinks since construction.
  uint32_t records_taken(uint32_t qid) const;
  // Words pushed into a full request FIFO and lost.
  uint32_t lost_words(uint32_t qid) const;
  // Response words the firmware still holds for want of room.
  size_t held_response_words(uint32_t qid) const;
  // Capacity in words that the size registers give the queue now.
  uint32_t request_capacity(uint32_t qid) const;
  uint32_t response_capacity(uint32_t qid) const;

  // Knobs. Full: the request occupancy reads as 4 x size (the queue never
  // drains). Empty: the response port yields 0 and its occupancy reads 0.
  // Not ready: the ready bit reads clear.
  void set_request_full(bool full);
  void set_response_empty(bool empty);
  void set_not_ready(bool not_ready);

 private:
  struct Queue {
    std::deque<uint32_t> req;
    std::deque<uint32_t> rsp;
    std::deque<uint32_t> outbox;  // posted, waiting for room
    RequestSink sink;
    uint32_t taken = 0;
    uint32_t lost = 0;
  };

  void push_request_word(uint32_t qid, uint32_t word);
  void deliver(uint32_t qid);
  void fill_responses(uint32_t qid);
  uint32_t occupancy_read(uint32_t qid, bool request);

  EmulatedChip& chip_;
  InterruptModel& interrupts_;
  // Guarded by the chip's lock.
  std::array<Queue, map::hif::NUM_QUEUES> queues_;
  std::deque<PollHook> poll_hooks_;
  bool request_full_ = false;
  bool response_empty_ = false;
  bool not_ready_ = false;
};

}  // namespace tvx::wox::emulator
