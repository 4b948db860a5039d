#pragma once
// Streaming-engine stream side: descriptor and chunk pushes, the ready wait,
// descriptor-queue and ROB registers, packet ids and their waits, enable
// masks, the indirect port and three end-to-end transfer checks. Functions
// return 0 or -3 (a bad index or value, nothing accessed) unless their
// comment says otherwise. Waits with count -1 end at the wait ceiling with -2.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Checks: 0 or -3.
int32_t tse_check_desc_type(const uint8_t* desc);
int32_t tse_check_transfer_type(const uint8_t* desc);
int32_t tse_check_queue(uint32_t stream);
int32_t tse_check_bool(uint32_t value);
int32_t tse_check_byte(uint32_t value);
int32_t tse_check_count(int32_t count);
int32_t tse_check_threshold(uint32_t value);
int32_t tse_check_row_count(uint32_t value);
int32_t tse_check_row_offset(uint32_t value);

// The descriptor in chunk-sized block writes (chunk 4, 8 or 16) to one port.
int32_t tse_push_desc(zelio_handle dev, uint32_t chunk, const uint8_t* desc, uint32_t stream);
int32_t tse_push_desc_port2(zelio_handle dev, uint32_t chunk, const uint8_t* desc, uint32_t port);
int32_t tse_push_chunk(zelio_handle dev, uint32_t chunk, const uint8_t* data, uint32_t stream);
// The whole descriptor in one block write; mode 0..1 is only checked.
int32_t tse_write_desc(zelio_handle dev, const uint8_t* desc, uint64_t addr, uint32_t mode);
// Its words one by one to external memory from 0x80000000.
int32_t tse_write_desc_words(zelio_handle dev, const uint8_t* desc);

// sysapi_poll_reg on the ready bit: 0 once ready.
int32_t tse_wait_ready(zelio_handle dev, int32_t count);

int32_t desc_queue_set_hi_thr(zelio_handle dev, uint32_t stream, uint32_t value);
int32_t desc_queue_get_hi_thr(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_set_lo_thr(zelio_handle dev, uint32_t stream, uint32_t value);
int32_t desc_queue_get_lo_thr(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_set_row_offset(zelio_handle dev, uint32_t stream, uint32_t value);
int32_t desc_queue_get_row_offset(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_set_row_count(zelio_handle dev, uint32_t stream, uint32_t value);
int32_t desc_queue_get_row_count(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_get_occ_count(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t rob_queue_set_row_off(zelio_handle dev, uint32_t stream, uint32_t value);  // 6 bits kept
int32_t rob_queue_read_row_off(zelio_handle dev, uint32_t stream, uint32_t* out);  // checks no stream
int32_t rob_queue_set_row_count(zelio_handle dev, uint32_t stream, uint32_t value);  // 7 bits kept
int32_t rob_queue_read_row_count(zelio_handle dev, uint32_t stream, uint32_t* out);  // checks no stream
int32_t tse_clear_word_11ec(zelio_handle dev);

// Packet ids. The type or tag arguments are taken and not compared.
int32_t rob_queue_read_pkt(zelio_handle dev, uint32_t stream, uint32_t* id, uint32_t* record);  // checks no stream
// At most count + 1 reads until PKT_ID equals id: 0, else -2.
int32_t rob_queue_wait_pkt_id(zelio_handle dev, uint32_t stream, uint32_t id, uint32_t type, int32_t count);
// *out = 1 when PKT_ID equals id, else 0.
int32_t rob_queue_check_pkt_id(zelio_handle dev, uint32_t* out, uint32_t stream, uint32_t id, uint32_t type);
int32_t tse_read_pkt_b(zelio_handle dev, uint32_t stream, uint32_t* id, uint32_t* record);
int32_t tse_read_pkt_c(zelio_handle dev, uint32_t stream, uint32_t* id, uint32_t* record);
int32_t tse_wait_pkt_b(zelio_handle dev, uint32_t stream, uint32_t id, uint32_t tag, int32_t count);
int32_t tse_wait_pkt_c(zelio_handle dev, uint32_t stream, uint32_t id, uint32_t tag, int32_t count);
// 0 when array C's id equals id, else -1.
int32_t tse_check_pkt_c(zelio_handle dev, uint32_t stream, uint32_t id, uint32_t tag);

int32_t tse_set_stream_enable_mask(zelio_handle dev, uint32_t high, uint32_t low);
int32_t tse_get_stream_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low);
int32_t tse_enable_stream(zelio_handle dev, uint32_t stream);
int32_t tse_get_stream_enable(zelio_handle dev, uint32_t* out, uint32_t stream);
int32_t tse_set_ctx_enable_mask(zelio_handle dev, uint32_t value);  // 0..255
int32_t tse_get_ctx_enable_mask(zelio_handle dev, uint32_t* out);
int32_t tse_enable_ctx(zelio_handle dev, uint32_t ctx);  // 0..7
int32_t tse_get_ctx_enable(zelio_handle dev, uint32_t* out, uint32_t ctx);

// Data, then command (address bits 0..23 with bit 30), then the done wait
// (count + 1 status reads at most): 0, or -2.
int32_t tse_indirect_write(zelio_handle dev, uint32_t addr, uint32_t value, int32_t count);
int32_t tse_set_word_2584_bit(zelio_handle dev, uint32_t index, uint32_t bit);
int32_t tse_move_word_bit(zelio_handle dev, uint32_t index, uint32_t bit);

// End-to-end checks of a transfer descriptor (seed 0..255, mode 0..1 only
// checked). A descriptor whose sides move different totals, or whose region
// is too large to buffer, gives -3.
// Writes the seed's pattern run by run over the source region.
int32_t tse_check_strided_fill(zelio_handle dev, const uint8_t* desc, uint32_t seed, uint32_t mode);
// Source and destination regions equal: 0, else -1.
int32_t tse_check_copy(zelio_handle dev, const uint8_t* desc, uint32_t mode);
// Destination region equal to the seed's pattern: 0, else -1.
int32_t tse_check_dst_pattern(zelio_handle dev, const uint8_t* desc, uint32_t seed, uint32_t mode);

// Floor of the base-2 logarithm of 1..255; 0 for 0; -3 above 255.
int32_t tse_log2_byte(uint32_t value);
