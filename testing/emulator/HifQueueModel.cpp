/*
 * Plays the firmware side of the host-interface queues by hooking the chip's registers. A host
 * write to a request port adds a word to that queue's FIFO, and once 32 words are there the
 * queue's sink gets them as one record. Answers go the other way: posted words join an outbox,
 * move into the response FIFO while its size register leaves room, and leave it one per port read,
 * which lets held words follow. The chip's lock guards queues and knobs; a sink runs under it and
 * may post, so the same thread must be able to take it again.
 */
#include "HifQueueModel.hpp"

#include <cstring>

#include "ChipMap.hpp"

namespace tvx::wox::emulator {

namespace hif = map::hif;

HifQueueModel::HifQueueModel(EmulatedChip& chip, InterruptModel& interrupts) : chip_(chip), interrupts_(interrupts) {
  // 64 units of 4 words give each FIFO 256 words: 8 requests or 16 responses.
  for (uint32_t qid : {fw::SBP_QUEUE, fw::MCP_QUEUE}) {
    chip_.poke(hif::per_queue(hif::REQ_SIZE, qid), PRESET_QUEUE_UNITS);
    chip_.poke(hif::per_queue(hif::RSP_SIZE, qid), PRESET_QUEUE_UNITS);
  }
  chip_.poke(hif::READY, 1);

  chip_.on_write(hif::req_port(0), hif::req_port(hif::NUM_QUEUES - 1) + hif::PORT_STRIDE - 1,
                 [this](uint64_t addr, uint32_t, uint32_t value) {
                   // Dividing by the stride drops the offset within the window, so every address
                   // of a queue's window feeds the same FIFO, in write order.
                   push_request_word(static_cast<uint32_t>((addr - hif::REQ_PORT) / hif::PORT_STRIDE), value);
                 });
  chip_.on_read(hif::rsp_port(0), hif::rsp_port(hif::NUM_QUEUES - 1) + hif::PORT_STRIDE - 1,
                [this](uint64_t addr, uint32_t value) -> uint32_t {
                  const auto qid = static_cast<uint32_t>((addr - hif::RSP_PORT) / hif::PORT_STRIDE);
                  auto& fifo = queues_[qid].rsp;
                  // The knob hides the words without taking them; they can be read once it is
                  // cleared.
                  if (response_empty_) return 0;
                  // An empty FIFO leaves the read as it was (scripted reads still work).
                  if (fifo.empty()) return value;
                  const uint32_t word = fifo.front();
                  fifo.pop_front();
                  // The word just taken frees a place, which the oldest held word may fill.
                  fill_responses(qid);
                  return word;
                });
  chip_.on_read(hif::per_queue(hif::REQ_OCCUPANCY, 0), hif::per_queue(hif::REQ_OCCUPANCY, hif::NUM_QUEUES - 1),
                [this](uint64_t addr, uint32_t) {
                  return occupancy_read(static_cast<uint32_t>(addr - hif::REQ_OCCUPANCY) / 4, true);
                });
  chip_.on_read(hif::per_queue(hif::RSP_OCCUPANCY, 0), hif::per_queue(hif::RSP_OCCUPANCY, hif::NUM_QUEUES - 1),
                [this](uint64_t addr, uint32_t) {
                  return occupancy_read(static_cast<uint32_t>(addr - hif::RSP_OCCUPANCY) / 4, false);
                });
  chip_.on_read(hif::READY, [this](uint64_t, uint32_t value) { return not_ready_ ? value & ~1u : value; });
}

// Read from the register at each call, so a changed size counts from the next push or fill. A size
// of 0 gives no room: request words are lost and responses stay in the outbox.
uint32_t HifQueueModel::request_capacity(uint32_t qid) const {
  return hif::SIZE_FIELD.get(chip_.peek(hif::per_queue(hif::REQ_SIZE, qid))) * hif::WORDS_PER_UNIT;
}

uint32_t HifQueueModel::response_capacity(uint32_t qid) const {
  return hif::SIZE_FIELD.get(chip_.peek(hif::per_queue(hif::RSP_SIZE, qid))) * hif::WORDS_PER_UNIT;
}

void HifQueueModel::push_request_word(uint32_t qid, uint32_t word) {
  Queue& q = queues_[qid];
  if (request_full_ || q.req.size() >= request_capacity(qid)) {
    ++q.lost;
    return;
  }
  q.req.push_back(word);
  deliver(qid);
}

uint32_t HifQueueModel::occupancy_read(uint32_t qid, bool request) {
  const Queue& q = queues_[qid];
  if (request) {
    if (request_full_) return request_capacity(qid);
    return hif::OCCUPANCY_FIELD.get(static_cast<uint32_t>(q.req.size()));
  }
  // By position (a deque): a hook may add one.
  for (size_t i = 0; i < poll_hooks_.size(); ++i) poll_hooks_[i](qid);
  // Checked and counted after the hooks, so a response that a hook posts shows in this same read.
  if (response_empty_) return 0;
  return hif::OCCUPANCY_FIELD.get(static_cast<uint32_t>(q.rsp.size()));
}

void HifQueueModel::deliver(uint32_t qid) {
  Queue& q = queues_[qid];
  // Fewer than 32 words stay queued until the rest arrive; 70 waiting words make two records and
  // leave 6.
  while (q.sink && q.req.size() >= fw::REQUEST_WORDS) {
    uint32_t words[fw::REQUEST_WORDS];
    for (auto& w : words) {
      w = q.req.front();
      q.req.pop_front();
    }
    FwRequest req;
    std::memcpy(static_cast<void*>(&req), words, sizeof req);
    ++q.taken;
    // A copy: the sink may replace itself.
    const RequestSink sink = q.sink;
    // The record has already left the FIFO, so a sink that calls set_sink, and so enters this
    // method again, starts at the next record.
    sink(qid, req);
  }
}

// Moves what the firmware holds into the FIFO as far as it has room.
void HifQueueModel::fill_responses(uint32_t qid) {
  Queue& q = queues_[qid];
  bool moved = false;
  while (!q.outbox.empty() && q.rsp.size() < response_capacity(qid)) {
    q.rsp.push_back(q.outbox.front());
    q.outbox.pop_front();
    moved = true;
  }
  // One raise for the whole move, however many words went in, and for a partial record too. A port
  // read that lets a held word in raises it again.
  if (moved && qid == fw::MCP_QUEUE) interrupts_.raise(map::intr::HOST_GROUP, map::intr::HIF_RESPONSE_BIT);
}

void HifQueueModel::set_sink(uint32_t qid, RequestSink sink) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  queues_.at(qid).sink = std::move(sink);
  deliver(qid);
}

void HifQueueModel::on_response_poll(PollHook hook) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  poll_hooks_.push_back(std::move(hook));
}

void HifQueueModel::post_response(uint32_t qid, const FwResponse& rsp) {
  uint32_t words[fw::RESPONSE_WORDS];
  std::memcpy(words, &rsp, sizeof words);
  post_response_words(qid, std::vector<uint32_t>(std::begin(words), std::end(words)));
}

void HifQueueModel::post_response_words(uint32_t qid, const std::vector<uint32_t>& words) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  auto& q = queues_.at(qid);
  // Through the outbox even when the FIFO has room, so new words stay behind those already held.
  q.outbox.insert(q.outbox.end(), words.begin(), words.end());
  fill_responses(qid);
}

std::vector<uint32_t> HifQueueModel::request_words(uint32_t qid) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const auto& fifo = queues_.at(qid).req;
  return {fifo.begin(), fifo.end()};
}

std::vector<uint32_t> HifQueueModel::response_words(uint32_t qid) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  const auto& fifo = queues_.at(qid).rsp;
  return {fifo.begin(), fifo.end()};
}

uint32_t HifQueueModel::records_taken(uint32_t qid) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return queues_.at(qid).taken;
}

uint32_t HifQueueModel::lost_words(uint32_t qid) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return queues_.at(qid).lost;
}

size_t HifQueueModel::held_response_words(uint32_t qid) const {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  return queues_.at(qid).outbox.size();
}

void HifQueueModel::set_request_full(bool full) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  request_full_ = full;
}

void HifQueueModel::set_response_empty(bool empty) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  response_empty_ = empty;
}

void HifQueueModel::set_not_ready(bool not_ready) {
  std::lock_guard<ChipMutex> lock(chip_.mutex());
  not_ready_ = not_ready;
}

}  // namespace tvx::wox::emulator
