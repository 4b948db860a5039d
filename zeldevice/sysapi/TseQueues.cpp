/*
 * Divides the streaming engine's row memories among its queues and reads the queues' counters,
 * pending bits and messages through device registers. The configure calls turn a mask or an
 * ordered list into one contiguous run of rows per chosen queue, laid end to end from row 0, and
 * give_rows writes each run together with its two thresholds. The count variants build that list
 * first, shuffled on request from the PRBS state of the test kit, and hand it to the caller.
 * Arguments are checked before the first register access of a call.
 */
#include "sysapi/TseQueues.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>

#include "sysapi/Tse.hpp"
#include "sysapi/TseDescLayout.hpp"
#include "sysapi/TseQueueRegisters.hpp"
#include "sysapi/TseRegisters.hpp"
#include "sysapi/TseTestKit.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace tse = tvx::wox::zeldevice::sysapi::tse;
namespace regs = tvx::wox::zeldevice::sysapi::tse_queue;
namespace layout = tvx::wox::zeldevice::sysapi::tse_desc;

namespace {

// The register is written whole without being read first, so bits outside the field do not keep
// their old value.
void put(zelio_handle dev, const regs::StreamArray& array, uint32_t index, uint32_t value) {
  zelio_reg_write(dev, array.at(index), array.field.prep(value));
}

uint32_t get(zelio_handle dev, const regs::StreamArray& array, uint32_t index) {
  return read_field(dev, array.at(index), array.field);
}

// One queue's share of a row memory.
struct Share {
  // The arrays are held by reference and must outlive the Share; the three constants below bind
  // arrays of namespace scope.
  const regs::StreamArray& row_off;
  const regs::StreamArray& row_count;
  const regs::StreamArray& lo_thr;
  const regs::StreamArray& hi_thr;
};

void give_rows(zelio_handle dev, const Share& share, uint32_t q, uint32_t offset, uint32_t rows, uint32_t lo,
               uint32_t hi) {
  put(dev, share.row_off, q, offset);
  put(dev, share.row_count, q, rows);
  put(dev, share.lo_thr, q, lo);
  put(dev, share.hi_thr, q, hi);
}

constexpr Share DQ_SHARE{tse::DQ_ROW_OFFSET, tse::DQ_ROW_COUNT, tse::DQ_LO_THR, tse::DQ_HI_THR};
constexpr Share PQ_SHARE{regs::PQ_ROW_OFF, regs::PQ_ROW_CNT, regs::PQ_LOW_THR, regs::PQ_HI_THR};
constexpr Share PF_SHARE{regs::PF_ROW_OFF, regs::PF_ROW_COUNT, regs::PF_LO_THR, regs::PF_HI_THR};

uint32_t sum(zelio_handle dev, const regs::StreamArray& array, uint32_t n) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < n; ++i) total += get(dev, array, i);
  return total;
}

// Gives the first n queues of the order their rows; the rest get no rows.
void share_in_order(zelio_handle dev, const Share& share, const uint32_t* order, uint32_t queues, uint32_t n,
                    uint32_t rows, uint32_t lo, uint32_t hi) {
  // With n = 3 and rows = 85, order[0] starts at row 0, order[1] at 85 and order[2] at 170. The
  // order must name each queue once, or a later entry would overwrite an earlier share.
  uint32_t offset = 0;
  for (uint32_t i = 0; i < queues; ++i) {
    if (i < n) {
      give_rows(dev, share, order[i], offset, rows, lo, hi);
      offset += rows;
    } else {
      put(dev, share.row_count, order[i], 0);
    }
  }
}

// Splits the rows evenly among the queues of the mask, in rising order;
// cleared queues only lose their rows.
void share_by_mask(zelio_handle dev, const Share& share, uint64_t mask, uint32_t queues, uint32_t total_rows,
                   uint32_t lo, uint32_t particles_per_row) {
  // The mask must not be 0, which would divide by zero; both callers refuse it. The division
  // rounds down: three streams get 85 of the 256 rows each, and row 255 goes to none of them.
  const uint32_t rows = total_rows / static_cast<uint32_t>(std::popcount(mask));
  uint32_t offset = 0;
  for (uint32_t q = 0; q < queues; ++q) {
    if ((mask >> q) & 1) {
      // The high threshold is the particle capacity of all the queue's rows but one, so a share of
      // a single row gets 0.
      give_rows(dev, share, q, offset, rows, lo, particles_per_row * (rows - 1));
      offset += rows;
    } else {
      put(dev, share.row_count, q, 0);
    }
  }
}

// The entries start uninitialised; both callers fill the whole array before they shuffle or use
// it.
uint32_t* new_order(uint32_t n) { return static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t))); }

bool bad_proc_queue(uint32_t q) { return q > regs::MAX_PROC_QUEUE; }

}  // namespace

// A mask with one bit set gives that stream all 256 rows, which the nine-bit count field can still
// hold.
int32_t desc_queues_configure(zelio_handle dev, uint64_t mask) {
  if (mask == 0) return SYSAPI_BAD_ARG;
  share_by_mask(dev, DQ_SHARE, mask, tse::NUM_STREAMS, regs::DQ_ROWS, regs::DQ_SHARED_LO_THR,
                regs::DQ_PARTICLES_PER_ROW);
  return SYSAPI_OK;
}

// With all 32 queues in the mask, each gets one row and a high threshold of 0.
int32_t proc_queues_configure(zelio_handle dev, uint32_t mask) {
  if (mask == 0) return SYSAPI_BAD_ARG;
  share_by_mask(dev, PQ_SHARE, mask, regs::PROC_QUEUES, regs::PROC_ROWS, regs::PROC_SHARED_LOW_THR,
                regs::PROC_PARTICLES_PER_ROW);
  return SYSAPI_OK;
}

int32_t desc_queues_configure_count(zelio_handle dev, uint32_t** order, uint32_t n, uint32_t shuffle) {
  if (n < 1 || n > tse::NUM_STREAMS || shuffle > 1) return SYSAPI_BAD_ARG;
  uint32_t* entries = new_order(tse::NUM_STREAMS);
  if (entries == nullptr) return SYSAPI_FAIL;
  // The list covers all the streams and not just n, because share_in_order needs the tail to clear
  // the row counts of the rest.
  for (uint32_t i = 0; i < tse::NUM_STREAMS; ++i) entries[i] = i;
  // Partners are taken mod 63: entry 63 never moves.
  if (shuffle) tse_kit::prbs_shuffle(entries, tse::NUM_STREAMS - 1, tse::NUM_STREAMS - 1);
  // n is at most 64, so a stream gets at least 4 rows and rows - 1 cannot wrap.
  const uint32_t rows = regs::DQ_ROWS / n;
  share_in_order(dev, DQ_SHARE, entries, tse::NUM_STREAMS, n, rows, regs::DQ_SHARED_LO_THR,
                 regs::DQ_PARTICLES_PER_ROW * (rows - 1));
  *order = entries;
  return SYSAPI_OK;
}

int32_t proc_queues_configure_count(zelio_handle dev, uint32_t** order, uint32_t n, uint32_t shuffle,
                                    uint32_t natural) {
  if (n < 1 || n > regs::PROC_QUEUES || shuffle > 1 || natural > 1) return SYSAPI_BAD_ARG;
  uint32_t* entries = new_order(regs::PROC_QUEUES);
  if (entries == nullptr) return SYSAPI_FAIL;
  uint32_t shuffled = regs::PROC_QUEUES;
  if (natural) {
    for (uint32_t i = 0; i < regs::PROC_QUEUES; ++i) entries[i] = i;
  } else {
    // Queues 2..9 go last and stay out of the shuffle.
    uint32_t k = 0;
    for (uint32_t q : {0u, 1u}) entries[k++] = q;
    for (uint32_t q = 10; q < regs::PROC_QUEUES; ++q) entries[k++] = q;
    // Queues 0 and 1 plus 10..31 make k = 24 here.
    shuffled = k;
    for (uint32_t q = 2; q < 10; ++q) entries[k++] = q;
  }
  // Length and partner range are the same prefix, so entries behind it cannot be swapped in.
  if (shuffle) tse_kit::prbs_shuffle(entries, shuffled, shuffled);
  const uint32_t rows = regs::PROC_ROWS / n;
  share_in_order(dev, PQ_SHARE, entries, regs::PROC_QUEUES, n, rows, regs::PROC_SHARED_LOW_THR,
                 regs::PROC_PARTICLES_PER_ROW * (rows - 1));
  *order = entries;
  return SYSAPI_OK;
}

int32_t prefetch_queues_configure(zelio_handle dev, uint32_t mask) {
  if (mask == 0 || mask >= (1u << regs::PREFETCH_QUEUES)) return SYSAPI_BAD_ARG;
  // Both enables take the mask itself, so a queue left out has its bit cleared here, while the
  // loop below leaves its row registers as they were.
  zelio_reg_write(dev, regs::PF_ENGINE_ENABLE, mask);
  zelio_reg_write(dev, regs::PF_QUEUE_ENABLE, mask);
  uint32_t rows = regs::PREFETCH_ROWS / static_cast<uint32_t>(std::popcount(mask));
  if (rows > regs::PREFETCH_ROWS_CAP) rows = regs::PREFETCH_ROWS_CAP;
  // The cap is applied before this line, so threshold and offsets both follow the capped row
  // count.
  const uint32_t hi = regs::PREFETCH_PARTICLES_PER_ROW * (rows - regs::PREFETCH_HI_THR_ROWS_HELD);
  uint32_t offset = 0;
  for (uint32_t q = 0; q < regs::PREFETCH_QUEUES; ++q) {
    if (!((mask >> q) & 1)) continue;
    give_rows(dev, PF_SHARE, q, offset, rows, regs::PREFETCH_SHARED_LO_THR, hi);
    offset += rows;
  }
  return SYSAPI_OK;
}

// The counters are read one after another, so with queues running the total does not belong to a
// single instant.
int32_t tse_queues_occupancy(zelio_handle dev, uint32_t* out) {
  *out = sum(dev, tse::DQ_OCC_COUNT, tse::NUM_STREAMS) + sum(dev, regs::PF_OCC_CNT, regs::PREFETCH_QUEUES);
  return SYSAPI_OK;
}

int32_t tse_queues_pop_total(zelio_handle dev, uint32_t* out) {
  *out = sum(dev, regs::DQ_POP_COUNT, tse::NUM_STREAMS) + sum(dev, regs::PF_POP_CNT, regs::PREFETCH_QUEUES);
  return SYSAPI_OK;
}

int32_t desc_queues_done_total(zelio_handle dev, uint32_t* out) {
  *out = sum(dev, regs::DQ_DONE_COUNT, tse::NUM_STREAMS);
  return SYSAPI_OK;
}

int32_t desc_queue_get_pop_count(zelio_handle dev, uint32_t stream, uint32_t* out) {
  if (stream > tse::MAX_STREAM) return SYSAPI_BAD_ARG;
  *out = get(dev, regs::DQ_POP_COUNT, stream);
  return SYSAPI_OK;
}

int32_t desc_queue_get_done_count(zelio_handle dev, uint32_t stream, uint32_t* out) {
  if (stream > tse::MAX_STREAM) return SYSAPI_BAD_ARG;
  *out = get(dev, regs::DQ_DONE_COUNT, stream);
  return SYSAPI_OK;
}

int32_t rob_queue_get_occ_count(zelio_handle dev, uint32_t stream, uint32_t* out) {
  // Parity picks the field, after rob_occ has picked the register.
  if (stream > tse::MAX_STREAM) return SYSAPI_BAD_ARG;
  *out = read_field(dev, regs::rob_occ(stream), stream % 2 ? regs::ROB_OCC_ODD : regs::ROB_OCC_EVEN);
  return SYSAPI_OK;
}

int32_t proc_queue_get_pending_status(zelio_handle dev, uint32_t* out) {
  *out = zelio_reg_read(dev, regs::PQ_PENDING_STATUS);
  return SYSAPI_OK;
}

int32_t proc_queue_check_pending(zelio_handle dev) {
  return zelio_reg_read(dev, regs::PQ_PENDING_STATUS) == 0 ? SYSAPI_FAIL : SYSAPI_OK;
}

int32_t proc_queue_pop_message(zelio_handle dev, uint32_t q, uint32_t* payload, uint32_t* bytes, uint32_t* second) {
  // This must come first, since q is used as a shift count on the 32-bit pending word.
  if (bad_proc_queue(q)) return SYSAPI_BAD_ARG;
  const uint32_t pending = (zelio_reg_read(dev, regs::PQ_PENDING_STATUS) >> q) & 1;
  (void)get(dev, regs::PQ_CMD_PENDING, q);
  if (!pending) return SYSAPI_FAIL;
  const uint32_t port = regs::pq_port(q);
  // Header, second word and payload all come from this one address, so the order of the reads
  // decides which word is which.
  const uint32_t header = zelio_reg_read(dev, port);
  *second = zelio_reg_read(dev, port);
  // The count covers the payload alone: a header that says 3 gives 12 bytes and three more reads,
  // with the second word not included.
  const uint32_t n = regs::MSG_PAYLOAD_WORDS.get(header);
  *bytes = 4 * n;
  for (uint32_t i = 0; i < n; ++i) payload[i] = zelio_reg_read(dev, port);
  zelio_reg_write(dev, port, regs::MSG_TAG.get(header));
  return SYSAPI_OK;
}

int32_t tse_port_write(zelio_handle dev, uint32_t port, uint32_t word) {
  if (port > regs::MAX_PORT2_INDEX) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, tse::port2(port), word);
  return SYSAPI_OK;
}

int32_t tse_port_push_desc(zelio_handle dev, uint32_t piece, const uint8_t* desc, uint32_t port) {
  // The type has to pass before it is used to look up the size below.
  if (piece != regs::PORT_PIECE || tse_check_desc_type(desc) != SYSAPI_OK || port > regs::MAX_PORT2_INDEX) {
    return SYSAPI_BAD_ARG;
  }
  const uint32_t words = layout::size_of_type(desc[layout::TYPE]) / 4;
  for (uint32_t i = 0; i < words; ++i) {
    uint32_t word;
    // The copy lets desc have any alignment. The words go to one port address in rising order, so
    // other writes to that port must not come in between.
    std::memcpy(&word, desc + 4 * i, sizeof word);
    zelio_reg_write(dev, tse::port2(port), word);
  }
  return SYSAPI_OK;
}
