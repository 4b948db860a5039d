/*
 * Feeds descriptors to the push ports, sets and reads the per-stream registers, waits for packet
 * ids, and compares transfers with what lies in chip memory. Descriptor calls check the type byte
 * first, because the size comes from it. Most per-stream calls go through set_array, get_array,
 * wait_id or read_pair, with a StreamArray supplying the register address and field. The transfer
 * checks decode both sides with region_of and move the data through host buffers. Nothing is
 * remembered between calls, so the state lives in the chip and in the caller's descriptor.
 */
#include "sysapi/Tse.hpp"

#include <algorithm>
#include <cstring>

#include "io/ZelioTiming.hpp"
#include "sysapi/TseDesc.hpp"
#include "sysapi/TseDescLayout.hpp"
#include "sysapi/TseRegisters.hpp"
#include "sysapi/TseWalk.hpp"

using namespace tvx::wox::zeldevice::sysapi;
namespace regs = tvx::wox::zeldevice::sysapi::tse;
namespace layout = tvx::wox::zeldevice::sysapi::tse_desc;
namespace walk = tvx::wox::zeldevice::sysapi::tse_walk;

namespace {

bool bad_stream(uint32_t stream) { return stream > regs::MAX_STREAM; }
// A chunk is one block write of one, two or four words, which is why four-word buffers are enough
// below.
bool bad_chunk(uint32_t chunk) { return chunk != 4 && chunk != 8 && chunk != 16; }
bool bad_count(int32_t count) { return count < SYSAPI_POLL_NO_LIMIT; }

// Looks at the type byte alone, so callers must have passed tse_check_desc_type before relying on
// the size.
uint32_t desc_size(const uint8_t* desc) { return layout::size_of_type(desc[layout::TYPE]); }

// Sends the descriptor front to back in chunk-sized block writes, all to the same port address. A
// 64-byte descriptor with chunk 16 takes four writes, at offsets 0, 16, 32 and 48. The callers
// check chunk, type and port beforehand, so a refused call never leaves part of a descriptor in
// the port.
int32_t push(zelio_handle dev, uint32_t chunk, const uint8_t* desc, uint32_t port) {
  const uint32_t size = desc_size(desc);
  for (uint32_t offset = 0; offset < size; offset += chunk) {
    // Copied out: the caller's record need not be word-aligned.
    uint32_t words[4];
    std::memcpy(words, desc + offset, chunk);
    zelio_block_write(dev, port, words, chunk);
  }
  return SYSAPI_OK;
}

// Writes the whole register without reading it, so bits outside the field become 0. The range
// check comes first because prep would silently drop the excess bits of a value that is too large.
int32_t set_array(zelio_handle dev, const regs::StreamArray& array, uint32_t stream, uint32_t value, uint32_t max) {
  if (bad_stream(stream) || value > max) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, array.at(stream), array.field.prep(value));
  return SYSAPI_OK;
}

int32_t get_array(zelio_handle dev, const regs::StreamArray& array, uint32_t stream, uint32_t* out,
                  bool check = true) {
  // With check false the stream goes straight into the address calculation, and the caller must
  // keep it in range.
  if (check && bad_stream(stream)) return SYSAPI_BAD_ARG;
  *out = read_field(dev, array.at(stream), array.field);
  return SYSAPI_OK;
}

// At most count + 1 reads of the id register until it holds `id`; count -1
// reads until the wait ceiling passes.
int32_t wait_id(zelio_handle dev, const regs::StreamArray& array, uint32_t stream, uint32_t id, int32_t count) {
  if (bad_stream(stream) || bad_count(count)) return SYSAPI_BAD_ARG;
  // The full mask compares all 32 bits of the id. A count of 0 means a single read.
  return sysapi_poll_reg(dev, array.at(stream), id, 0xFFFFFFFFu, count);
}

// The id and the record come from two separate reads, so they are not a snapshot: the chip may
// change one in between.
int32_t read_pair(zelio_handle dev, const regs::StreamArray& id_array, const regs::StreamArray& tag_array,
                  uint32_t stream, uint32_t* id, uint32_t* record, bool check) {
  if (check && bad_stream(stream)) return SYSAPI_BAD_ARG;
  *id = zelio_reg_read(dev, id_array.at(stream));
  *record = read_field(dev, tag_array.at(stream), tag_array.field);
  return SYSAPI_OK;
}

// The checks take transfers whose two sides move the same total, small enough to buffer.
struct Region {
  layout::Side src;
  layout::Side dst;
  // Bytes moved by one side; region_of makes sure it holds for both, so one size serves every host
  // buffer.
  uint64_t total = 0;
};

// Decodes both sides of a transfer descriptor and accepts it only if they move the same number of
// bytes. On failure the region may be partly filled and must not be used.
int32_t region_of(const uint8_t* desc, uint32_t mode, Region& region) {
  // The type is tested before the sides are decoded, since only transfer types have a source and a
  // destination to read.
  if (tse_check_transfer_type(desc) != SYSAPI_OK || mode > 1) return SYSAPI_BAD_ARG;
  region.src = layout::source_side(desc);
  region.dst = layout::destination_side(desc);
  uint64_t dst_total = 0;
  if (!walk::side_total(region.src, region.total) || !walk::side_total(region.dst, dst_total) ||
      region.total != dst_total) {
    return SYSAPI_BAD_ARG;
  }
  return SYSAPI_OK;
}

}  // namespace

int32_t tse_check_desc_type(const uint8_t* desc) {
  return layout::valid_type(desc[layout::TYPE]) ? SYSAPI_OK : SYSAPI_BAD_ARG;
}

int32_t tse_check_transfer_type(const uint8_t* desc) {
  return layout::transfer_type(desc[layout::TYPE]) ? SYSAPI_OK : SYSAPI_BAD_ARG;
}

int32_t tse_check_queue(uint32_t stream) { return check_max(stream, regs::MAX_STREAM); }
int32_t tse_check_bool(uint32_t value) { return check_max(value, 1); }
int32_t tse_check_byte(uint32_t value) { return check_max(value, 0xFF); }
int32_t tse_check_count(int32_t count) { return bad_count(count) ? SYSAPI_BAD_ARG : SYSAPI_OK; }
int32_t tse_check_threshold(uint32_t value) { return check_max(value, regs::THRESHOLD_MAX); }
int32_t tse_check_row_count(uint32_t value) { return check_max(value, regs::ROW_COUNT_MAX); }
int32_t tse_check_row_offset(uint32_t value) { return check_max(value, regs::ROW_OFFSET_MAX); }

// Every argument is checked before the first write, so -3 means that the port has received
// nothing.
int32_t tse_push_desc(zelio_handle dev, uint32_t chunk, const uint8_t* desc, uint32_t stream) {
  if (bad_chunk(chunk) || tse_check_desc_type(desc) != SYSAPI_OK || bad_stream(stream)) return SYSAPI_BAD_ARG;
  return push(dev, chunk, desc, regs::push_port(stream));
}

int32_t tse_push_desc_port2(zelio_handle dev, uint32_t chunk, const uint8_t* desc, uint32_t port) {
  if (bad_chunk(chunk) || tse_check_desc_type(desc) != SYSAPI_OK || port >= regs::NUM_PORT2) return SYSAPI_BAD_ARG;
  return push(dev, chunk, desc, regs::port2(port));
}

// Sends one raw chunk without looking at a type byte, so the caller can split a descriptor itself
// and must send the pieces in order.
int32_t tse_push_chunk(zelio_handle dev, uint32_t chunk, const uint8_t* data, uint32_t stream) {
  if (bad_chunk(chunk) || bad_stream(stream)) return SYSAPI_BAD_ARG;
  // Four words hold the largest chunk, 16 bytes, and give the block write aligned data whatever
  // the alignment of the input.
  uint32_t words[4];
  std::memcpy(words, data, chunk);
  zelio_block_write(dev, regs::push_port(stream), words, chunk);
  return SYSAPI_OK;
}

// Places the descriptor in memory at addr with one block write instead of pushing it to a port.
// The mode must be 0 or 1 but does not change what is written.
int32_t tse_write_desc(zelio_handle dev, const uint8_t* desc, uint64_t addr, uint32_t mode) {
  if (tse_check_desc_type(desc) != SYSAPI_OK || mode > 1) return SYSAPI_BAD_ARG;
  // Sized for the largest descriptor, so the copy fits for each type that passes the check.
  uint32_t words[layout::MAX_SIZE / 4];
  const uint32_t size = desc_size(desc);
  std::memcpy(words, desc, size);
  zelio_block_write(dev, addr, words, size);
  return SYSAPI_OK;
}

// Writes the descriptor one word at a time from a fixed base address. A 64-byte descriptor gives
// 16 writes, the last at base + 60.
int32_t tse_write_desc_words(zelio_handle dev, const uint8_t* desc) {
  if (tse_check_desc_type(desc) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  const uint32_t size = desc_size(desc);
  for (uint32_t i = 0; i < size / 4; ++i) {
    uint32_t word;
    std::memcpy(&word, desc + 4 * i, sizeof word);
    zelio_mem_write32(dev, regs::DESC_WORDS_BASE + 4 * i, word);
  }
  return SYSAPI_OK;
}

int32_t tse_wait_ready(zelio_handle dev, int32_t count) {
  if (bad_count(count)) return SYSAPI_BAD_ARG;
  // Looks at the ready bits alone; other bits of the register do not affect the wait.
  return sysapi_poll_reg(dev, regs::READY, 1, regs::READY_BIT.mask(), count);
}

int32_t desc_queue_set_hi_thr(zelio_handle dev, uint32_t stream, uint32_t value) {
  return set_array(dev, regs::DQ_HI_THR, stream, value, regs::THRESHOLD_MAX);
}
int32_t desc_queue_get_hi_thr(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_array(dev, regs::DQ_HI_THR, stream, out);
}
int32_t desc_queue_set_lo_thr(zelio_handle dev, uint32_t stream, uint32_t value) {
  return set_array(dev, regs::DQ_LO_THR, stream, value, regs::THRESHOLD_MAX);
}
int32_t desc_queue_get_lo_thr(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_array(dev, regs::DQ_LO_THR, stream, out);
}
int32_t desc_queue_set_row_offset(zelio_handle dev, uint32_t stream, uint32_t value) {
  return set_array(dev, regs::DQ_ROW_OFFSET, stream, value, regs::ROW_OFFSET_MAX);
}
int32_t desc_queue_get_row_offset(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_array(dev, regs::DQ_ROW_OFFSET, stream, out);
}
int32_t desc_queue_set_row_count(zelio_handle dev, uint32_t stream, uint32_t value) {
  return set_array(dev, regs::DQ_ROW_COUNT, stream, value, regs::ROW_COUNT_MAX);
}
int32_t desc_queue_get_row_count(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_array(dev, regs::DQ_ROW_COUNT, stream, out);
}
int32_t desc_queue_get_occ_count(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_array(dev, regs::DQ_OCC_COUNT, stream, out);
}

int32_t rob_queue_set_row_off(zelio_handle dev, uint32_t stream, uint32_t value) {
  return set_array(dev, regs::ROB_ROW_OFF, stream, value, regs::ROW_OFFSET_MAX);
}
// The stream is not checked on this read, unlike in the matching setter; the caller must pass
// 0..63.
int32_t rob_queue_read_row_off(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_array(dev, regs::ROB_ROW_OFF, stream, out, false);
}
// The limit handed on is the full 32-bit range, so no value is refused for its size.
int32_t rob_queue_set_row_count(zelio_handle dev, uint32_t stream, uint32_t value) {
  // The stream is checked: past 63 the array runs into the enable masks.
  return set_array(dev, regs::ROB_ROW_COUNT, stream, value, 0xFFFFFFFFu);
}
int32_t rob_queue_read_row_count(zelio_handle dev, uint32_t stream, uint32_t* out) {
  return get_array(dev, regs::ROB_ROW_COUNT, stream, out, false);
}

int32_t tse_clear_word_11ec(zelio_handle dev) {
  zelio_reg_write(dev, regs::WORD_11EC, 0);
  return SYSAPI_OK;
}

// Reads without a stream check, so the caller must keep the stream in 0..63.
int32_t rob_queue_read_pkt(zelio_handle dev, uint32_t stream, uint32_t* id, uint32_t* record) {
  return read_pair(dev, regs::ROB_PKT_ID, regs::ROB_PKT_TYPE, stream, id, record, false);
}

// The id alone ends the wait; the type is not compared.
int32_t rob_queue_wait_pkt_id(zelio_handle dev, uint32_t stream, uint32_t id, uint32_t /*type*/, int32_t count) {
  return wait_id(dev, regs::ROB_PKT_ID, stream, id, count);
}

// The answer goes to out as 1 or 0, and a mismatch still returns 0. Test out, not the return code,
// to learn whether the id matched.
int32_t rob_queue_check_pkt_id(zelio_handle dev, uint32_t* out, uint32_t stream, uint32_t id, uint32_t /*type*/) {
  if (bad_stream(stream)) return SYSAPI_BAD_ARG;
  *out = zelio_reg_read(dev, regs::ROB_PKT_ID.at(stream)) == id ? 1 : 0;
  return SYSAPI_OK;
}

int32_t tse_read_pkt_b(zelio_handle dev, uint32_t stream, uint32_t* id, uint32_t* record) {
  return read_pair(dev, regs::PKT_B_ID, regs::PKT_B_TAG, stream, id, record, true);
}

int32_t tse_read_pkt_c(zelio_handle dev, uint32_t stream, uint32_t* id, uint32_t* record) {
  return read_pair(dev, regs::PKT_C_ID, regs::PKT_C_TAG, stream, id, record, true);
}

int32_t tse_wait_pkt_b(zelio_handle dev, uint32_t stream, uint32_t id, uint32_t /*tag*/, int32_t count) {
  return wait_id(dev, regs::PKT_B_ID, stream, id, count);
}

int32_t tse_wait_pkt_c(zelio_handle dev, uint32_t stream, uint32_t id, uint32_t /*tag*/, int32_t count) {
  return wait_id(dev, regs::PKT_C_ID, stream, id, count);
}

// Reads once and reports through the return code: 0 for a match, -1 for another id, -3 for a bad
// stream.
int32_t tse_check_pkt_c(zelio_handle dev, uint32_t stream, uint32_t id, uint32_t /*tag*/) {
  if (bad_stream(stream)) return SYSAPI_BAD_ARG;
  return zelio_reg_read(dev, regs::PKT_C_ID.at(stream)) == id ? SYSAPI_OK : SYSAPI_FAIL;
}

// Replaces the enables of all 64 streams, so a stream whose bit is 0 here is turned off. The
// halves are two writes, high first, and for a moment the new high half stands beside the old low
// half.
int32_t tse_set_stream_enable_mask(zelio_handle dev, uint32_t high, uint32_t low) {
  zelio_reg_write(dev, regs::STREAM_ENABLE_HIGH, high);
  zelio_reg_write(dev, regs::STREAM_ENABLE_LOW, low);
  return SYSAPI_OK;
}

int32_t tse_get_stream_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low) {
  *high = zelio_reg_read(dev, regs::STREAM_ENABLE_HIGH);
  *low = zelio_reg_read(dev, regs::STREAM_ENABLE_LOW);
  return SYSAPI_OK;
}

int32_t tse_enable_stream(zelio_handle dev, uint32_t stream) {
  if (bad_stream(stream)) return SYSAPI_BAD_ARG;
  // Stream 37 is bit 5 of the high word, stream 5 is bit 5 of the low word. The other streams of
  // that word keep their state.
  set_bits(dev, stream < 32 ? regs::STREAM_ENABLE_LOW : regs::STREAM_ENABLE_HIGH, 1u << (stream % 32));
  return SYSAPI_OK;
}

int32_t tse_get_stream_enable(zelio_handle dev, uint32_t* out, uint32_t stream) {
  if (bad_stream(stream)) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, stream < 32 ? regs::STREAM_ENABLE_LOW : regs::STREAM_ENABLE_HIGH) >> (stream % 32)) & 1u;
  return SYSAPI_OK;
}

int32_t tse_set_ctx_enable_mask(zelio_handle dev, uint32_t value) {
  // A value with bits beyond the mask is refused, not trimmed.
  if (value > regs::CTX_ENABLE_MASK.max()) return SYSAPI_BAD_ARG;
  zelio_reg_write(dev, regs::CTX_ENABLE, value);
  return SYSAPI_OK;
}

int32_t tse_get_ctx_enable_mask(zelio_handle dev, uint32_t* out) {
  *out = read_field(dev, regs::CTX_ENABLE, regs::CTX_ENABLE_MASK);
  return SYSAPI_OK;
}

// Adds one context to those already enabled, whereas tse_set_ctx_enable_mask replaces the whole
// set.
int32_t tse_enable_ctx(zelio_handle dev, uint32_t ctx) {
  if (ctx > regs::MAX_CTX) return SYSAPI_BAD_ARG;
  set_bits(dev, regs::CTX_ENABLE, 1u << ctx);
  return SYSAPI_OK;
}

int32_t tse_get_ctx_enable(zelio_handle dev, uint32_t* out, uint32_t ctx) {
  if (ctx > regs::MAX_CTX) return SYSAPI_BAD_ARG;
  *out = (zelio_reg_read(dev, regs::CTX_ENABLE) >> ctx) & 1u;
  return SYSAPI_OK;
}

// Writes a register through the data and command pair, then waits on the status. A timeout returns
// -2 after the command has gone out, so the write may still take effect.
int32_t tse_indirect_write(zelio_handle dev, uint32_t addr, uint32_t value, int32_t count) {
  if (bad_count(count)) return SYSAPI_BAD_ARG;
  // The data must be in place before the command, because the command word carries the go bit.
  zelio_reg_write(dev, regs::INDIRECT_DATA, value);
  zelio_reg_write(dev, regs::INDIRECT_CMD, regs::INDIRECT_ADDR.prep(addr) | regs::INDIRECT_GO);
  return sysapi_poll_reg(dev, regs::INDIRECT_STATUS, 1, regs::INDIRECT_DONE.mask(), count);
}

// The bit number wraps at 32, so 33 acts on bit 1; the index selects a word 4 bytes apart and is
// not checked.
int32_t tse_set_word_2584_bit(zelio_handle dev, uint32_t index, uint32_t bit) {
  set_bits(dev, regs::WORD_2584 + 4 * index, 1u << (bit & 31));
  return SYSAPI_OK;
}

// Clears the bit in one word array, then sets it at the same position in the other, so it is never
// set by this call in both at once. Index 2 with bit 33 uses mask 2 in the words at offset 8.
int32_t tse_move_word_bit(zelio_handle dev, uint32_t index, uint32_t bit) {
  const uint32_t mask = 1u << (bit & 31);
  clear_bits(dev, regs::WORD_2584 + 4 * index, mask);
  set_bits(dev, regs::WORD_2794 + 4 * index, mask);
  return SYSAPI_OK;
}

// Writes a pattern made from the seed over the source side and reads nothing back. Run it before
// the transfer, then give tse_check_dst_pattern the same descriptor and seed afterwards.
int32_t tse_check_strided_fill(zelio_handle dev, const uint8_t* desc, uint32_t seed, uint32_t mode) {
  Region r;
  if (seed > 0xFF || region_of(desc, mode, r) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  auto pattern = walk::host_buffer(r.total);
  walk::Mover mover(dev);
  // A failed buffer or reserve gives -3 before the walk starts. The mover needs room for one run
  // of the side it walks, not for the total.
  if (!pattern || !mover.reserve(r.src.run)) return SYSAPI_BAD_ARG;
  layout::fill_pattern(pattern.get(), r.total, static_cast<uint8_t>(seed));
  mover.write_walk(r.src, 0, pattern.get());
  return SYSAPI_OK;
}

// Reads both sides back and compares them byte by byte, so it needs no seed, but the source must
// be unchanged since the transfer.
int32_t tse_check_copy(zelio_handle dev, const uint8_t* desc, uint32_t mode) {
  Region r;
  if (region_of(desc, mode, r) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  auto source = walk::host_buffer(r.total);
  auto destination = walk::host_buffer(r.total);
  walk::Mover mover(dev);
  // One mover serves both walks, so it reserves the longer of the two runs.
  if (!source || !destination || !mover.reserve(std::max(r.src.run, r.dst.run))) return SYSAPI_BAD_ARG;
  mover.read_walk(r.src, 0, source.get());
  mover.read_walk(r.dst, 0, destination.get());
  // Both buffers hold r.total bytes, because region_of refuses sides of different totals.
  return std::memcmp(source.get(), destination.get(), r.total) == 0 ? SYSAPI_OK : SYSAPI_FAIL;
}

// Rebuilds the seed's pattern on the host and compares it with the destination side. The source is
// not read, so this works even after it has been overwritten.
int32_t tse_check_dst_pattern(zelio_handle dev, const uint8_t* desc, uint32_t seed, uint32_t mode) {
  Region r;
  if (seed > 0xFF || region_of(desc, mode, r) != SYSAPI_OK) return SYSAPI_BAD_ARG;
  auto pattern = walk::host_buffer(r.total);
  auto destination = walk::host_buffer(r.total);
  walk::Mover mover(dev);
  if (!pattern || !destination || !mover.reserve(r.dst.run)) return SYSAPI_BAD_ARG;
  layout::fill_pattern(pattern.get(), r.total, static_cast<uint8_t>(seed));
  mover.read_walk(r.dst, 0, destination.get());
  return std::memcmp(pattern.get(), destination.get(), r.total) == 0 ? SYSAPI_OK : SYSAPI_FAIL;
}

// Gives the logarithm rounded down: 5 halves to 2 and then 1, which returns 2, and 255 returns 7.
// Both 0 and 1 return 0, so a caller that must tell them apart has to test for 0 itself.
int32_t tse_log2_byte(uint32_t value) {
  if (value > 0xFF) return SYSAPI_BAD_ARG;
  int32_t halvings = 0;
  while (value > 1) {
    value >>= 1;
    ++halvings;
  }
  return halvings;
}
