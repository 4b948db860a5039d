#pragma once
// The firmware frame of the emulated chip: what the MCP (queue 6) and the
// SBP (queue 1) do with each whole 128-byte request. A request of a type the
// firmware does not know, or on a queue other than its own, is refused: it
// is counted and gets no answer. Every other one is answered with one 64-byte
// response on the same queue: the cmd_id and type echoed, the positive status
// word at the type's status offset, and the header status byte 10 where the
// type's answer carries it. A response on queue 6 raises host interrupt 29
// (the MSI or the USB interrupt word, through the backends' seams).
//
// An answer takes time, as the firmware's work does: by default it enters
// the response FIFO once the timing's time has passed since it was made,
// whether the host looks or not, as a chip's does. A timing with polls (the
// looks knobs) also lets it in once the host has polled that queue's
// response occupancy that many times, whichever comes first; one without a
// time waits for the polls alone (an instant timing answers as the last word
// is written). The firmware's thread posts a timed answer when it falls due,
// not at the host's next look.
//
// An effect that computes (an inference) runs on the firmware's own thread,
// as the chip's cores do, not on the host thread whose write completed the
// request, and without the chip's lock: the host's accesses go on while it
// computes, and it takes the lock for what it touches. With an instant
// timing it runs as the last word is written. A request taken while a
// computation waits or runs waits behind it: the firmware takes a queue's
// requests in order. An answer's time is its latency from the moment its
// request was taken, as on a chip that queues its jobs: the thread computes
// the next job while earlier answers wait out their time, and an answer
// whose computation took longer goes out as it is computed. Between jobs
// the thread sleeps until the next answer falls due; what gives it work (a
// request taken, an answer due sooner than it would wake) wakes it. A host
// that looks at the response occupancy once an answer's time has passed
// sees it, whether the thread has woken to post it or not.
//
// Each request type can be given an effect (a handler run after the default
// answer is filled, which may change it and touch the chip), and knobs by
// type and occurrence change what happens to an answer. The latest requests
// are kept in a bounded log; every answer is logged at debug level.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "FwRecords.hpp"
#include "Zel2Chip.hpp"
#include "logger/Logger.hpp"

namespace tvx::wox::emulator {

// A request as the frame took it.
struct FrameRequest {
  uint32_t qid = 0;
  FwRequest req;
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

// How long an answer takes: its time, or the response-occupancy polls of its
// queue it waits out when polls are given, whichever ends first. The default
// is the chip's own time per answer, polls not counted.
struct AnswerTiming {
  uint32_t polls = 0;
  std::chrono::microseconds time{20};
  // A host that keeps looking waits out every poll: each look puts the time
  // off again, so the time only brings in an answer nobody has looked at for
  // that long (a host that waits for the interrupt instead).
  bool polls_bind = false;
  static AnswerTiming instant() { return {0, std::chrono::microseconds{0}}; }
};

class FirmwareFrame {
 public:
  // Runs after the default answer is filled, under the chip's lock (a
  // computing one on the firmware's thread takes it itself); it may change
  // the answer and peek or poke the chip, and answer false to send none.
  using Handler = std::function<bool(Zel2Chip& chip, uint32_t qid, const FwRequest& req, FwResponse& rsp)>;
  // Sees each answer the firmware made (after the type's effect, before a
  // knob changes it), under the chip's lock.
  using Observer = std::function<void(uint32_t qid, const FwRequest& req, const FwResponse& rsp)>;

  // The queues the firmware serves.
  static constexpr uint32_t kServedQueues[] = {fw::SBP_QUEUE, fw::MCP_QUEUE};
  // Requests the log keeps by default.
  static constexpr size_t kDefaultLogLimit = 4096;

  // Starts serving the queues ("firmware running").
  explicit FirmwareFrame(std::shared_ptr<Zel2Chip> chip, AnswerTiming timing = {});
  ~FirmwareFrame();
  FirmwareFrame(const FirmwareFrame&) = delete;
  FirmwareFrame& operator=(const FirmwareFrame&) = delete;

  // The effect of one request type; replaces an earlier one.
  void set_handler(uint16_t type, Handler handler);
  // An effect that computes: run on the firmware's thread.
  void set_computing_handler(uint16_t type, Handler handler);
  // The one observer of the answers; replaces an earlier one.
  void set_observer(Observer observer);

  // A knob for the `occurrence`-th request of `type` (from 1, counted since
  // construction), or for every one with 0. The first matching knob acts.
  void add_knob(uint16_t type, uint32_t occurrence, FrameKnob knob);
  void clear_knobs();
  // Posts the answers held by zero delays, oldest first.
  void release_held();
  size_t held() const;

  void set_timing(AnswerTiming timing);
  AnswerTiming timing() const;
  // Answers taken but not yet in the response FIFO (computing, timing,
  // delays, holds).
  size_t in_flight() const;

  // While off, requests wait in the request FIFO as on a chip whose firmware
  // does not run; switching on takes the waiting ones.
  void set_firmware_running(bool running);
  // The request queues read as full and never drain.
  void set_fifo_full(bool full);

  // The latest requests taken (at most the log limit), oldest first.
  std::vector<FrameRequest> requests() const;
  std::vector<FrameRequest> requests_of_type(uint16_t type) const;
  void set_log_limit(size_t limit);
  // Answers posted since construction.
  uint32_t answers() const;
  // Requests refused since construction: unknown types and requests on
  // another queue than their own.
  uint32_t refused() const;

  // The default answer to a request (exposed for handlers and tests).
  static FwResponse default_answer(uint32_t qid, const FwRequest& req);

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    bool held;
    bool by_polls;  // also due once `polls_left` reaches 0 on a poll
    uint32_t polls_left;
    std::chrono::microseconds quiet;  // each look puts `due` off to this long after it (0: not)
    uint32_t qid;
    FwResponse rsp;
  };

  // A request for the firmware's thread: one whose effect computes, or one
  // taken behind it.
  struct Job {
    uint32_t qid;
    FwRequest req;
    Handler handler;
    Observer observer;
    std::optional<FrameKnob> knob;
    bool computes;
    std::chrono::steady_clock::time_point taken;  // where its answer's time starts
  };

  void take(uint32_t qid, const FwRequest& req);
  using TimePoint = std::chrono::steady_clock::time_point;
  // Under the chip's lock: the answer to a request taken at `taken`, its effect run.
  void answer(uint32_t qid, const FwRequest& req, const Handler& handler, const Observer& observer,
              const std::optional<FrameKnob>& knob, TimePoint taken);
  // Under the chip's lock: what happens to an answer made.
  void send(uint32_t qid, const FwRequest& req, FwResponse rsp, const Observer& observer,
            const std::optional<FrameKnob>& knob, TimePoint taken);
  // With mutex_ held, once work for the worker is queued: whether it must be
  // woken for work due at `due`.
  bool work_added(std::chrono::steady_clock::time_point due) { return due < worker_wakes_at_; }
  void schedule(uint32_t qid, const FwResponse& rsp, TimePoint taken);
  void post(uint32_t qid, const FwResponse& rsp);
  void on_poll(uint32_t qid);
  void worker();

  std::shared_ptr<Zel2Chip> chip_;
  std::shared_ptr<logger::LoggerFacade> logger_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint16_t, Handler> handlers_;
  std::set<uint16_t> computing_;
  std::deque<Job> jobs_;
  size_t computing_now_ = 0;  // jobs the worker has taken and not yet answered
  Observer observer_;
  struct KnobEntry {
    uint16_t type;
    uint32_t occurrence;
    FrameKnob knob;
  };
  std::vector<KnobEntry> knobs_;
  std::map<uint16_t, uint32_t> seen_;
  std::deque<FrameRequest> log_;
  size_t log_limit_ = kDefaultLogLimit;
  std::deque<Pending> pending_;
  AnswerTiming timing_;
  uint32_t answers_ = 0;
  uint32_t refused_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  // When the sleeping worker wakes by itself: max() while it waits for work,
  // min() while it is awake (it looks at everything before it sleeps again).
  std::chrono::steady_clock::time_point worker_wakes_at_ = std::chrono::steady_clock::time_point::min();
  // Cleared under the chip's lock; read by the worker without it.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::thread worker_;
};

}  // namespace tvx::wox::emulator
