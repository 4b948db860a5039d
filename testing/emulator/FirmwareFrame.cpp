#include "FirmwareFrame.hpp"

#include <fmt/format.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstring>

namespace tvx::wox::emulator {

FirmwareFrame::FirmwareFrame(std::shared_ptr<Zel2Chip> chip, AnswerTiming timing)
    : chip_(std::move(chip)), logger_(logger::LoggerFactory::make("FirmwareFrame")), timing_(timing) {
  // The SBP hands out its thermal thresholds record.
  handlers_[fw::SBP_GET_THERM_THRES] = [](Zel2Chip& c, uint32_t, const FwRequest& req, FwResponse& rsp) {
    c.thermal().answer_thresholds(rsp, req.get<uint64_t>(fw::req::ARG0));
    return true;
  };
  chip_->hif().on_response_poll([this, alive = alive_](uint32_t qid) {
    if (alive->load()) on_poll(qid);
  });
  worker_ = std::thread([this] { worker(); });
  set_firmware_running(true);
}

FirmwareFrame::~FirmwareFrame() {
  set_firmware_running(false);
  {
    std::lock_guard<ChipMutex> chip_lock(chip_->mutex());
    alive_->store(false);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

FwResponse FirmwareFrame::default_answer(uint32_t qid, const FwRequest& req) {
  FwResponse rsp;
  rsp.cmd_id = req.cmd_id;
  rsp.type = req.type;
  rsp.qid = static_cast<uint8_t>(qid);
  if (const auto* route = fw::route_of(req.type)) {
    if (route->header_status) rsp.status = fw::HEADER_POSITIVE;
    if (route->status_offset >= 0) rsp.put<uint32_t>(static_cast<size_t>(route->status_offset), route->positive);
  }
  return rsp;
}

void FirmwareFrame::set_computing_handler(uint16_t type, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[type] = std::move(handler);
  computing_.insert(type);
}

void FirmwareFrame::set_handler(uint16_t type, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  computing_.erase(type);
  handlers_[type] = std::move(handler);
}

void FirmwareFrame::set_observer(Observer observer) {
  std::lock_guard<std::mutex> lock(mutex_);
  observer_ = std::move(observer);
}

void FirmwareFrame::add_knob(uint16_t type, uint32_t occurrence, FrameKnob knob) {
  std::lock_guard<std::mutex> lock(mutex_);
  knobs_.push_back({type, occurrence, knob});
}

void FirmwareFrame::clear_knobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  knobs_.clear();
}

void FirmwareFrame::set_timing(AnswerTiming timing) {
  std::lock_guard<std::mutex> lock(mutex_);
  timing_ = timing;
}

AnswerTiming FirmwareFrame::timing() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timing_;
}

size_t FirmwareFrame::in_flight() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size() + jobs_.size() + computing_now_;
}

void FirmwareFrame::set_firmware_running(bool running) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ == running) return;
    running_ = running;
  }
  for (uint32_t qid : kServedQueues) {
    if (running) {
      chip_->hif().set_sink(qid, [this](uint32_t q, const FwRequest& req) { take(q, req); });
    } else {
      chip_->hif().set_sink(qid, nullptr);
    }
  }
}

void FirmwareFrame::set_fifo_full(bool full) { chip_->hif().set_request_full(full); }

std::vector<FrameRequest> FirmwareFrame::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {log_.begin(), log_.end()};
}

std::vector<FrameRequest> FirmwareFrame::requests_of_type(uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FrameRequest> out;
  for (const auto& entry : log_) {
    if (entry.req.type == type) out.push_back(entry);
  }
  return out;
}

void FirmwareFrame::set_log_limit(size_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_limit_ = limit;
  while (log_.size() > log_limit_) log_.pop_front();
}

uint32_t FirmwareFrame::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

uint32_t FirmwareFrame::refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}

size_t FirmwareFrame::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& p : pending_) n += p.held;
  return n;
}

// Under the chip's lock, on the thread whose write completed the request.
void FirmwareFrame::take(uint32_t qid, const FwRequest& req) {
  Handler handler;
  Observer observer;
  std::optional<FrameKnob> knob;
  const auto* route = fw::route_of(req.type);
  const bool served = route != nullptr && route->queue == qid;
  bool computes = false;
  bool queued = false;
  bool wake = false;
  const auto taken = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({qid, req});
    while (log_.size() > log_limit_) log_.pop_front();
    if (!served) {
      ++refused_;
    } else {
      const uint32_t occurrence = ++seen_[req.type];
      for (const auto& entry : knobs_) {
        if (entry.type == req.type && (entry.occurrence == 0 || entry.occurrence == occurrence)) {
          knob = entry.knob;
          break;
        }
      }
      const auto it = handlers_.find(req.type);
      if (it != handlers_.end()) handler = it->second;
      computes = handler && computing_.count(req.type) != 0 && (timing_.polls != 0 || timing_.time.count() != 0);
      // The firmware takes requests in order: one behind a computation waits for it.
      queued = computes || !jobs_.empty() || computing_now_ > 0;
      if (queued) {
        jobs_.push_back({qid, req, std::move(handler), observer_, knob, computes, taken});
        wake = work_added(taken);
      } else {
        observer = observer_;
      }
    }
  }
  if (wake) changed_.notify_one();
  if (route == nullptr) {
    logger_->debug("firmware: unknown request type", req.type, "cmd_id:", fmt::format("0x{:x}", req.cmd_id),
                   "on queue", qid, "is not answered");
    return;
  }
  if (route->queue != qid) {
    logger_->debug("firmware:", route->name, "on queue", qid, "instead of", route->queue, "is not answered");
    return;
  }
  if (!queued) answer(qid, req, handler, observer, knob, taken);
}

void FirmwareFrame::answer(uint32_t qid, const FwRequest& req, const Handler& handler, const Observer& observer,
                           const std::optional<FrameKnob>& knob, TimePoint taken) {
  FwResponse rsp = default_answer(qid, req);
  if (handler && !handler(*chip_, qid, req, rsp)) return;
  send(qid, req, rsp, observer, knob, taken);
}

void FirmwareFrame::send(uint32_t qid, const FwRequest& req, FwResponse rsp, const Observer& observer,
                         const std::optional<FrameKnob>& knob, TimePoint taken) {
  const auto* route = fw::route_of(req.type);
  if (observer) observer(qid, req, rsp);

  if (!knob) {
    schedule(qid, rsp, taken);
    return;
  }
  using Action = FrameKnob::Action;
  switch (knob->action) {
    case Action::drop:
      logger_->debug("dropping the answer to", fmt::format("0x{:x}", req.cmd_id));
      return;
    case Action::delay: {
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool hold = knob->delay.count() == 0;
        const auto due = std::chrono::steady_clock::now() + knob->delay;
        pending_.push_back({due, hold, false, 0, std::chrono::microseconds{0}, qid, rsp});
        wake = !hold && work_added(due);
      }
      if (wake) changed_.notify_one();
      return;
    }
    case Action::negative_status:
      if (route->status_offset >= 0) {
        rsp.put<uint32_t>(static_cast<size_t>(route->status_offset), knob->value);
      } else {
        rsp.status = static_cast<uint8_t>(knob->value);
      }
      schedule(qid, rsp, taken);
      return;
    case Action::stray_id:
      rsp.cmd_id = knob->value;
      schedule(qid, rsp, taken);
      return;
    case Action::duplicate_id:
      schedule(qid, rsp, taken);
      schedule(qid, rsp, taken);
      return;
  }
}

// The answer goes out as the timing says: its time counted from when its
// request was taken, not from when it was made; one already due goes now.
void FirmwareFrame::schedule(uint32_t qid, const FwResponse& rsp, TimePoint taken) {
  bool later = false;
  bool wake = false;
  std::vector<Pending> before;  // earlier answers of the queue already due: they go first
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool timed = timing_.time.count() != 0;
    const auto due = timed ? taken + timing_.time : TimePoint::max();
    later = timing_.polls != 0 || (timed && due > std::chrono::steady_clock::now());
    if (later) {
      const auto quiet = timing_.polls_bind && timed ? timing_.time : std::chrono::microseconds{0};
      pending_.push_back({due, false, timing_.polls != 0, timing_.polls, quiet, qid, rsp});
      // An answer that only polls bring in needs no worker.
      wake = timed && work_added(due);
    } else if (timed) {
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->qid == qid && !it->held && it->due <= due) {
          before.push_back(*it);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  if (wake) changed_.notify_one();
  for (const auto& p : before) post(p.qid, p.rsp);
  if (!later) post(qid, rsp);
}

// Under the chip's lock: a host read the response occupancy of `qid`.
void FirmwareFrame::on_poll(uint32_t qid) {
  std::vector<Pending> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->qid != qid || it->held) {
        ++it;
        continue;
      }
      // Past its time: in the FIFO as the host looks, not at the thread's wake-up.
      if (it->due <= now) {
        due.push_back(*it);
        it = pending_.erase(it);
        continue;
      }
      if (!it->by_polls) {
        ++it;
        continue;
      }
      if (it->polls_left > 0) {
        --it->polls_left;
        if (it->quiet.count() != 0) it->due = std::chrono::steady_clock::now() + it->quiet;
        ++it;
        continue;
      }
      due.push_back(*it);
      it = pending_.erase(it);
    }
  }
  for (const auto& p : due) post(p.qid, p.rsp);
}

void FirmwareFrame::post(uint32_t qid, const FwResponse& rsp) {
  if (logger_->get_log_level() <= spdlog::level::debug) {
    logger_->debug("answer on queue", qid, "cmd_id:", fmt::format("0x{:x}", rsp.cmd_id), "type:", rsp.type,
                   "status byte:", static_cast<uint32_t>(rsp.status));
  }
  chip_->hif().post_response(qid, rsp);
  std::lock_guard<std::mutex> lock(mutex_);
  ++answers_;
}

void FirmwareFrame::release_held() {
  std::vector<Pending> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->held) {
        ready.push_back(*it);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& p : ready) post(p.qid, p.rsp);
}

// Computes what computes, in the order taken, and posts timed answers when
// they fall due; held ones wait for release_held.
void FirmwareFrame::worker() {
  using Clock = std::chrono::steady_clock;
  // An answer is due at its own time: without this the kernel may wake the
  // thread up to 50 us late, longer than the answer's time itself.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (!jobs_.empty()) {
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      ++computing_now_;
      lock.unlock();
      if (job.computes && alive_->load()) {
        // The effect takes the chip's lock for what it touches; what becomes
        // of the answer is decided under it, as on the host's paths.
        FwResponse rsp = default_answer(job.qid, job.req);
        if (job.handler(*chip_, job.qid, job.req, rsp)) {
          std::lock_guard<ChipMutex> chip_lock(chip_->mutex());
          if (alive_->load()) send(job.qid, job.req, rsp, job.observer, job.knob, job.taken);
        }
      } else if (alive_->load()) {
        std::lock_guard<ChipMutex> chip_lock(chip_->mutex());
        if (alive_->load()) answer(job.qid, job.req, job.handler, job.observer, job.knob, job.taken);
      }
      lock.lock();
      --computing_now_;
      continue;
    }
    std::optional<Clock::time_point> next;
    for (const auto& p : pending_) {
      if (!p.held && p.due != Clock::time_point::max() && (!next || p.due < *next)) next = p.due;
    }
    const auto now = Clock::now();
    if (next && now >= *next) {
      lock.unlock();
      {
        // The chip's lock first, as on every other path that posts, and held
        // from taking the due answers to posting them: a host's look (which
        // posts what is due too) cannot slip a later answer in between.
        std::lock_guard<ChipMutex> chip_lock(chip_->mutex());
        std::vector<Pending> due;
        {
          std::lock_guard<std::mutex> relock(mutex_);
          const auto at = Clock::now();
          for (auto it = pending_.begin(); it != pending_.end();) {
            if (!it->held && it->due <= at) {
              due.push_back(*it);
              it = pending_.erase(it);
            } else {
              ++it;
            }
          }
        }
        if (alive_->load()) {
          for (const auto& p : due) post(p.qid, p.rsp);
        }
      }
      lock.lock();
      continue;
    }
    // Nothing to do: sleep until the host's next request (its doorbell
    // notifies) or the next answer falls due. A thread that spun here would
    // take a core from a busy host's threads, the host's own included.
    worker_wakes_at_ = next.value_or(Clock::time_point::max());
    if (next) {
      changed_.wait_until(lock, *next);
    } else {
      changed_.wait(lock);
    }
    worker_wakes_at_ = Clock::time_point::min();
  }
}

}  // namespace tvx::wox::emulator
