#pragma once
// The firmware frame of the emulated chip: what the MCP (queue 6) and the
// SBP (queue 1) do with each whole 128-byte request. By default they answer
// at once with one 64-byte response on the same queue: the cmd_id and type
// echoed, the positive status word at the type's status offset, and the
// header status byte 10 where the type's answer carries it. A response on
// queue 6 raises host interrupt 29 (the MSI or the USB interrupt word, through
// the backends' seams).
//
// Each request type can be given an effect (a handler run after the default
// answer is filled, which may change it and touch the chip), and knobs by
// type and occurrence change what happens to an answer. Every request is
// logged; every answer is logged at debug level.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "Zel2Chip.hpp"
#include "hif/HifRecords.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::emulator {

// A request as the frame took it.
struct FrameRequest {
  uint32_t qid = 0;
  zeldevice::hif_req_t req;
};

// What a knob does to the answer of a matching request.
struct FrameKnob {
  enum class Action {
    delay,            // posted after `delay`; with 0, held until release_held()
    drop,             // never answered
    negative_status,  // status word `value` (or header byte `value` where only the byte counts)
    stray_id,         // answered with cmd_id `value`
    duplicate_id,     // answered twice
  };
  Action action = Action::drop;
  std::chrono::microseconds delay{0};
  uint32_t value = 0;
};

class FirmwareFrame {
 public:
  // Runs under the chip's lock after the default answer is filled; it may
  // change the answer and peek or poke the chip, and answer false to send none.
  using Handler = std::function<bool(Zel2Chip& chip, uint32_t qid, const zeldevice::hif_req_t& req,
                                     zeldevice::hif_rsp_t& rsp)>;

  // The queues the firmware serves.
  static constexpr uint32_t kServedQueues[] = {zeldevice::SBP_QID, zeldevice::MCP0_INF_QID};

  // Starts serving the queues ("firmware running").
  explicit FirmwareFrame(std::shared_ptr<Zel2Chip> chip);
  ~FirmwareFrame();
  FirmwareFrame(const FirmwareFrame&) = delete;
  FirmwareFrame& operator=(const FirmwareFrame&) = delete;

  // The effect of one request type; replaces an earlier one.
  void set_handler(uint16_t type, Handler handler);

  // A knob for the `occurrence`-th request of `type` (from 1, counted since
  // construction), or for every one with 0. The first matching knob acts.
  void add_knob(uint16_t type, uint32_t occurrence, FrameKnob knob);
  void clear_knobs();
  // Posts the answers held by zero delays, oldest first.
  void release_held();
  size_t held() const;

  // While off, requests wait in the request FIFO as on a chip whose firmware
  // does not run; switching on takes the waiting ones.
  void set_firmware_running(bool running);
  // The request queues read as full and never drain.
  void set_fifo_full(bool full);

  std::vector<FrameRequest> requests() const;
  std::vector<FrameRequest> requests_of_type(uint16_t type) const;
  // Answers posted since construction.
  uint32_t answers() const;

  // The default answer to a request (exposed for handlers and tests).
  static zeldevice::hif_rsp_t default_answer(uint32_t qid, const zeldevice::hif_req_t& req);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    bool held;
    uint32_t qid;
    zeldevice::hif_rsp_t rsp;
  };

  void take(uint32_t qid, const zeldevice::hif_req_t& req);
  void post(uint32_t qid, const zeldevice::hif_rsp_t& rsp);
  void worker();

  std::shared_ptr<Zel2Chip> chip_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint16_t, Handler> handlers_;
  struct KnobEntry {
    uint16_t type;
    uint32_t occurrence;
    FrameKnob knob;
  };
  std::vector<KnobEntry> knobs_;
  std::map<uint16_t, uint32_t> seen_;
  std::vector<FrameRequest> log_;
  std::deque<Pending> pending_;
  uint32_t answers_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tvx::wox::emulator
