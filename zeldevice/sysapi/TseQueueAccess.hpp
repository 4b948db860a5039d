#pragma once
// Single-register accessors of the streaming engine's queue engines:
// prefetch engines and queues, descriptor-queue heads and counts, ROB
// registers, contexts and their counter window, processor queues and the
// register-descriptor engine. Getters take the index first and the
// out-parameter last; 0, or -3 with no register touched for an index or
// value out of range. Waits: -2 when count + 1 reads have not shown the bit,
// count -1 until the wait ceiling.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Prefetch engines (e 0..4 on the getters) and queues (set q 0..3, get q 0..4).
int32_t prefetch_engine_set_enable(zelio_handle dev, uint32_t mask);  // 0..15
int32_t prefetch_engine_get_enable(zelio_handle dev, uint32_t* out);
int32_t prefetch_queue_set_enable(zelio_handle dev, uint32_t mask);  // 0..15
int32_t prefetch_queue_get_enable(zelio_handle dev, uint32_t* out);
int32_t prefetch_engine_set_max_burst(zelio_handle dev, uint32_t value);  // 0..12
int32_t prefetch_engine_get_max_burst(zelio_handle dev, uint32_t* out);
int32_t prefetch_engine_get_act_status(zelio_handle dev, uint32_t e, uint32_t* out);
int32_t prefetch_engine_get_act_pkt_id(zelio_handle dev, uint32_t e, uint32_t* out);
int32_t prefetch_engine_get_done_pkt_id(zelio_handle dev, uint32_t e, uint32_t* out);
int32_t prefetch_queue_set_row_off(zelio_handle dev, uint32_t q, uint32_t value);    // 0..4095
int32_t prefetch_queue_get_row_off(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t prefetch_queue_set_row_count(zelio_handle dev, uint32_t q, uint32_t value);  // 0..4096
int32_t prefetch_queue_get_row_count(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t prefetch_queue_set_lo_thr(zelio_handle dev, uint32_t q, uint32_t value);  // 0..0x3FFF
int32_t prefetch_queue_get_lo_thr(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t prefetch_queue_set_hi_thr(zelio_handle dev, uint32_t q, uint32_t value);  // 0..0x3FFF
int32_t prefetch_queue_get_hi_thr(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t prefetch_queue_get_occ_cnt(zelio_handle dev, uint32_t q, uint32_t* out);  // q 0..63
int32_t prefetch_queue_get_pop_cnt(zelio_handle dev, uint32_t q, uint32_t* out);  // q 0..63
int32_t prefetch_queue_get_aful(zelio_handle dev, uint32_t q, uint32_t* out);     // q 0..3
int32_t prefetch_queue_get_amty(zelio_handle dev, uint32_t q, uint32_t* out);     // q 0..3
int32_t prefetch_queue_wait_aful(zelio_handle dev, uint32_t q, int32_t count);    // q 0..63
int32_t prefetch_queue_wait_amty(zelio_handle dev, uint32_t q, int32_t count);    // q 0..63

// Descriptor queues (streams 0..63).
int32_t desc_queue_get_aful(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_get_amty(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_wait_aful(zelio_handle dev, uint32_t stream, int32_t count);
int32_t desc_queue_wait_amty(zelio_handle dev, uint32_t stream, int32_t count);
int32_t desc_queue_get_pop_pkt_id(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_get_pop_type(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_get_head_valid(zelio_handle dev, uint32_t stream, uint32_t* out);
// The head word chosen by the selector: 0 type, 1 id, 2 and 3 the map's halves.
int32_t desc_queue_get_head_word(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_select_head_word(zelio_handle dev, uint32_t selector);  // 0..3

// ROB queues (streams 0..63): whole-word row registers, shared thresholds.
int32_t rob_queue_write_row_off(zelio_handle dev, uint32_t stream, uint32_t value);
int32_t rob_queue_get_row_off(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t rob_queue_write_row_count(zelio_handle dev, uint32_t stream, uint32_t value);
int32_t rob_queue_get_row_count(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t rob_queue_set_push_thr(zelio_handle dev, uint32_t value);  // 0..255
int32_t rob_queue_get_push_thr(zelio_handle dev, uint32_t* out);
int32_t rob_queue_set_pop_thr(zelio_handle dev, uint32_t value);  // 0..255
int32_t rob_queue_get_pop_thr(zelio_handle dev, uint32_t* out);
int32_t rob_queue_get_pkt_id(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t rob_queue_get_pkt_type(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t rob_queue_get_pop_pkt_id(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t rob_queue_get_pop_pkt_type(zelio_handle dev, uint32_t stream, uint32_t* out);

// Contexts (c 0..7).
int32_t tse_ctx_set_max_burst(zelio_handle dev, uint32_t value);  // low 4 bits, the rest kept
int32_t tse_ctx_get_max_burst(zelio_handle dev, uint32_t* out);
int32_t tse_ctx_get_act(zelio_handle dev, uint32_t* out);
int32_t tse_ctx_get_src_act(zelio_handle dev, uint32_t* out);
int32_t tse_ctx_get_dst_act(zelio_handle dev, uint32_t* out);
int32_t tse_ctx_get_act_id(zelio_handle dev, uint32_t c, uint32_t* out);
int32_t tse_ctx_get_src_act_pkt_id(zelio_handle dev, uint32_t c, uint32_t* out);
int32_t tse_ctx_get_dst_act_pkt_id(zelio_handle dev, uint32_t c, uint32_t* out);
int32_t tse_ctx_get_src_done(zelio_handle dev, uint32_t c, uint32_t* out);
int32_t tse_ctx_get_dst_done(zelio_handle dev, uint32_t c, uint32_t* out);
int32_t tse_ctx_get_src_done_pkt_id(zelio_handle dev, uint32_t c, uint32_t* out);
int32_t tse_ctx_get_dst_done_pkt_id(zelio_handle dev, uint32_t c, uint32_t* out);
// Opens the counter window on context c: bit 15 set, bits 16..18 = c, the rest kept.
int32_t tse_ctx_select_counters(zelio_handle dev, uint32_t c);
// ORs (a & 0xFF) << 15 and (b & 0xFF) << 16 into the select register.
int32_t tse_ctx_or_counter_select(zelio_handle dev, uint32_t a, uint32_t b);
int32_t tse_ctx_write_2d34_2d38(zelio_handle dev, uint32_t a, uint32_t b);  // low bytes
int32_t tse_ctx_get_counter_word(zelio_handle dev, uint32_t j, uint32_t* out);  // j 0..15

// Processor queues (q 0..31).
int32_t proc_queue_set_enable(zelio_handle dev, uint32_t mask);
int32_t proc_queue_get_enable(zelio_handle dev, uint32_t* out);
int32_t proc_queue_set_row_off(zelio_handle dev, uint32_t q, uint32_t value);  // 0..31
int32_t proc_queue_get_row_off(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_set_row_cnt(zelio_handle dev, uint32_t q, uint32_t value);  // 0..320
int32_t proc_queue_get_row_cnt(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_set_low_thr(zelio_handle dev, uint32_t q, uint32_t value);  // 0..319
int32_t proc_queue_get_low_thr(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_set_hi_thr(zelio_handle dev, uint32_t q, uint32_t value);  // 0..319
int32_t proc_queue_get_hi_thr(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_get_occ_cnt(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_get_aful(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_get_amty(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_is_pending(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_get_pending(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_read_port(zelio_handle dev, uint32_t q, uint32_t* out);
int32_t proc_queue_write_port(zelio_handle dev, uint32_t q, uint32_t value);

// Register-descriptor engine, whole words.
int32_t reg_desc_get_enable(zelio_handle dev, uint32_t* out);
int32_t reg_desc_get_act_status(zelio_handle dev, uint32_t* out);
int32_t reg_desc_get_act_pkt_id(zelio_handle dev, uint32_t* out);
int32_t reg_desc_get_done_pkt_id(zelio_handle dev, uint32_t* out);
