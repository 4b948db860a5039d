#pragma once
// The host-interface queues of the emulated chip, as firmware leaves them
// after boot: per queue a request FIFO that every 32-bit word written to the
// queue's request port window joins (register writes and 16-byte buffer
// writes alike), and a response FIFO from which every word read from the
// response port window is taken (an empty one leaves the read as stored or
// scripted). Occupancy registers follow the FIFOs; the
// other queue registers are storage, with the sizes of queues 1 and 6 preset
// and the ready bit set. A per-queue sink plays the firmware that takes each
// complete 128-byte request; posted 64-byte responses are what it answers, and
// a response posted on queue 6 raises host interrupt group 12 bit 29.
#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "EmulatedChip.hpp"
#include "InterruptModel.hpp"
#include "hif/HifRecords.hpp"

namespace tvx::wox::emulator {

class HifQueueModel {
 public:
  // Runs under the chip's lock, on the thread whose write completed the
  // record; it may post responses.
  using RequestSink = std::function<void(uint32_t qid, const zeldevice::hif_req_t& req)>;

  // Size in 16-byte units that the request and response queues of 1 and 6 have after boot.
  static constexpr uint32_t PRESET_QUEUE_UNITS = 64;

  HifQueueModel(EmulatedChip& chip, InterruptModel& interrupts);

  // With a sink, every complete record leaves the request FIFO into it (also
  // the ones already waiting); without one the words stay in the FIFO.
  void set_sink(uint32_t qid, RequestSink sink);
  // Appends one response record (16 words) to the response FIFO.
  void post_response(uint32_t qid, const zeldevice::hif_rsp_t& rsp);
  // Appends raw words (a partial record, for instance).
  void post_response_words(uint32_t qid, const std::vector<uint32_t>& words);

  // FIFO contents in words, oldest first.
  std::vector<uint32_t> request_words(uint32_t qid) const;
  std::vector<uint32_t> response_words(uint32_t qid) const;
  // Records handed to sinks since construction.
  uint32_t records_taken(uint32_t qid) const;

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
    RequestSink sink;
    uint32_t taken = 0;
  };

  void deliver(uint32_t qid);
  uint32_t occupancy_read(uint32_t qid, bool request) const;

  EmulatedChip& chip_;
  InterruptModel& interrupts_;
  // Guarded by the chip's lock.
  std::array<Queue, 64> queues_;
  bool request_full_ = false;
  bool response_empty_ = false;
  bool not_ready_ = false;
};

}  // namespace tvx::wox::emulator
