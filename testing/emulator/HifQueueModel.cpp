#include "HifQueueModel.hpp"

#include <cstring>

#include "sysapi/HifRegisters.hpp"
#include "sysapi/IntrRegisters.hpp"

namespace tvx::wox::emulator {

namespace hif = zeldevice::sysapi::hif;
namespace intr = zeldevice::sysapi::intr;
using zeldevice::HIF_REQ_WORDS;
using zeldevice::HIF_RSP_WORDS;

HifQueueModel::HifQueueModel(EmulatedChip& chip, InterruptModel& interrupts) : chip_(chip), interrupts_(interrupts) {
  for (uint32_t qid : {zeldevice::SBP_QID, zeldevice::MCP0_INF_QID}) {
    chip_.poke(hif::REQ.size.at(qid), PRESET_QUEUE_UNITS);
    chip_.poke(hif::RSP.size.at(qid), PRESET_QUEUE_UNITS);
  }
  chip_.poke(hif::READY_STATUS, 1);

  chip_.on_write(hif::req_port(0), hif::req_port(hif::MAX_QID) + hif::PORT_STRIDE - 1,
                 [this](uint64_t addr, uint32_t, uint32_t value) {
                   const auto qid = static_cast<uint32_t>(addr - hif::REQ_PORT) / hif::PORT_STRIDE;
                   queues_[qid].req.push_back(value);
                   deliver(qid);
                 });
  chip_.on_read(hif::rsp_port(0), hif::rsp_port(hif::MAX_QID) + hif::PORT_STRIDE - 1,
                [this](uint64_t addr, uint32_t value) -> uint32_t {
                  auto& fifo = queues_[static_cast<uint32_t>(addr - hif::RSP_PORT) / hif::PORT_STRIDE].rsp;
                  if (response_empty_) return 0;
                  // An empty FIFO leaves the read as it was (scripted reads still work).
                  if (fifo.empty()) return value;
                  const uint32_t word = fifo.front();
                  fifo.pop_front();
                  return word;
                });
  chip_.on_read(hif::REQ.occupancy.at(0), hif::REQ.occupancy.at(hif::MAX_QID), [this](uint64_t addr, uint32_t) {
    return occupancy_read(static_cast<uint32_t>(addr - hif::REQ.occupancy.base) / 4, true);
  });
  chip_.on_read(hif::RSP.occupancy.at(0), hif::RSP.occupancy.at(hif::MAX_QID), [this](uint64_t addr, uint32_t) {
    return occupancy_read(static_cast<uint32_t>(addr - hif::RSP.occupancy.base) / 4, false);
  });
  chip_.on_read(hif::READY_STATUS, [this](uint64_t, uint32_t value) { return not_ready_ ? value & ~1u : value; });
}

uint32_t HifQueueModel::occupancy_read(uint32_t qid, bool request) const {
  const Queue& q = queues_[qid];
  if (request) {
    if (request_full_) return hif::REQ.size.field.get(chip_.peek(hif::REQ.size.at(qid))) * hif::WORDS_PER_UNIT;
    return hif::REQ.occupancy.field.get(static_cast<uint32_t>(q.req.size()));
  }
  if (response_empty_) return 0;
  return hif::RSP.occupancy.field.get(static_cast<uint32_t>(q.rsp.size()));
}

void HifQueueModel::deliver(uint32_t qid) {
  Queue& q = queues_[qid];
  while (q.sink && q.req.size() >= HIF_REQ_WORDS) {
    uint32_t words[HIF_REQ_WORDS];
    for (auto& w : words) {
      w = q.req.front();
      q.req.pop_front();
    }
    zeldevice::hif_req_t req;
    std::memcpy(static_cast<void*>(&req), words, sizeof req);
    ++q.taken;
    // A copy: the sink may replace itself.
    const RequestSink sink = q.sink;
    sink(qid, req);
  }
}

void HifQueueModel::set_sink(uint32_t qid, RequestSink sink) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  queues_.at(qid).sink = std::move(sink);
  deliver(qid);
}

void HifQueueModel::post_response(uint32_t qid, const zeldevice::hif_rsp_t& rsp) {
  uint32_t words[HIF_RSP_WORDS];
  std::memcpy(words, &rsp, sizeof words);
  post_response_words(qid, std::vector<uint32_t>(std::begin(words), std::end(words)));
}

void HifQueueModel::post_response_words(uint32_t qid, const std::vector<uint32_t>& words) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  auto& fifo = queues_.at(qid).rsp;
  fifo.insert(fifo.end(), words.begin(), words.end());
  if (qid == zeldevice::MCP0_INF_QID) interrupts_.raise(intr::HOST_GROUP, intr::HOST_HIF_RESPONSE_BIT);
}

std::vector<uint32_t> HifQueueModel::request_words(uint32_t qid) const {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  const auto& fifo = queues_.at(qid).req;
  return {fifo.begin(), fifo.end()};
}

std::vector<uint32_t> HifQueueModel::response_words(uint32_t qid) const {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  const auto& fifo = queues_.at(qid).rsp;
  return {fifo.begin(), fifo.end()};
}

uint32_t HifQueueModel::records_taken(uint32_t qid) const {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  return queues_.at(qid).taken;
}

void HifQueueModel::set_request_full(bool full) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  request_full_ = full;
}

void HifQueueModel::set_response_empty(bool empty) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  response_empty_ = empty;
}

void HifQueueModel::set_not_ready(bool not_ready) {
  std::lock_guard<std::recursive_mutex> lock(chip_.mutex());
  not_ready_ = not_ready;
}

}  // namespace tvx::wox::emulator
