/*
 * Programs and reads the queue registers of two matching directions, request and response, plus
 * the regions, windows, control bits and capture words beside them. The public functions are
 * mostly thin bindings: they pick a register set from regs::REQ or regs::RSP and hand it to a
 * shared helper, which checks the qid and does the access. Internal queues are placed in units and
 * filled in words, while external queues are tracked by head and tail offsets. Nothing is cached
 * here, so a result that combines several registers is built from separate reads and can be out of
 * date by the time it returns. Allocation, marks and enable masks are independent steps, and the
 * allocators do not enable a queue.
 */
#include "sysapi/Hif.hpp"

#include <algorithm>
#include <bit>

#include "io/ZelioTiming.hpp"
#include "sysapi/HifRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::hif;
using regs::Direction;
using regs::QueueArray;

namespace {

// MAX_QID is itself a valid queue, hence the strict comparison.
bool bad_qid(uint32_t qid) { return qid > regs::MAX_QID; }

// Refuses a bad qid or a value above the array's own limit before anything is written, so a
// refused call leaves the register as it was.
int32_t set_array(zelio_handle dev, const QueueArray& array, uint32_t qid, uint32_t value) {
  if (bad_qid(qid) || value > array.max_value) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, array.at(qid), value);
  return SYSAPI_OK;
}

// With check false the qid goes straight into the register address, so keeping it in range is up
// to the caller.
int32_t get_array(zelio_handle dev, const QueueArray& array, uint32_t qid, uint32_t* out, bool check = true) {
  if (check && bad_qid(qid)) return SYSAPI_BAD_ARG;
  *out = read_field(dev, array.at(qid), array.field);
  return SYSAPI_OK;
}

// Bit qid of a two-word register pair (qids 0..31 in the lower word).
int32_t get_pair_bit(zelio_handle dev, uint32_t pair, uint32_t qid, uint32_t* out) {
  // Example: qid 37 reads the word at pair + 4 and takes bit 5 of it.
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, pair + 4 * (qid / 32)) >> (qid % 32)) & 1u;
  return SYSAPI_OK;
}

// This only turns a bit on. Turning a single queue off takes the mask setters, which replace both
// words.
int32_t set_pair_bit(zelio_handle dev, uint32_t pair, uint32_t qid) {
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  set_bits(dev, pair + 4 * (qid / 32), 1u << (qid % 32));
  return SYSAPI_OK;
}

// The parameters come high word first, but the low word sits at the lower address and is written
// first. Between the two writes queues 0..31 already follow the new mask while the upper ones
// still follow the old.
int32_t write_pair(zelio_handle dev, uint32_t pair, uint32_t high, uint32_t low) {
  zelio_reg_write(dev, pair, low);
  zelio_reg_write(dev, pair + 4, high);
  return SYSAPI_OK;
}

int32_t read_pair(zelio_handle dev, uint32_t pair, uint32_t* high, uint32_t* low) {
  *high = zelio_reg_read(dev, pair + 4);
  *low = zelio_reg_read(dev, pair);
  return SYSAPI_OK;
}

using BlockMove = void (*)(zelio_handle, uint64_t, uint32_t*, uint32_t);

// Gives zelio_block_write the BlockMove signature, so fifo_transfer can run pushes and pops
// through one loop.
void block_write(zelio_handle dev, uint64_t addr, uint32_t* words, uint32_t size) {
  zelio_block_write(dev, addr, words, size);
}

// Moves `total` bytes in chunk-sized blocks; the last block takes only the
// bytes that are left, so nothing beyond the caller's buffer is touched.
int32_t fifo_transfer(zelio_handle dev, uint32_t port, uint32_t qid, uint32_t chunk, uint32_t total, uint32_t* buffer,
                      BlockMove move) {
  // The ports move whole words: a chunk or total that is not a multiple of 4
  // would drop bytes, and a chunk that is not would misalign the next block.
  if (bad_qid(qid) || total > regs::FIFO_TOTAL_MAX || chunk == 0 || chunk % 4 != 0 || total % 4 != 0) {
    // Refused before the first block moves, so a bad argument never leaves a partial transfer. A
    // total of 0 passes the test and moves nothing.
    return SYSAPI_BAD_ARG;
  }
  // Offsets and sizes are in bytes, so the buffer is stepped as bytes and cast back to words for
  // each block.
  auto* bytes = reinterpret_cast<uint8_t*>(buffer);
  for (uint32_t offset = 0; offset < total; offset += chunk) {
    // Example: chunk 64 and total 100 give one block of 64 and one of 36. A chunk larger than the
    // total gives a single block of the total.
    const uint32_t size = std::min(chunk, total - offset);
    // Only the buffer position advances; each block uses the same port address, which depends on
    // the qid alone. The fill level is not looked at here, so callers ask the has and room
    // functions first.
    move(dev, port + regs::PORT_STRIDE * qid, reinterpret_cast<uint32_t*>(bytes + offset), size);
  }
  return SYSAPI_OK;
}

// Splits the address over two registers, low half first: 0x120000000 puts 0x20000000 in reg and 1
// in reg + 4.
int32_t set_ext_addr(zelio_handle dev, uint32_t base, uint32_t qid, uint64_t address) {
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  const uint32_t reg = base + regs::EXT_ADDR_STRIDE * qid;
  zelio_reg_write(dev, reg, static_cast<uint32_t>(address));
  zelio_reg_write(dev, reg + 4, static_cast<uint32_t>(address >> 32));
  return SYSAPI_OK;
}

int32_t get_ext_addr(zelio_handle dev, uint32_t base, uint32_t qid, uint64_t* out) {
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  const uint32_t reg = base + regs::EXT_ADDR_STRIDE * qid;
  const uint64_t low = zelio_reg_read(dev, reg);
  // Widened to 64 bits on reading, because shifting a 32-bit value by 32 would be undefined.
  const uint64_t high = zelio_reg_read(dev, reg + 4);
  *out = low | (high << 32);
  return SYSAPI_OK;
}

// Unlike set_array, an offset too wide for the field is not refused: its upper bits are dropped
// and the call still succeeds.
int32_t set_ext_offset(zelio_handle dev, uint32_t base, uint32_t qid, uint32_t offset) {
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, base + regs::EXT_QUEUE_STRIDE * qid, offset & regs::EXT_OFFSET.mask());
  return SYSAPI_OK;
}

int32_t get_ext_offset(zelio_handle dev, uint32_t base, uint32_t qid, uint64_t* out) {
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  *out = read_field(dev, base + regs::EXT_QUEUE_STRIDE * qid, regs::EXT_OFFSET);
  return SYSAPI_OK;
}

// Serves both the size and the level registers of the external queues, which are spaced 4 bytes
// apart and read through the same field.
int32_t get_ext_word(zelio_handle dev, uint32_t base, uint32_t qid, uint32_t* out, bool check = true) {
  if (check && bad_qid(qid)) return SYSAPI_BAD_ARG;
  *out = read_field(dev, base + 4 * qid, regs::EXT_SIZE);
  return SYSAPI_OK;
}

// Head, tail and size of an external queue; the free bytes with `reserve`
// bytes kept empty, never below 0.
int64_t ext_free(zelio_handle dev, const Direction& d, uint32_t qid, int64_t reserve) {
  // Held as signed 64-bit values, so that the differences below can go negative instead of
  // wrapping.
  const int64_t head = read_field(dev, d.ext_head + regs::EXT_QUEUE_STRIDE * qid, regs::EXT_OFFSET);
  const int64_t tail = read_field(dev, d.ext_tail + regs::EXT_QUEUE_STRIDE * qid, regs::EXT_OFFSET);
  const int64_t size = read_field(dev, d.ext_size + 4 * qid, regs::EXT_SIZE);
  // The free space runs from head up to tail, wrapping at size. With no reserve and size 256, head
  // 40 and tail 100 leave 60, while head 100 and tail 40 leave 40 - 100 + 256 = 196. Equal offsets
  // count as an empty queue, giving the whole size less the reserve.
  const int64_t free = tail > head ? tail - head - reserve : tail - head + size - reserve;
  // A gap smaller than the reserve would come out negative: 10 free bytes with 16 reserved give
  // -6, reported as 0. The callers cast the result to unsigned, so this clamp keeps them from
  // returning a huge number.
  return free < 0 ? 0 : free;
}

// The mask is shifted as a 64-bit value, so qid must stay below 64.
bool has_bit(uint64_t mask, uint32_t qid) { return ((mask >> qid) & 1u) != 0; }

// Packs the enabled queues of one direction from `next`; the others get size
// 0 when `zero_others`. Returns the next free unit.
uint32_t pack(zelio_handle dev, const Direction& d, uint64_t mask, uint32_t share, uint32_t next, bool zero_others,
              const uint32_t* watermark) {
  // Queues are laid out in rising qid order without gaps. Example: mask 0b101 with share 4 from
  // unit 0 puts queue 0 at 0 and queue 2 at 4, and returns 8.
  for (uint32_t qid = 0; qid < regs::NUM_QUEUES; ++qid) {
    if (has_bit(mask, qid)) {
      set_array(dev, d.base, qid, next);
      set_array(dev, d.size, qid, share);
      if (watermark != nullptr) {
        set_array(dev, d.watermark, qid, *watermark);
        // The full mark sits one unit below the end of the queue, counted in words: at 4 words per
        // unit, a share of 8 gives (8 - 1) * 4 = 28 of 32 words.
        set_array(dev, d.full_mark, qid, (share - 1) * regs::WORDS_PER_UNIT);
      }
      next += share;
    } else if (zero_others) {
      // Only the size is cleared; the base of a queue left out of the mask keeps its earlier
      // value.
      set_array(dev, d.size, qid, 0);
    }
  }
  return next;
}

// Splits the queue memory evenly over the enabled queues of both directions. A null watermark
// pointer leaves that direction's watermarks and full marks untouched.
int32_t alloc_even(zelio_handle dev, uint64_t rsp_mask, uint64_t req_mask, const uint32_t* rsp_wm,
                   const uint32_t* req_wm) {
  const auto n = static_cast<uint32_t>(std::popcount(rsp_mask) + std::popcount(req_mask));
  // Guards the division when both masks are empty; each queue then simply gets size 0. The
  // division rounds down, so a remainder stays unassigned: 100 units over 3 queues would give 33
  // each and leave 1 over.
  const uint32_t share = n == 0 ? 0 : regs::QUEUE_MEMORY_UNITS / n;
  const uint32_t next = pack(dev, regs::REQ, req_mask, share, 0, true, req_wm);
  // Responses start at the unit where the requests ended, so the two directions do not overlap.
  pack(dev, regs::RSP, rsp_mask, share, next, true, rsp_wm);
  return SYSAPI_OK;
}

uint64_t join(uint32_t high, uint32_t low) { return (uint64_t{high} << 32) | low; }

// Returns SYSAPI_OK in each case, so a refused value shows only in the marks staying as they were.
int32_t set_marks(zelio_handle dev, const QueueArray& array, uint32_t value, uint64_t mask) {
  for (uint32_t qid = 0; qid < regs::NUM_QUEUES; ++qid) {
    if (has_bit(mask, qid)) set_array(dev, array, qid, value);  // a value above 8191 is refused there
  }
  return SYSAPI_OK;
}

struct QueueLevels {
  // In words, like the capacity, so the two can be compared directly.
  int64_t occupancy = 0;
  int64_t capacity = 0;  // 4 x size, words
};

QueueLevels levels(zelio_handle dev, const Direction& d, uint32_t qid) {
  QueueLevels l;
  // A bad qid reads no register and gives zero occupancy and zero capacity.
  if (bad_qid(qid)) return l;
  l.occupancy = read_field(dev, d.occupancy.at(qid), d.occupancy.field);
  l.capacity = int64_t{read_field(dev, d.size.at(qid), d.size.field)} * regs::WORDS_PER_UNIT;
  return l;
}

// Answers 1 or 0 rather than a status code. A qid out of range counts as an empty queue, so it
// answers 1 only when n is 0.
int32_t has(zelio_handle dev, const Direction& d, uint32_t qid, uint32_t n) {
  int64_t occupancy = 0;
  if (!bad_qid(qid)) occupancy = read_field(dev, d.occupancy.at(qid), d.occupancy.field);
  return occupancy >= n ? 1 : 0;
}

// Signed: an n above the capacity never fits.
int32_t room(zelio_handle dev, const Direction& d, uint32_t qid, uint32_t n) {
  const QueueLevels l = levels(dev, d, qid);
  // Example: with capacity 32 and occupancy 20, n = 12 gives 20 >= 20 and fits, while n = 13 gives
  // 19 and does not. Done unsigned, an n above the capacity would wrap to a large number and seem
  // to fit.
  return l.capacity - int64_t{n} >= l.occupancy ? 1 : 0;
}

// Changes one control bit of a region and keeps the rest of the word. With mark_valid the valid
// bit is set in the same write, whatever value is given for the chosen bit.
int32_t region_control_bit(zelio_handle dev, uint32_t region, uint32_t bit, uint32_t value, bool mark_valid) {
  if (region >= regs::NUM_REGIONS) return SYSAPI_BAD_ARG;
  const uint32_t reg = regs::REGION + regs::REGION_STRIDE * region + regs::REGION_CONTROL;
  uint32_t word = zelio_reg_read(dev, reg);
  // Clears the bit first so that a 0 can be stored too. Only the lowest bit of value counts, so 2
  // stores 0.
  word = (word & ~(1u << bit)) | ((value & 1u) << bit);
  if (mark_valid) word |= 1u << regs::REGION_VALID_BIT;
  zelio_reg_write(dev, reg, word);
  return SYSAPI_OK;
}

// Writes one 64-bit value as two registers, low half at the lower address and first.
void write_wide(zelio_handle dev, uint32_t reg, uint32_t high, uint32_t low) {
  zelio_reg_write(dev, reg, low);
  zelio_reg_write(dev, reg + 4, high);
}

// A window is three 64-bit values, each passed as high then low and written in the order a, b, c.
int32_t set_window(zelio_handle dev, uint32_t w, uint32_t ha, uint32_t la, uint32_t hb, uint32_t lb, uint32_t hc,
                   uint32_t lc) {
  const auto r = regs::window(w);
  write_wide(dev, r.a, ha, la);
  write_wide(dev, r.b, hb, lb);
  write_wide(dev, r.c, hc, lc);
  return SYSAPI_OK;
}

// The capture register read twice: the low word first, then the high word.
uint64_t read_twice(zelio_handle dev, uint32_t reg) {
  // Both reads use the same address, so only their order tells the halves apart. Keep them as
  // separate statements: inside one expression the compiler could evaluate them in either order
  // and swap the halves.
  const uint64_t low = zelio_reg_read(dev, reg);
  const uint64_t high = zelio_reg_read(dev, reg);
  return low | (high << 32);
}

}  // namespace

// Bases and sizes are in units, whereas the watermarks and full marks below are in words.
int32_t hif_set_req_queue_base(zelio_handle dev, uint32_t qid, uint32_t base) { return set_array(dev, regs::REQ.base, qid, base); }
int32_t hif_set_rsp_queue_base(zelio_handle dev, uint32_t qid, uint32_t base) { return set_array(dev, regs::RSP.base, qid, base); }
int32_t hif_get_req_queue_base(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_array(dev, regs::REQ.base, qid, out); }
int32_t hif_get_rsp_queue_base(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_array(dev, regs::RSP.base, qid, out); }
int32_t hif_set_req_queue_size(zelio_handle dev, uint32_t qid, uint32_t units) { return set_array(dev, regs::REQ.size, qid, units); }
int32_t hif_set_rsp_queue_size(zelio_handle dev, uint32_t qid, uint32_t units) { return set_array(dev, regs::RSP.size, qid, units); }
int32_t hif_get_req_queue_size(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_array(dev, regs::REQ.size, qid, out); }
int32_t hif_get_rsp_queue_size(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_array(dev, regs::RSP.size, qid, out); }
int32_t hif_set_req_queue_watermark(zelio_handle dev, uint32_t qid, uint32_t words) {
  return set_array(dev, regs::REQ.watermark, qid, words);
}
int32_t hif_set_rsp_queue_watermark(zelio_handle dev, uint32_t qid, uint32_t words) {
  return set_array(dev, regs::RSP.watermark, qid, words);
}
int32_t hif_get_req_queue_watermark(zelio_handle dev, uint32_t qid, uint32_t* out) {
  return get_array(dev, regs::REQ.watermark, qid, out);
}
int32_t hif_get_rsp_queue_watermark(zelio_handle dev, uint32_t qid, uint32_t* out) {
  return get_array(dev, regs::RSP.watermark, qid, out, false);
}
int32_t hif_set_req_queue_full_mark(zelio_handle dev, uint32_t qid, uint32_t words) {
  return set_array(dev, regs::REQ.full_mark, qid, words);
}
int32_t hif_set_rsp_queue_full_mark(zelio_handle dev, uint32_t qid, uint32_t words) {
  return set_array(dev, regs::RSP.full_mark, qid, words);
}
int32_t hif_get_req_queue_full_mark(zelio_handle dev, uint32_t qid, uint32_t* out) {
  return get_array(dev, regs::REQ.full_mark, qid, out);
}
int32_t hif_get_rsp_queue_full_mark(zelio_handle dev, uint32_t qid, uint32_t* out) {
  return get_array(dev, regs::RSP.full_mark, qid, out);
}
// The occupancy is the same register field that the has and room functions compare against, in
// words.
int32_t hif_get_req_queue_occupancy(zelio_handle dev, uint32_t qid, uint32_t* out) {
  return get_array(dev, regs::REQ.occupancy, qid, out);
}
int32_t hif_get_rsp_queue_occupancy(zelio_handle dev, uint32_t qid, uint32_t* out) {
  return get_array(dev, regs::RSP.occupancy, qid, out);
}

int32_t hif_get_req_status_a(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_pair_bit(dev, regs::REQ.status_a, qid, out); }
int32_t hif_get_req_status_b(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_pair_bit(dev, regs::REQ.status_b, qid, out); }
int32_t hif_get_rsp_status_a(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_pair_bit(dev, regs::RSP.status_a, qid, out); }
int32_t hif_get_rsp_status_b(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_pair_bit(dev, regs::RSP.status_b, qid, out); }
// The masks take the high word first, and queue 0 is bit 0 of the low word. Enabling queue 33
// alone means high = 2 and low = 0, and it turns off the other queues of that direction.
int32_t hif_set_req_queue_enable_mask(zelio_handle dev, uint32_t high, uint32_t low) { return write_pair(dev, regs::REQ.enable, high, low); }
int32_t hif_set_rsp_queue_enable_mask(zelio_handle dev, uint32_t high, uint32_t low) { return write_pair(dev, regs::RSP.enable, high, low); }
int32_t hif_get_req_queue_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low) { return read_pair(dev, regs::REQ.enable, high, low); }
int32_t hif_get_rsp_queue_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low) { return read_pair(dev, regs::RSP.enable, high, low); }
int32_t hif_enable_req_queue(zelio_handle dev, uint32_t qid) { return set_pair_bit(dev, regs::REQ.enable, qid); }
int32_t hif_enable_rsp_queue(zelio_handle dev, uint32_t qid) { return set_pair_bit(dev, regs::RSP.enable, qid); }
// The output pointer comes before the qid here, the reverse of the other per-queue getters.
int32_t hif_get_req_queue_enable(zelio_handle dev, uint32_t* out, uint32_t qid) { return get_pair_bit(dev, regs::REQ.enable, qid, out); }
int32_t hif_get_rsp_queue_enable(zelio_handle dev, uint32_t* out, uint32_t qid) { return get_pair_bit(dev, regs::RSP.enable, qid, out); }
// The external queues have enable words of their own, so enabling an internal queue here does not
// enable the external one with the same qid.
int32_t hif_set_req_ext_queue_enable_mask(zelio_handle dev, uint32_t high, uint32_t low) {
  return write_pair(dev, regs::REQ.ext_enable, high, low);
}
int32_t hif_set_rsp_ext_queue_enable_mask(zelio_handle dev, uint32_t high, uint32_t low) {
  return write_pair(dev, regs::RSP.ext_enable, high, low);
}
int32_t hif_get_req_ext_queue_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low) {
  return read_pair(dev, regs::REQ.ext_enable, high, low);
}
int32_t hif_get_rsp_ext_queue_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low) {
  return read_pair(dev, regs::RSP.ext_enable, high, low);
}

int32_t hif_push_req_data(zelio_handle dev, uint32_t qid, uint32_t chunk, uint32_t total, const uint32_t* source) {
  // The write path only reads the buffer.
  return fifo_transfer(dev, regs::REQ_PORT, qid, chunk, total, const_cast<uint32_t*>(source), block_write);
}
// Pops read from the same port address that pushes write to; only the block call differs.
int32_t hif_pop_req_data(zelio_handle dev, uint32_t qid, uint32_t chunk, uint32_t total, uint32_t* destination) {
  return fifo_transfer(dev, regs::REQ_PORT, qid, chunk, total, destination, zelio_block_read);
}
int32_t hif_push_rsp_data(zelio_handle dev, uint32_t qid, uint32_t chunk, uint32_t total, const uint32_t* source) {
  return fifo_transfer(dev, regs::RSP_PORT, qid, chunk, total, const_cast<uint32_t*>(source), block_write);
}
int32_t hif_pop_rsp_data(zelio_handle dev, uint32_t qid, uint32_t chunk, uint32_t total, uint32_t* destination) {
  return fifo_transfer(dev, regs::RSP_PORT, qid, chunk, total, destination, zelio_block_read);
}

int32_t hif_set_req_ext_queue_addr(zelio_handle dev, uint32_t qid, uint64_t a) { return set_ext_addr(dev, regs::REQ.ext_addr, qid, a); }
int32_t hif_set_rsp_ext_queue_addr(zelio_handle dev, uint32_t qid, uint64_t a) { return set_ext_addr(dev, regs::RSP.ext_addr, qid, a); }
int32_t hif_get_req_ext_queue_addr(zelio_handle dev, uint32_t qid, uint64_t* out) { return get_ext_addr(dev, regs::REQ.ext_addr, qid, out); }
int32_t hif_get_rsp_ext_queue_addr(zelio_handle dev, uint32_t qid, uint64_t* out) { return get_ext_addr(dev, regs::RSP.ext_addr, qid, out); }
// Head and tail offsets are cut to the field width, not refused, so reading one back can give a
// smaller number than was passed.
int32_t hif_set_req_ext_queue_head(zelio_handle dev, uint32_t qid, uint32_t o) { return set_ext_offset(dev, regs::REQ.ext_head, qid, o); }
int32_t hif_set_rsp_ext_queue_head(zelio_handle dev, uint32_t qid, uint32_t o) { return set_ext_offset(dev, regs::RSP.ext_head, qid, o); }
int32_t hif_set_req_ext_queue_tail(zelio_handle dev, uint32_t qid, uint32_t o) { return set_ext_offset(dev, regs::REQ.ext_tail, qid, o); }
int32_t hif_set_rsp_ext_queue_tail(zelio_handle dev, uint32_t qid, uint32_t o) { return set_ext_offset(dev, regs::RSP.ext_tail, qid, o); }
int32_t hif_get_req_ext_queue_head(zelio_handle dev, uint32_t qid, uint64_t* out) { return get_ext_offset(dev, regs::REQ.ext_head, qid, out); }
int32_t hif_get_req_ext_queue_tail(zelio_handle dev, uint32_t qid, uint64_t* out) { return get_ext_offset(dev, regs::REQ.ext_tail, qid, out); }
int32_t hif_get_rsp_ext_queue_head(zelio_handle dev, uint32_t qid, uint64_t* out) { return get_ext_offset(dev, regs::RSP.ext_head, qid, out); }
int32_t hif_get_rsp_ext_queue_tail(zelio_handle dev, uint32_t qid, uint64_t* out) { return get_ext_offset(dev, regs::RSP.ext_tail, qid, out); }

// Sets the request direction, though the name does not say so. A size above the limit is refused
// here, while the response version below cuts it to the field width and succeeds.
int32_t hif_set_ext_queue_size(zelio_handle dev, uint32_t qid, uint32_t bytes) {
  if (bad_qid(qid) || bytes > regs::EXT_SIZE_MAX) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::REQ.ext_size + 4 * qid, bytes);
  return SYSAPI_OK;
}
int32_t hif_set_rsp_ext_queue_size(zelio_handle dev, uint32_t qid, uint32_t bytes) {
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::RSP.ext_size + 4 * qid, bytes & regs::EXT_SIZE.mask());
  return SYSAPI_OK;
}
int32_t hif_get_req_ext_queue_size(zelio_handle dev, uint32_t qid, uint32_t* out) {
  return get_ext_word(dev, regs::REQ.ext_size, qid, out, false);
}
int32_t hif_get_rsp_ext_queue_size(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_ext_word(dev, regs::RSP.ext_size, qid, out); }
int32_t hif_get_req_ext_queue_level(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_ext_word(dev, regs::REQ.ext_level, qid, out); }
int32_t hif_get_rsp_ext_queue_level(zelio_handle dev, uint32_t qid, uint32_t* out) { return get_ext_word(dev, regs::RSP.ext_level, qid, out); }
// One threshold serves the whole direction, which is why there is no qid.
int32_t hif_set_req_ext_threshold(zelio_handle dev, uint32_t value) {
  if (value > regs::MARK_MAX) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::REQ.ext_threshold, value);
  return SYSAPI_OK;
}
int32_t hif_set_rsp_ext_threshold(zelio_handle dev, uint32_t value) {
  if (value > regs::MARK_MAX) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::RSP.ext_threshold, value);
  return SYSAPI_OK;
}
// Holds back EXT_REQ_RESERVE bytes, so an empty queue reports less than its size. The result is 0
// once the gap is no larger than the reserve.
int32_t hif_get_req_ext_queue_free(zelio_handle dev, uint32_t qid, uint32_t* out) {
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  *out = static_cast<uint32_t>(ext_free(dev, regs::REQ, qid, regs::EXT_REQ_RESERVE));
  return SYSAPI_OK;
}
// Keeps no reserve, so an empty queue reports its full size. The output is 64 bits wide here but
// 32 in the request version.
int32_t hif_get_rsp_ext_queue_free(zelio_handle dev, uint32_t qid, uint64_t* out) {
  if (bad_qid(qid)) return SYSAPI_BAD_ARG;
  *out = static_cast<uint64_t>(ext_free(dev, regs::RSP, qid, 0));
  return SYSAPI_OK;
}

// Watermarks and masks are both passed response first, although the request queues are the ones
// placed first in memory.
int32_t hif_alloc_queues_marks(zelio_handle dev, uint32_t rsp_watermark, uint32_t req_watermark, uint64_t rsp_mask,
                               uint64_t req_mask) {
  return alloc_even(dev, rsp_mask, req_mask, &rsp_watermark, &req_watermark);
}
int32_t hif_alloc_queues_even(zelio_handle dev, uint64_t rsp_mask, uint64_t req_mask) {
  return alloc_even(dev, rsp_mask, req_mask, nullptr, nullptr);
}
// The size is units per queue, not a total. Example: size 4 with request mask 0b11 and response
// mask 0b1 puts the requests at 0 and 4 and the response at 8. The sum is not compared with the
// queue memory, so the caller picks a size that fits.
int32_t hif_alloc_queues_fixed(zelio_handle dev, uint32_t size, uint64_t rsp_mask, uint64_t req_mask) {
  const uint32_t next = pack(dev, regs::REQ, req_mask, size, 0, true, nullptr);
  pack(dev, regs::RSP, rsp_mask, size, next, true, nullptr);
  return SYSAPI_OK;
}
int32_t hif_alloc_queues_fixed_words(zelio_handle dev, uint32_t size, uint32_t rsp_high, uint32_t rsp_low,
                                     uint32_t req_high, uint32_t req_low) {
  return hif_alloc_queues_fixed(dev, size, join(rsp_high, rsp_low), join(req_high, req_low));
}
// Places only the queues in the mask and leaves the sizes of the others alone, unlike the versions
// that take a first unit.
int32_t hif_alloc_req_queues(zelio_handle dev, uint32_t size, uint64_t mask) {
  pack(dev, regs::REQ, mask, size, 0, false, nullptr);
  return SYSAPI_OK;
}
// Starts at unit 0, just as the request version does. To place responses behind requests, use
// hif_alloc_rsp_queues_from with the first free unit.
int32_t hif_alloc_rsp_queues(zelio_handle dev, uint32_t size, uint64_t mask) {
  pack(dev, regs::RSP, mask, size, 0, false, nullptr);
  return SYSAPI_OK;
}
// Sets the size of each request queue outside the mask to 0. The next free unit is not returned,
// so the caller works it out: first 16 with three queues of 4 ends at 28.
int32_t hif_alloc_req_queues_from(zelio_handle dev, uint32_t size, uint32_t high, uint32_t low, uint32_t first) {
  pack(dev, regs::REQ, join(high, low), size, first, true, nullptr);
  return SYSAPI_OK;
}
int32_t hif_alloc_rsp_queues_from(zelio_handle dev, uint32_t size, uint32_t high, uint32_t low, uint32_t first) {
  pack(dev, regs::RSP, join(high, low), size, first, true, nullptr);
  return SYSAPI_OK;
}
int32_t hif_set_req_full_marks(zelio_handle dev, uint32_t v, uint64_t mask) { return set_marks(dev, regs::REQ.full_mark, v, mask); }
int32_t hif_set_rsp_full_marks(zelio_handle dev, uint32_t v, uint64_t mask) { return set_marks(dev, regs::RSP.full_mark, v, mask); }
int32_t hif_set_req_watermarks(zelio_handle dev, uint32_t v, uint64_t mask) { return set_marks(dev, regs::REQ.watermark, v, mask); }
int32_t hif_set_rsp_watermarks(zelio_handle dev, uint32_t v, uint64_t mask) { return set_marks(dev, regs::RSP.watermark, v, mask); }
int32_t hif_set_req_full_marks_words(zelio_handle dev, uint32_t v, uint32_t high, uint32_t low) {
  return set_marks(dev, regs::REQ.full_mark, v, join(high, low));
}
int32_t hif_set_rsp_full_marks_words(zelio_handle dev, uint32_t v, uint32_t high, uint32_t low) {
  return set_marks(dev, regs::RSP.full_mark, v, join(high, low));
}
int32_t hif_set_req_watermarks_words(zelio_handle dev, uint32_t v, uint32_t high, uint32_t low) {
  return set_marks(dev, regs::REQ.watermark, v, join(high, low));
}
int32_t hif_set_rsp_watermarks_words(zelio_handle dev, uint32_t v, uint32_t high, uint32_t low) {
  return set_marks(dev, regs::RSP.watermark, v, join(high, low));
}

int32_t hif_req_queue_has(zelio_handle dev, uint32_t qid, uint32_t n) { return has(dev, regs::REQ, qid, n); }
int32_t hif_rsp_queue_has(zelio_handle dev, uint32_t qid, uint32_t n) { return has(dev, regs::RSP, qid, n); }
int32_t hif_req_queue_room(zelio_handle dev, uint32_t qid, uint32_t n) { return room(dev, regs::REQ, qid, n); }
int32_t hif_rsp_queue_room(zelio_handle dev, uint32_t qid, uint32_t n) { return room(dev, regs::RSP, qid, n); }
// Asks for n words waiting in the request queue and room for m words in the response queue of the
// same qid. The response registers are read only if the first test holds.
int32_t hif_queue_pair_ready(zelio_handle dev, uint32_t qid, uint32_t n, uint32_t m) {
  return has(dev, regs::REQ, qid, n) == 1 && room(dev, regs::RSP, qid, m) == 1 ? 1 : 0;
}

// Polls the ready field, either a limited number of times or, with SYSAPI_POLL_NO_LIMIT, until the
// deadline. A count below that constant is refused before *ready is touched.
int32_t hif_wait_ready(zelio_handle dev, uint32_t* ready, int32_t count) {
  if (count < SYSAPI_POLL_NO_LIMIT) return SYSAPI_BAD_ARG;
  *ready = 0;
  const tvx::wox::zeldevice::io::ZelioDeadline deadline;
  for (;;) {
    if (read_field(dev, regs::READY_STATUS, regs::READY) != 0) *ready = 1;
    // Tested after the read, so a count of 2 allows three reads and the third ends in a timeout
    // whatever it found. *ready still holds what that last read saw, so on a timeout look at it as
    // well as the code.
    if (count == 0) return SYSAPI_TIMEOUT;
    if (count == SYSAPI_POLL_NO_LIMIT) {
      if (*ready != 0) return SYSAPI_OK;
      // The deadline applies to this mode only, and is checked after the flag so that a success
      // seen on the last read still counts.
      if (deadline.passed()) return SYSAPI_TIMEOUT;
      continue;
    }
    --count;
    if (*ready != 0) return SYSAPI_OK;
  }
}

int32_t hif_set_mode_select(zelio_handle dev, uint32_t selector) {
  if (selector > regs::MODE_SELECT_MAX) return SYSAPI_BAD_ARG;
  // Swaps only the selector field and keeps the other bits of the mode word. The written bit goes
  // out in the same write as the new selector.
  const uint32_t word = regs::MODE_SELECT.replace(zelio_reg_read(dev, regs::MODE), selector);
  zelio_reg_write(dev, regs::MODE, word | (1u << regs::MODE_SELECT_WRITTEN_BIT));
  return SYSAPI_OK;
}

// Writes the bounds only and leaves the control word alone, so the region's valid bit keeps its
// state.
int32_t hif_set_region(zelio_handle dev, uint32_t region, uint64_t start, uint64_t end) {
  if (region >= regs::NUM_REGIONS) return SYSAPI_BAD_ARG;
  const uint32_t reg = regs::REGION + regs::REGION_STRIDE * region;
  write_wide(dev, reg, static_cast<uint32_t>(start >> 32), static_cast<uint32_t>(start));
  write_wide(dev, reg + regs::REGION_END, static_cast<uint32_t>(end >> 32), static_cast<uint32_t>(end));
  return SYSAPI_OK;
}
// These three also mark the region valid, even when they store a 0, so set the region's bounds
// before calling them.
int32_t hif_set_region_bit0(zelio_handle dev, uint32_t r, uint32_t v) { return region_control_bit(dev, r, 0, v, true); }
int32_t hif_set_region_bit1(zelio_handle dev, uint32_t r, uint32_t v) { return region_control_bit(dev, r, 1, v, true); }
int32_t hif_set_region_bit2(zelio_handle dev, uint32_t r, uint32_t v) { return region_control_bit(dev, r, 2, v, true); }
int32_t hif_set_region_valid(zelio_handle dev, uint32_t r, uint32_t v) {
  // Passes mark_valid as false, because otherwise the valid bit would be set again and a value of
  // 0 could never clear it.
  return region_control_bit(dev, r, regs::REGION_VALID_BIT, v, false);
}

// Refuses a value above 1, while the two setters below use its lowest bit and always succeed.
int32_t hif_set_ctl_a_bit0(zelio_handle dev, uint32_t value) {
  if (value > 1) return SYSAPI_BAD_ARG;
  write_bit(dev, regs::CTL_A, 0, value);
  return SYSAPI_OK;
}
int32_t hif_set_ctl_b_bit0(zelio_handle dev, uint32_t value) {
  write_bit(dev, regs::CTL_B, 0, value & 1u);
  return SYSAPI_OK;
}
int32_t hif_set_ctl_b_bit1(zelio_handle dev, uint32_t value) {
  write_bit(dev, regs::CTL_B, 1, value & 1u);
  return SYSAPI_OK;
}

int32_t hif_get_capture_status(zelio_handle dev, uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4,
                               uint64_t* v0, uint64_t* v1) {
  // The order of this table ties s0 to the first status word and s4 to the fifth. None of the
  // pointers may be null, as each is written without a test.
  uint32_t* words[regs::CAPTURE_WORDS] = {s0, s1, s2, s3, s4};
  // The two 64-bit values follow the five words directly, at offsets 20 and 24. Each takes up a
  // single register that is read twice, which is why they are 4 bytes apart and not 8.
  for (uint32_t i = 0; i < regs::CAPTURE_WORDS; ++i) *words[i] = zelio_reg_read(dev, regs::CAPTURE_STATUS + 4 * i);
  *v0 = read_twice(dev, regs::CAPTURE_STATUS + 4 * regs::CAPTURE_WORDS);
  *v1 = read_twice(dev, regs::CAPTURE_STATUS + 4 * (regs::CAPTURE_WORDS + 1));
  return SYSAPI_OK;
}

// The window number is pasted into the function name and also passed as the index, so
// HIF_DEFINE_WINDOW(3) defines hif_set_window3 acting on window 3.
#define HIF_DEFINE_WINDOW(w)                                                                                      \
  int32_t hif_set_window##w(zelio_handle dev, uint32_t high_a, uint32_t low_a, uint32_t high_b, uint32_t low_b, \
                            uint32_t high_c, uint32_t low_c) {                                                    \
    return set_window(dev, w, high_a, low_a, high_b, low_b, high_c, low_c);                                       \
  }
HIF_DEFINE_WINDOW(0)
HIF_DEFINE_WINDOW(1)
HIF_DEFINE_WINDOW(2)
HIF_DEFINE_WINDOW(3)
HIF_DEFINE_WINDOW(4)
HIF_DEFINE_WINDOW(5)
HIF_DEFINE_WINDOW(6)
HIF_DEFINE_WINDOW(7)
#undef HIF_DEFINE_WINDOW
