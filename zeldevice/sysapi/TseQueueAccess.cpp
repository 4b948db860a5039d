/*
 * Reads, writes and polls the registers of the streaming engine's queue engines, one small
 * operation per call. The exported functions mainly pick a register and its limits and hand them
 * to the file-local helpers, which check the arguments before they touch the device. No state is
 * kept here between calls; what persists sits in the device. Two reads depend on an earlier
 * select: the head word follows desc_queue_select_head_word, and the counter words follow
 * tse_ctx_select_counters. Nothing here takes a lock, so another caller's select must not fall
 * between a select and its read.
 */
#include "sysapi/TseQueueAccess.hpp"

#include "sysapi/TseQueueRegisters.hpp"
#include "sysapi/TseRegisters.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace tse = tvx::wox::zeldevice::sysapi::tse;
namespace regs = tvx::wox::zeldevice::sysapi::tse_queue;

namespace {

constexpr uint32_t MAX_STREAM = tse::MAX_STREAM;
constexpr uint32_t MAX_CTX = regs::NUM_CTX - 1;
constexpr uint32_t MAX_PQ = regs::MAX_PROC_QUEUE;
// Value limit for registers that take a full 32-bit word. No uint32_t exceeds it, so the value
// comparison in set_at and set_word cannot fail.
constexpr uint32_t ANY = 0xFFFFFFFFu;

// Reads one element of a register array, cut down to the array's own field. The limit is a
// parameter because some getters accept more indices than the matching setters. On a refused index
// *out keeps its old content, so callers must look at the status before using it.
int32_t get_at(zelio_handle dev, const regs::StreamArray& array, uint32_t index, uint32_t max_index, uint32_t* out) {
  if (index > max_index) return SYSAPI_BAD_ARG;
  *out = read_field(dev, array.at(index), array.field);
  return SYSAPI_OK;
}

// Writes the value as the complete register word, without reading first and without looking at
// array.field. That fits the arrays used here, whose field is the whole word {0, 31}; an array
// with a narrower field would lose its neighbouring bits.
int32_t set_at(zelio_handle dev, const regs::StreamArray& array, uint32_t index, uint32_t max_index, uint32_t value,
               uint32_t max_value) {
  if (index > max_index || value > max_value) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, array.at(index), value);
  return SYSAPI_OK;
}

// Yields 0 or 1 for one index of a bit register. Stream 40 of DQ_AFUL, for example, reads the
// second word, 0x10030D50, and shifts it right by 40 % 32 = 8. The range check has to come first,
// since BitArray accepts any index and would fold 72 onto the same bit.
int32_t get_bit(zelio_handle dev, const regs::BitArray& bits, uint32_t index, uint32_t max_index, uint32_t* out) {
  if (index > max_index) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, bits.at(index)) >> bits.bit(index)) & 1;
  return SYSAPI_OK;
}

// Waits for a bit to become set; there is no counterpart here that waits for it to clear.
int32_t wait_bit(zelio_handle dev, const regs::BitArray& bits, uint32_t index, uint32_t max_index, int32_t count) {
  // SYSAPI_POLL_NO_LIMIT is the lowest count accepted, so other negative counts are refused before
  // the first read.
  if (index > max_index || count < SYSAPI_POLL_NO_LIMIT) return SYSAPI_BAD_ARG;
  const uint32_t mask = 1u << bits.bit(index);
  // The mask is passed twice, as the bits to look at and as the value they must have, so the other
  // bits of the word do not affect the wait.
  return sysapi_poll_reg(dev, bits.at(index), mask, mask, count);
}

// With no index to check, this cannot be refused and returns SYSAPI_OK each time; the status
// exists so that callers can treat all getters alike.
int32_t get_word(zelio_handle dev, uint32_t addr, RegField field, uint32_t* out) {
  *out = read_field(dev, addr, field);
  return SYSAPI_OK;
}

// Replaces the whole register. Bits above max_value's width are therefore written as zero, not
// preserved; use update for a register that holds several fields.
int32_t set_word(zelio_handle dev, uint32_t addr, uint32_t value, uint32_t max_value) {
  if (value > max_value) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, addr, value);
  return SYSAPI_OK;
}

// Changes one field of a register that also carries others. The limit is checked first, so an
// oversized value is refused instead of being cut to the field's width.
int32_t update(zelio_handle dev, uint32_t addr, RegField field, uint32_t value, uint32_t max_value) {
  if (value > max_value) return SYSAPI_BAD_ARG;
  update_field(dev, addr, field, value);
  return SYSAPI_OK;
}

// Field for get_word when the register is handed back uncut, all 32 bits.
constexpr RegField WHOLE{0, 31};

}  // namespace

// One bit per engine in bits 0..3, so 15 enables all four and 16 is refused. The mask replaces the
// earlier one: to add an engine, read the current mask and OR the new bit in.
int32_t prefetch_engine_set_enable(zelio_handle dev, uint32_t mask) {
  return set_word(dev, regs::PF_ENGINE_ENABLE, mask, regs::PF_MASK.max());
}
int32_t prefetch_engine_get_enable(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::PF_ENGINE_ENABLE, regs::PF_MASK, out);
}
int32_t prefetch_queue_set_enable(zelio_handle dev, uint32_t mask) {
  return set_word(dev, regs::PF_QUEUE_ENABLE, mask, regs::PF_MASK.max());
}
int32_t prefetch_queue_get_enable(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::PF_QUEUE_ENABLE, regs::PF_MASK, out);
}
int32_t prefetch_engine_set_max_burst(zelio_handle dev, uint32_t value) {
  return set_word(dev, regs::PF_MAX_BURST, value, regs::PF_MAX_BURST_MAX);
}
// Returns the full word, not just the range the setter admits, so a value above 12 can show up if
// the register holds one.
int32_t prefetch_engine_get_max_burst(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::PF_MAX_BURST, WHOLE, out);
}
int32_t prefetch_engine_get_act_status(zelio_handle dev, uint32_t e, uint32_t* out) {
  return get_bit(dev, regs::PF_ACT_STATUS, e, regs::MAX_PF_READ_INDEX, out);
}
// Index 4 is accepted although there are four engines. REG_DESC_ACT_PKT_ID sits 16 bytes, four
// words, after the start of this array, and REG_DESC_DONE_PKT_ID sits equally far after
// PF_DONE_PKT_ID.
int32_t prefetch_engine_get_act_pkt_id(zelio_handle dev, uint32_t e, uint32_t* out) {
  return get_at(dev, regs::PF_ACT_PKT_ID, e, regs::MAX_PF_READ_INDEX, out);
}
int32_t prefetch_engine_get_done_pkt_id(zelio_handle dev, uint32_t e, uint32_t* out) {
  return get_at(dev, regs::PF_DONE_PKT_ID, e, regs::MAX_PF_READ_INDEX, out);
}
// Offset and count are each checked alone. Offset 4095 with count 4096 passes both setters, so
// keeping a queue's rows inside the shared memory and apart from other queues is up to the caller.
int32_t prefetch_queue_set_row_off(zelio_handle dev, uint32_t q, uint32_t value) {
  return set_at(dev, regs::PF_ROW_OFF, q, regs::MAX_PF_QUEUE, value, regs::PF_ROW_OFF_MAX);
}
int32_t prefetch_queue_get_row_off(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PF_ROW_OFF, q, regs::MAX_PF_READ_INDEX, out);
}
int32_t prefetch_queue_set_row_count(zelio_handle dev, uint32_t q, uint32_t value) {
  return set_at(dev, regs::PF_ROW_COUNT, q, regs::MAX_PF_QUEUE, value, regs::PF_ROW_COUNT_MAX);
}
int32_t prefetch_queue_get_row_count(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PF_ROW_COUNT, q, regs::MAX_PF_READ_INDEX, out);
}
// The low and high thresholds are likewise independent: neither setter compares its value with the
// other threshold or with the queue's row count.
int32_t prefetch_queue_set_lo_thr(zelio_handle dev, uint32_t q, uint32_t value) {
  return set_at(dev, regs::PF_LO_THR, q, regs::MAX_PF_QUEUE, value, regs::PF_THR_MAX);
}
int32_t prefetch_queue_get_lo_thr(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PF_LO_THR, q, regs::MAX_PF_READ_INDEX, out);
}
int32_t prefetch_queue_set_hi_thr(zelio_handle dev, uint32_t q, uint32_t value) {
  return set_at(dev, regs::PF_HI_THR, q, regs::MAX_PF_QUEUE, value, regs::PF_THR_MAX);
}
int32_t prefetch_queue_get_hi_thr(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PF_HI_THR, q, regs::MAX_PF_READ_INDEX, out);
}
// The two counter getters use the wide limit of 63, unlike the other prefetch getters, which stop
// at 4 or 3.
int32_t prefetch_queue_get_occ_cnt(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PF_OCC_CNT, q, regs::MAX_PF_COUNTER_INDEX, out);
}
int32_t prefetch_queue_get_pop_cnt(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PF_POP_CNT, q, regs::MAX_PF_COUNTER_INDEX, out);
}
int32_t prefetch_queue_get_aful(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_bit(dev, regs::PF_AFUL, q, regs::MAX_PF_QUEUE, out);
}
int32_t prefetch_queue_get_amty(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_bit(dev, regs::PF_AMTY, q, regs::MAX_PF_QUEUE, out);
}
// Accepts q up to 63 while the flag getter stops at 3. PF_AFUL is a single word, so the index
// wraps at 32: q 35 waits on bit 3, the same bit as q 3.
int32_t prefetch_queue_wait_aful(zelio_handle dev, uint32_t q, int32_t count) {
  return wait_bit(dev, regs::PF_AFUL, q, regs::MAX_PF_COUNTER_INDEX, count);
}
int32_t prefetch_queue_wait_amty(zelio_handle dev, uint32_t q, int32_t count) {
  return wait_bit(dev, regs::PF_AMTY, q, regs::MAX_PF_COUNTER_INDEX, count);
}

// The descriptor-queue flags span two words, streams 0..31 in the first and 32..63 in the second;
// BitArray makes the choice.
int32_t desc_queue_get_aful(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_bit(dev, regs::DQ_AFUL, stream, MAX_STREAM, out);
}
int32_t desc_queue_get_amty(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_bit(dev, regs::DQ_AMTY, stream, MAX_STREAM, out);
}
int32_t desc_queue_wait_aful(zelio_handle dev, uint32_t stream, int32_t count) {
  return wait_bit(dev, regs::DQ_AFUL, stream, MAX_STREAM, count);
}
int32_t desc_queue_wait_amty(zelio_handle dev, uint32_t stream, int32_t count) {
  return wait_bit(dev, regs::DQ_AMTY, stream, MAX_STREAM, count);
}
int32_t desc_queue_get_pop_pkt_id(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::DQ_POP_PKT_ID, stream, MAX_STREAM, out);
}
int32_t desc_queue_get_pop_type(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::DQ_POP_TYPE, stream, MAX_STREAM, out);
}
int32_t desc_queue_get_head_valid(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_bit(dev, regs::DQ_HEAD_VALID, stream, MAX_STREAM, out);
}
// What this word means depends on the selector in force, which the read itself does not report. To
// get the id at the head of stream 5, select 1 and then read stream 5.
int32_t desc_queue_get_head_word(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::DQ_HEAD_WORD, stream, MAX_STREAM, out);
}
// The selector is one field for all streams, not one per stream, and shares its register with
// other control bits. Hence the field update in place of a whole-word write.
int32_t desc_queue_select_head_word(zelio_handle dev, uint32_t selector) {
  return update(dev, tse::CTRL, regs::HEAD_WORD_SELECT, selector, regs::HEAD_WORD_SELECT.max());
}

// Takes the word as the caller composed it: only the stream is checked, and any bits outside the
// offset are written too.
int32_t rob_queue_write_row_off(zelio_handle dev, uint32_t stream, uint32_t value) {
  return set_at(dev, regs::ROB_ROW_OFF_WORD, stream, MAX_STREAM, value, ANY);
}
int32_t rob_queue_get_row_off(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::ROB_ROW_OFF_WORD, stream, MAX_STREAM, out);
}
int32_t rob_queue_write_row_count(zelio_handle dev, uint32_t stream, uint32_t value) {
  return set_at(dev, regs::ROB_ROW_COUNT_WORD, stream, MAX_STREAM, value, ANY);
}
int32_t rob_queue_get_row_count(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::ROB_ROW_COUNT_WORD, stream, MAX_STREAM, out);
}
// Push and pop thresholds share one register, so each setter must keep the other's byte. Push 0x20
// and pop 0x40 together read as 0x4020 in the low half.
int32_t rob_queue_set_push_thr(zelio_handle dev, uint32_t value) {
  return update(dev, regs::ROB_THR, regs::ROB_PUSH_THR, value, regs::ROB_PUSH_THR.max());
}
int32_t rob_queue_get_push_thr(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::ROB_THR, regs::ROB_PUSH_THR, out);
}
int32_t rob_queue_set_pop_thr(zelio_handle dev, uint32_t value) {
  return update(dev, regs::ROB_THR, regs::ROB_POP_THR, value, regs::ROB_POP_THR.max());
}
int32_t rob_queue_get_pop_thr(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::ROB_THR, regs::ROB_POP_THR, out);
}
int32_t rob_queue_get_pkt_id(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::ROB_PKT_ID_WORD, stream, MAX_STREAM, out);
}
int32_t rob_queue_get_pkt_type(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::ROB_PKT_TYPE_WORD, stream, MAX_STREAM, out);
}
int32_t rob_queue_get_pop_pkt_id(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::ROB_POP_PKT_ID, stream, MAX_STREAM, out);
}
int32_t rob_queue_get_pop_pkt_type(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_at(dev, regs::ROB_POP_PKT_TYPE, stream, MAX_STREAM, out);
}

// Unlike the prefetch setter, this has no range check and returns SYSAPI_OK for every value, so
// the status does not tell whether the value fitted the field.
int32_t tse_ctx_set_max_burst(zelio_handle dev, uint32_t value) {
  update_field(dev, regs::CTX_MAX_BURST, regs::CTX_MAX_BURST_FIELD, value);
  return SYSAPI_OK;
}
int32_t tse_ctx_get_max_burst(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::CTX_MAX_BURST, regs::CTX_MAX_BURST_FIELD, out);
}
int32_t tse_ctx_get_act(zelio_handle dev, uint32_t* out) { return get_word(dev, regs::CTX_ACT, WHOLE, out); }
int32_t tse_ctx_get_src_act(zelio_handle dev, uint32_t* out) { return get_word(dev, regs::CTX_SRC_ACT, WHOLE, out); }
int32_t tse_ctx_get_dst_act(zelio_handle dev, uint32_t* out) { return get_word(dev, regs::CTX_DST_ACT, WHOLE, out); }
int32_t tse_ctx_get_act_id(zelio_handle dev, uint32_t c, uint32_t* out) {
  return get_at(dev, regs::CTX_ACT_ID, c, MAX_CTX, out);
}
int32_t tse_ctx_get_src_act_pkt_id(zelio_handle dev, uint32_t c, uint32_t* out) {
  return get_at(dev, regs::CTX_SRC_ACT_PKT_ID, c, MAX_CTX, out);
}
int32_t tse_ctx_get_dst_act_pkt_id(zelio_handle dev, uint32_t c, uint32_t* out) {
  return get_at(dev, regs::CTX_DST_ACT_PKT_ID, c, MAX_CTX, out);
}
int32_t tse_ctx_get_src_done(zelio_handle dev, uint32_t c, uint32_t* out) {
  return get_bit(dev, regs::CTX_SRC_DONE, c, MAX_CTX, out);
}
int32_t tse_ctx_get_dst_done(zelio_handle dev, uint32_t c, uint32_t* out) {
  return get_bit(dev, regs::CTX_DST_DONE, c, MAX_CTX, out);
}
int32_t tse_ctx_get_src_done_pkt_id(zelio_handle dev, uint32_t c, uint32_t* out) {
  return get_at(dev, regs::CTX_SRC_DONE_PKT_ID, c, MAX_CTX, out);
}
int32_t tse_ctx_get_dst_done_pkt_id(zelio_handle dev, uint32_t c, uint32_t* out) {
  return get_at(dev, regs::CTX_DST_DONE_PKT_ID, c, MAX_CTX, out);
}
// Must run before tse_ctx_get_counter_word, which takes only a word index and no context.
int32_t tse_ctx_select_counters(zelio_handle dev, uint32_t c) {
  if (c > MAX_CTX) return SYSAPI_BAD_ARG;
  const uint32_t reg = zelio_reg_read(dev, regs::CTX_COUNTER_SELECT);
  // replace swaps out the old context number where a plain OR would mix the two: 5 over an earlier
  // 2 would give 7. For c = 5 the bits set are 0x50000 | 0x8000 = 0x58000.
  const uint32_t selected = regs::CTX_COUNTER_CTX.replace(reg, c) | regs::CTX_COUNTER_ENABLE.mask();
  zelio_reg_write(dev, regs::CTX_COUNTER_SELECT, selected);
  return SYSAPI_OK;
}
// With a = 1 and b = 3 this adds 0x8000 | 0x30000 = 0x38000. Since bits are only added, a context
// number already in the register is merged with b; tse_ctx_select_counters is the call that
// replaces it.
int32_t tse_ctx_or_counter_select(zelio_handle dev, uint32_t a, uint32_t b) {
  // Overlapping on purpose: both bytes land as given, nothing is cleared.
  const uint32_t bits = (a & 0xFF) << regs::CTX_COUNTER_ENABLE.lo | (b & 0xFF) << regs::CTX_COUNTER_CTX.lo;
  set_bits(dev, regs::CTX_COUNTER_SELECT, bits);
  return SYSAPI_OK;
}
// Writes both registers in full, 2D34 first. Each argument is cut to its low byte, not refused:
// 0x1FF is written as 0xFF.
int32_t tse_ctx_write_2d34_2d38(zelio_handle dev, uint32_t a, uint32_t b) {
  zelio_reg_write(dev, regs::CTX_2D34, a & 0xFF);
  zelio_reg_write(dev, regs::CTX_2D38, b & 0xFF);
  return SYSAPI_OK;
}
// Reads from whichever context the select register names at that moment. j may go up to 15, beyond
// the CTX_COUNTER_WORDS count of 12.
int32_t tse_ctx_get_counter_word(zelio_handle dev, uint32_t j, uint32_t* out) {
  return get_at(dev, regs::CTX_COUNTER_WORD, j, regs::MAX_CTX_COUNTER_INDEX, out);
}

// With 32 queues each bit of the word belongs to a queue, so no mask is out of range. The write
// replaces the whole set of enabled queues.
int32_t proc_queue_set_enable(zelio_handle dev, uint32_t mask) { return set_word(dev, regs::PQ_ENABLE, mask, ANY); }
int32_t proc_queue_get_enable(zelio_handle dev, uint32_t* out) { return get_word(dev, regs::PQ_ENABLE, WHOLE, out); }
int32_t proc_queue_set_row_off(zelio_handle dev, uint32_t q, uint32_t value) {
  return set_at(dev, regs::PQ_ROW_OFF, q, MAX_PQ, value, regs::PQ_ROW_OFF_MAX);
}
int32_t proc_queue_get_row_off(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PQ_ROW_OFF, q, MAX_PQ, out);
}
// The limit of 320 equals 32 rows times 10 particles, and the threshold setters below stop one
// short of it, at 319.
int32_t proc_queue_set_row_cnt(zelio_handle dev, uint32_t q, uint32_t value) {
  return set_at(dev, regs::PQ_ROW_CNT, q, MAX_PQ, value, regs::PQ_ROW_CNT_MAX);
}
int32_t proc_queue_get_row_cnt(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PQ_ROW_CNT, q, MAX_PQ, out);
}
int32_t proc_queue_set_low_thr(zelio_handle dev, uint32_t q, uint32_t value) {
  return set_at(dev, regs::PQ_LOW_THR, q, MAX_PQ, value, regs::PQ_THR_MAX);
}
int32_t proc_queue_get_low_thr(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PQ_LOW_THR, q, MAX_PQ, out);
}
int32_t proc_queue_set_hi_thr(zelio_handle dev, uint32_t q, uint32_t value) {
  return set_at(dev, regs::PQ_HI_THR, q, MAX_PQ, value, regs::PQ_THR_MAX);
}
int32_t proc_queue_get_hi_thr(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PQ_HI_THR, q, MAX_PQ, out);
}
int32_t proc_queue_get_occ_cnt(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PQ_OCC_CNT, q, MAX_PQ, out);
}
int32_t proc_queue_get_aful(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_bit(dev, regs::PQ_AFUL, q, MAX_PQ, out);
}
int32_t proc_queue_get_amty(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_bit(dev, regs::PQ_AMTY, q, MAX_PQ, out);
}
// Gives bit q of the shared status word, 0 or 1, while proc_queue_get_pending returns the queue's
// own full word from a different register array.
int32_t proc_queue_is_pending(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_bit(dev, regs::PQ_PENDING, q, MAX_PQ, out);
}
int32_t proc_queue_get_pending(zelio_handle dev, uint32_t q, uint32_t* out) {
  return get_at(dev, regs::PQ_CMD_PENDING, q, MAX_PQ, out);
}
int32_t proc_queue_read_port(zelio_handle dev, uint32_t q, uint32_t* out) {
  // pq_port computes an address for any q, so this check is what keeps the access inside the
  // processor-queue ports.
  if (q > MAX_PQ) return SYSAPI_BAD_ARG;
  *out = zelio_reg_read(dev, regs::pq_port(q));
  return SYSAPI_OK;
}
// Writes one raw word to the queue's port. Neither the enable mask nor the queue's occupancy is
// consulted; that is left to the caller.
int32_t proc_queue_write_port(zelio_handle dev, uint32_t q, uint32_t value) {
  if (q > MAX_PQ) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::pq_port(q), value);
  return SYSAPI_OK;
}

// This engine has a single instance, so its getters take no index and cannot be refused.
int32_t reg_desc_get_enable(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::REG_DESC_ENABLE, WHOLE, out);
}
int32_t reg_desc_get_act_status(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::REG_DESC_ACT_STATUS, WHOLE, out);
}
int32_t reg_desc_get_act_pkt_id(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::REG_DESC_ACT_PKT_ID, WHOLE, out);
}
int32_t reg_desc_get_done_pkt_id(zelio_handle dev, uint32_t* out) {
  return get_word(dev, regs::REG_DESC_DONE_PKT_ID, WHOLE, out);
}
