#include "FirmwareFrame.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tvx::wox::emulator {

namespace {

using zeldevice::hif_req_t;
using zeldevice::hif_rsp_t;

void put_status_word(hif_rsp_t& rsp, size_t offset, uint32_t word) {
  std::memcpy(reinterpret_cast<uint8_t*>(&rsp) + offset, &word, sizeof word);
}

}  // namespace

FirmwareFrame::FirmwareFrame(std::shared_ptr<Zel2Chip> chip)
    : chip_(std::move(chip)), logger_(logger::LoggerFactory::make("FirmwareFrame")) {
  // The SBP hands out its thermal thresholds record.
  handlers_[zeldevice::SBP_GET_THERM_THRES] = [](Zel2Chip& c, uint32_t, const hif_req_t&, hif_rsp_t& rsp) {
    c.thermal().answer_thresholds(rsp);
    return true;
  };
  worker_ = std::thread([this] { worker(); });
  set_firmware_running(true);
}

FirmwareFrame::~FirmwareFrame() {
  set_firmware_running(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  worker_.join();
}

hif_rsp_t FirmwareFrame::default_answer(uint32_t qid, const hif_req_t& req) {
  hif_rsp_t rsp;
  rsp.cmd_id = req.cmd_id;
  rsp.type = req.type;
  rsp.qid = static_cast<uint8_t>(qid);
  if (const auto* kind = zeldevice::hif_req_kind_of(req.type)) {
    if (kind->header_status) rsp.status = zeldevice::HIF_RSP_HEADER_POSITIVE;
    if (kind->status_offset >= 0) put_status_word(rsp, static_cast<size_t>(kind->status_offset), kind->positive);
  }
  return rsp;
}

void FirmwareFrame::set_handler(uint16_t type, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handlers_[type] = std::move(handler);
}

void FirmwareFrame::add_knob(uint16_t type, uint32_t occurrence, FrameKnob knob) {
  std::lock_guard<std::mutex> lock(mutex_);
  knobs_.push_back({type, occurrence, knob});
}

void FirmwareFrame::clear_knobs() {
  std::lock_guard<std::mutex> lock(mutex_);
  knobs_.clear();
}

void FirmwareFrame::set_firmware_running(bool running) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ == running) return;
    running_ = running;
  }
  for (uint32_t qid : kServedQueues) {
    if (running) {
      chip_->hif().set_sink(qid, [this](uint32_t q, const hif_req_t& req) { take(q, req); });
    } else {
      chip_->hif().set_sink(qid, nullptr);
    }
  }
}

void FirmwareFrame::set_fifo_full(bool full) { chip_->hif().set_request_full(full); }

std::vector<FrameRequest> FirmwareFrame::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<FrameRequest> FirmwareFrame::requests_of_type(uint16_t type) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FrameRequest> out;
  for (const auto& entry : log_) {
    if (entry.req.type == type) out.push_back(entry);
  }
  return out;
}

uint32_t FirmwareFrame::answers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answers_;
}

size_t FirmwareFrame::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const auto& p : pending_) n += p.held;
  return n;
}

// Under the chip's lock, on the thread whose write completed the request.
void FirmwareFrame::take(uint32_t qid, const hif_req_t& req) {
  Handler handler;
  std::optional<FrameKnob> knob;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back({qid, req});
    const uint32_t occurrence = ++seen_[req.type];
    if (auto it = handlers_.find(req.type); it != handlers_.end()) handler = it->second;
    for (const auto& entry : knobs_) {
      if (entry.type == req.type && (entry.occurrence == 0 || entry.occurrence == occurrence)) {
        knob = entry.knob;
        break;
      }
    }
  }

  hif_rsp_t rsp = default_answer(qid, req);
  if (handler && !handler(*chip_, qid, req, rsp)) return;

  if (!knob) {
    post(qid, rsp);
    return;
  }
  using Action = FrameKnob::Action;
  switch (knob->action) {
    case Action::drop:
      logger_->debug("dropping the answer to", fmt::format("0x{:x}", req.cmd_id));
      return;
    case Action::delay: {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back({std::chrono::steady_clock::now() + knob->delay, knob->delay.count() == 0, qid, rsp});
      changed_.notify_all();
      return;
    }
    case Action::negative_status: {
      const auto* kind = zeldevice::hif_req_kind_of(req.type);
      if (kind != nullptr && kind->status_offset >= 0) {
        put_status_word(rsp, static_cast<size_t>(kind->status_offset), knob->value);
      } else {
        rsp.status = static_cast<uint8_t>(knob->value);
      }
      post(qid, rsp);
      return;
    }
    case Action::stray_id:
      rsp.cmd_id = knob->value;
      post(qid, rsp);
      return;
    case Action::duplicate_id:
      post(qid, rsp);
      post(qid, rsp);
      return;
  }
}

void FirmwareFrame::post(uint32_t qid, const hif_rsp_t& rsp) {
  logger_->debug("answer on queue", qid, "cmd_id:", fmt::format("0x{:x}", rsp.cmd_id), "type:", rsp.type,
                 "status byte:", static_cast<uint32_t>(rsp.status));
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

// Posts delayed answers when they fall due; held ones wait for release_held.
void FirmwareFrame::worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    std::optional<std::chrono::steady_clock::time_point> next;
    for (const auto& p : pending_) {
      if (!p.held && (!next || p.due < *next)) next = p.due;
    }
    if (!next) {
      changed_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() < *next) {
      changed_.wait_until(lock, *next);
      continue;
    }
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (!it->held && it->due <= std::chrono::steady_clock::now()) {
        const Pending due = *it;
        pending_.erase(it);
        lock.unlock();
        post(due.qid, due.rsp);
        lock.lock();
        break;
      }
    }
  }
}

}  // namespace tvx::wox::emulator
