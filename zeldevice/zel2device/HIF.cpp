/*
 * Programs the host-interface queues through the system interface and hands out channels over
 * them. For a master or plain channel, HIF first runs setup_queue and then keeps a shared record
 * under the queue id, which reset drops. Master channel methods act on the queue's registers and
 * ports. A simulator channel instead copies bytes through two rings that are looked up by queue
 * id, so make_sim_channel has to point those rings into the simulator's shared memory before
 * push_req or pop_rsp can move data.
 */
#include "HIF.hpp"

#include <algorithm>
#include <iostream>

#include "SimRing.hpp"
#include "io/Zel2DeviceSIM.hpp"
#include "logger/Logger.hpp"
#include "sysapi/Car.hpp"
#include "sysapi/Hif.hpp"

namespace tvx::wox::zeldevice::zel2device::hif {

namespace {

constexpr uint32_t RESET_BIT = 61;
constexpr uint32_t WATERMARK = 4;
// Equals 24 * 64, so the response words of queue q sit where a request queue q + 64 would have
// them. With strides of 24 and word gaps of 32, no two index words of the 64 queues share an
// address.
constexpr uint64_t SIM_RESPONSE_WORDS = 1536;
constexpr uint64_t SIM_REQUEST_DATA = 0xC00;
// Request data of 64 queues at 128 bytes each ends exactly here: 0xC00 + 0x2000 = 0x2C00.
constexpr uint64_t SIM_RESPONSE_DATA = 0x2C00;

// Addresses the chip cannot take as a queue base stay out of range when narrowed.
uint32_t narrow(uint64_t value) { return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX)); }

using MaskGet = int32_t (*)(zelio_handle, uint32_t*, uint32_t*);
using MaskSet = int32_t (*)(zelio_handle, uint32_t, uint32_t);

// Sets one queue's bit by reading the 64-bit mask as two halves, changing it and writing it back,
// so the bits of other queues are kept. For qid 35 the high half gains 8 and the low half is
// unchanged.
int32_t enable_bit(zelio_handle dev, MaskGet get, MaskSet set, uint32_t qid) {
  uint32_t high = 0, low = 0;
  get(dev, &high, &low);
  uint64_t mask = (uint64_t{high} << 32) | low;
  // The & 63 keeps the shift within the width of the mask; a qid of 64 would therefore act on bit
  // 0.
  mask |= uint64_t{1} << (qid & 63);
  return set(dev, static_cast<uint32_t>(mask >> 32), static_cast<uint32_t>(mask));
}

QueuePort port(const std::shared_ptr<IZelIO>& io, int32_t qid, uint64_t addr, int32_t size) {
  return QueuePort{qid, addr, size, io};
}

}  // namespace

// Both ports copy io_in before it is moved. Members are initialised in declaration order, so io
// must stay declared after req and rsp, or the ports would receive an empty pointer. The same
// holds for the other two channel types.
Zel2HIFChannel::Zel2HIFChannel(std::shared_ptr<IZelIO> io_in, int32_t qid)
    : req(port(io_in, qid, NO_REQ_ADDR, NO_SIZE)), rsp(port(io_in, qid, NO_RSP_ADDR, NO_SIZE)), io(std::move(io_in)) {}

Zel2HIFMasterChannel::Zel2HIFMasterChannel(std::shared_ptr<IZelIO> io_in, uint64_t req_addr, uint64_t rsp_addr,
                                           int32_t size, int32_t qid)
    : req(port(io_in, qid, req_addr, size)), rsp(port(io_in, qid, rsp_addr, size)), io(std::move(io_in)) {}

// The handle passed down is the address of the channel's own io member. These methods return the
// interface's status unchanged, whereas setup_queue discards it. qid() reads the request port,
// which also serves the response registers because the constructor gives both ports one id.
int32_t Zel2HIFMasterChannel::set_req_tail(uint32_t value) { return hif_set_req_ext_queue_tail(&io, qid(), value); }
int32_t Zel2HIFMasterChannel::set_req_head(uint32_t value) { return hif_set_req_ext_queue_head(&io, qid(), value); }
int32_t Zel2HIFMasterChannel::set_rsp_head(uint32_t value) { return hif_set_rsp_ext_queue_head(&io, qid(), value); }
int32_t Zel2HIFMasterChannel::set_rsp_tail(uint32_t value) { return hif_set_rsp_ext_queue_tail(&io, qid(), value); }

int32_t Zel2HIFMasterChannel::enable_req() {
  return enable_bit(&io, hif_get_req_queue_enable_mask, hif_set_req_queue_enable_mask, qid());
}

int32_t Zel2HIFMasterChannel::enable_rsp() {
  return enable_bit(&io, hif_get_rsp_queue_enable_mask, hif_set_rsp_queue_enable_mask, qid());
}

int32_t Zel2HIFMasterChannel::set_req_base() { return hif_set_req_queue_base(&io, qid(), narrow(req.addr)); }
int32_t Zel2HIFMasterChannel::set_rsp_base() { return hif_set_rsp_queue_base(&io, qid(), narrow(rsp.addr)); }
// The register counts 16-byte units while the port holds bytes: 4096 bytes are written as 256.
int32_t Zel2HIFMasterChannel::set_req_size() {
  return hif_set_req_queue_size(&io, qid(), static_cast<uint32_t>(req.size) / 16);
}
int32_t Zel2HIFMasterChannel::set_rsp_size() {
  return hif_set_rsp_queue_size(&io, qid(), static_cast<uint32_t>(rsp.size) / 16);
}

int32_t Zel2HIFMasterChannel::push_req(uint32_t chunk, uint32_t total, const uint32_t* data) {
  return hif_push_req_data(&io, qid(), chunk, total, data);
}
int32_t Zel2HIFMasterChannel::pop_req(uint32_t chunk, uint32_t total, uint32_t* data) {
  return hif_pop_req_data(&io, qid(), chunk, total, data);
}
int32_t Zel2HIFMasterChannel::push_rsp(uint32_t chunk, uint32_t total, const uint32_t* data) {
  return hif_push_rsp_data(&io, qid(), chunk, total, data);
}
int32_t Zel2HIFMasterChannel::pop_rsp(uint32_t chunk, uint32_t total, uint32_t* data) {
  return hif_pop_rsp_data(&io, qid(), chunk, total, data);
}

Zel2HIFSIMChannel::Zel2HIFSIMChannel(std::shared_ptr<IZelIO> io_in, int32_t qid)
    : req(port(io_in, qid, NO_REQ_ADDR, NO_SIZE)), rsp(port(io_in, qid, NO_RSP_ADDR, NO_SIZE)), io(std::move(io_in)) {}

// Only the request port gets an address and size; the response port keeps the no-memory values.
// Neither affects push_req or pop_rsp, which use the queue id alone.
Zel2HIFSIMChannel::Zel2HIFSIMChannel(std::shared_ptr<IZelIO> io_in, int32_t qid, uint64_t req_addr, int32_t req_size)
    : Zel2HIFSIMChannel(std::move(io_in), qid) {
  req.addr = req_addr;
  req.size = req_size;
}

size_t Zel2HIFSIMChannel::push_req(size_t length, const uint8_t* data) {
  // A negative or too large id has no ring in the table, so nothing is moved and the count is 0.
  if (req.qid < 0 || static_cast<uint32_t>(req.qid) >= NUM_SIM_QUEUES) return 0;
  return ring_write(request_ring(static_cast<uint32_t>(req.qid)), data, length);
}

size_t Zel2HIFSIMChannel::pop_rsp(size_t length, uint8_t* data) {
  if (rsp.qid < 0 || static_cast<uint32_t>(rsp.qid) >= NUM_SIM_QUEUES) return 0;
  return ring_read(data, response_ring(static_cast<uint32_t>(rsp.qid)), length);
}

HIF::HIF(std::shared_ptr<IZelIO> io) : io_(std::move(io)) {}

std::optional<std::shared_ptr<Zel2HIFMasterChannel>> HIF::create_master_channel(uint64_t req_addr, uint64_t rsp_addr,
                                                                                uint32_t size, uint32_t qid) {
  setup_queue(io_, req_addr, rsp_addr, size, qid, true);
  auto channel = std::make_shared<Zel2HIFMasterChannel>(io_, req_addr, rsp_addr, static_cast<int32_t>(size),
                                                        static_cast<int32_t>(qid));
  // Replaces an earlier record for this qid; a caller still holding the old channel keeps it
  // alive.
  master_channels_[qid] = channel;
  return channel;
}

std::optional<std::shared_ptr<Zel2HIFSIMChannel>> HIF::create_sim_channel(uint32_t) { return std::nullopt; }

std::optional<std::shared_ptr<Zel2HIFChannel>> HIF::create_channel(uint32_t qid) {
  // All-ones addresses narrow to 0xFFFFFFFF and the size becomes 0x0FFFFFFF units. The interface
  // refuses these as out of range, which is how the programmed base and size survive this call.
  setup_queue(io_, ~0ull, ~0ull, ~0u, qid, false);
  auto channel = std::make_shared<Zel2HIFChannel>(io_, static_cast<int32_t>(qid));
  channels_[qid] = channel;
  return channel;
}

bool HIF::fill_header(HifHeader& record, uint32_t value) {
  // Incremented before use, so the first record carries 1. The counter has 32 bits and wraps to 0
  // although the field has 64, and reset() does not restart it.
  ++sequence_;
  record.sequence = sequence_;
  record.value = value;
  record.ten = 10;
  record.forty_nine = 49;
  record.one = 1;
  return true;
}

int32_t HIF::reset() {
  car_assert_reset(&io_, RESET_BIT);
  channels_.clear();
  master_channels_.clear();
  car_deassert_reset(&io_, RESET_BIT);
  return 0;
}

bool HIF::wait_ready() {
  uint32_t status = 0;
  // The result is read from status alone; it starts at zero, so a call that writes nothing counts
  // as not ready.
  hif_wait_ready(&io_, &status, READY_POLLS);
  return status != 0;
}

void setup_queue(const std::shared_ptr<IZelIO>& io_in, uint64_t req_addr, uint64_t rsp_addr, uint32_t size,
                 uint32_t qid, bool external) {
  // The handle is the address of a shared_ptr, so this copy must live until the last call below.
  std::shared_ptr<IZelIO> io = io_in;
  zelio_handle dev = &io;
  hif_set_req_queue_size(dev, qid, size / 16);
  hif_set_req_queue_base(dev, qid, narrow(req_addr));
  hif_set_req_queue_watermark(dev, qid, WATERMARK);
  enable_bit(dev, hif_get_req_queue_enable_mask, hif_set_req_queue_enable_mask, qid);
  // The external registers take the full 64-bit address and the size in bytes, unlike the narrowed
  // base and 16-byte units above. The external size is set once here for both directions, so the
  // response half below relies on it. Each enable bit is set after the registers of its own queue.
  if (external) {
    hif_set_req_ext_queue_addr(dev, qid, req_addr);
    hif_set_req_ext_queue_tail(dev, qid, 0);
    hif_set_req_ext_queue_head(dev, qid, 0);
    hif_set_ext_queue_size(dev, qid, size);
    enable_bit(dev, hif_get_req_ext_queue_enable_mask, hif_set_req_ext_queue_enable_mask, qid);
  }
  hif_set_rsp_queue_size(dev, qid, size / 16);
  hif_set_rsp_queue_base(dev, qid, narrow(rsp_addr));
  hif_set_rsp_queue_watermark(dev, qid, WATERMARK);
  enable_bit(dev, hif_get_rsp_queue_enable_mask, hif_set_rsp_queue_enable_mask, qid);
  if (external) {
    hif_set_rsp_ext_queue_addr(dev, qid, rsp_addr);
    hif_set_rsp_ext_queue_head(dev, qid, 0);
    hif_set_rsp_ext_queue_tail(dev, qid, 0);
    enable_bit(dev, hif_get_rsp_ext_queue_enable_mask, hif_set_rsp_ext_queue_enable_mask, qid);
  }
}

SimRingOffsets sim_request_offsets(uint32_t qid) {
  const uint64_t q = qid;
  return {24 * q, 24 * q + 32, 24 * q + 64, SIM_REQUEST_DATA + SIM_RING_CAPACITY * q};
}

SimRingOffsets sim_response_offsets(uint32_t qid) {
  const uint64_t q = qid;
  return {SIM_RESPONSE_WORDS + 24 * q, SIM_RESPONSE_WORDS + 24 * q + 32, SIM_RESPONSE_WORDS + 24 * q + 64,
          SIM_RESPONSE_DATA + SIM_RING_CAPACITY * q};
}

bool sim_queue_usable(uint32_t qid) {
  if (qid >= NUM_SIM_QUEUES) return false;
  // Every ring's data lies in one block after the request words; an index
  // word in it would be overwritten by (and overwrite) queue data.
  constexpr uint64_t data_start = SIM_REQUEST_DATA;
  constexpr uint64_t data_end = SIM_RESPONSE_DATA + SIM_RING_CAPACITY * NUM_SIM_QUEUES;
  for (const auto& o : {sim_request_offsets(qid), sim_response_offsets(qid)}) {
    for (uint64_t word : {o.rd, o.wr, o.count}) {
      // Overlap test for a 4-byte word against the data block from 0xC00 (3072) up to 0x4C00. The
      // response count word of queue 61 is at 1536 + 1464 + 64 = 3064 and ends at 3068, so it
      // fits; that of queue 62 is at 3088, so queues 62 and 63 are refused.
      if (word + 4 > data_start && word < data_end) return false;
    }
  }
  return true;
}

std::optional<std::shared_ptr<Zel2HIFSIMChannel>> make_sim_channel(const std::shared_ptr<IZelIO>& io, uint32_t qid) {
  // A null io also ends up here as a null result and is reported like any other backend.
  auto* sim = dynamic_cast<Zel2DeviceSIM*>(io.get());
  if (sim == nullptr) {
    std::cout << "hif channel ERROR!!!" << std::endl;
    return std::nullopt;
  }
  if (!sim_queue_usable(qid)) {
    logger::LoggerFactory::make("HIF")->error(
        fmt::format("no simulator channel for qid {}: its ring words would lie in ring data or beyond the tables", qid));
    return std::nullopt;
  }
  auto* base = static_cast<uint8_t*>(sim->forward());
  const auto point = [base](SimRing& ring, const SimRingOffsets& o) {
    ring.rd = reinterpret_cast<uint32_t*>(base + o.rd);
    ring.wr = reinterpret_cast<uint32_t*>(base + o.wr);
    ring.count = reinterpret_cast<uint32_t*>(base + o.count);
    ring.data = base + o.data;
    ring.capacity = SIM_RING_CAPACITY;
  };
  // The channel stores no ring pointers: calling this again for the same qid redirects channels
  // made earlier. The io it holds keeps the simulator object alive.
  point(request_ring(qid), sim_request_offsets(qid));
  point(response_ring(qid), sim_response_offsets(qid));
  return std::make_shared<Zel2HIFSIMChannel>(io, static_cast<int32_t>(qid));
}

}  // namespace tvx::wox::zeldevice::zel2device::hif
