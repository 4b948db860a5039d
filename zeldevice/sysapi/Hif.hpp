#pragma once
// Host-interface queue registers: geometry, marks and occupancy of the 64
// queue pairs, status and enable masks, the FIFO ports, external-memory
// queues, the allocation of queue memory, space tests, the ready wait and the
// block's other control registers. Functions return 0 or -3 (a bad index or
// value, nothing accessed) unless their comment says otherwise. Two-word masks
// go high word first.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Geometry (units of 16 bytes; base 0..2047, size 0..2048) and marks (words, 0..8191).
int32_t hif_set_req_queue_base(zelio_handle dev, uint32_t qid, uint32_t base);
int32_t hif_set_rsp_queue_base(zelio_handle dev, uint32_t qid, uint32_t base);
int32_t hif_get_req_queue_base(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_rsp_queue_base(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_set_req_queue_size(zelio_handle dev, uint32_t qid, uint32_t units);
int32_t hif_set_rsp_queue_size(zelio_handle dev, uint32_t qid, uint32_t units);
int32_t hif_get_req_queue_size(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_rsp_queue_size(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_set_req_queue_watermark(zelio_handle dev, uint32_t qid, uint32_t words);
int32_t hif_set_rsp_queue_watermark(zelio_handle dev, uint32_t qid, uint32_t words);
int32_t hif_get_req_queue_watermark(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_rsp_queue_watermark(zelio_handle dev, uint32_t qid, uint32_t* out);  // checks no qid
int32_t hif_set_req_queue_full_mark(zelio_handle dev, uint32_t qid, uint32_t words);
int32_t hif_set_rsp_queue_full_mark(zelio_handle dev, uint32_t qid, uint32_t words);
int32_t hif_get_req_queue_full_mark(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_rsp_queue_full_mark(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_req_queue_occupancy(zelio_handle dev, uint32_t qid, uint32_t* out);  // words
int32_t hif_get_rsp_queue_occupancy(zelio_handle dev, uint32_t qid, uint32_t* out);

// Status and enables.
int32_t hif_get_req_status_a(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_req_status_b(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_rsp_status_a(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_rsp_status_b(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_set_req_queue_enable_mask(zelio_handle dev, uint32_t high, uint32_t low);
int32_t hif_set_rsp_queue_enable_mask(zelio_handle dev, uint32_t high, uint32_t low);
int32_t hif_get_req_queue_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low);
int32_t hif_get_rsp_queue_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low);
int32_t hif_enable_req_queue(zelio_handle dev, uint32_t qid);
int32_t hif_enable_rsp_queue(zelio_handle dev, uint32_t qid);
int32_t hif_get_req_queue_enable(zelio_handle dev, uint32_t* out, uint32_t qid);
int32_t hif_get_rsp_queue_enable(zelio_handle dev, uint32_t* out, uint32_t qid);
int32_t hif_set_req_ext_queue_enable_mask(zelio_handle dev, uint32_t high, uint32_t low);
int32_t hif_set_rsp_ext_queue_enable_mask(zelio_handle dev, uint32_t high, uint32_t low);
int32_t hif_get_req_ext_queue_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low);
int32_t hif_get_rsp_ext_queue_enable_mask(zelio_handle dev, uint32_t* high, uint32_t* low);

// FIFO ports: total bytes (at most 0x1FFFFE) in block transfers of chunk
// bytes, all to the port; a last block shorter than chunk moves only what is
// left. Chunk 0 gives -3. The req pop and rsp push serve chip-side software.
int32_t hif_push_req_data(zelio_handle dev, uint32_t qid, uint32_t chunk, uint32_t total, const uint32_t* source);
int32_t hif_pop_req_data(zelio_handle dev, uint32_t qid, uint32_t chunk, uint32_t total, uint32_t* destination);
int32_t hif_push_rsp_data(zelio_handle dev, uint32_t qid, uint32_t chunk, uint32_t total, const uint32_t* source);
int32_t hif_pop_rsp_data(zelio_handle dev, uint32_t qid, uint32_t chunk, uint32_t total, uint32_t* destination);

// External-memory queues (offsets and sizes in bytes).
int32_t hif_set_req_ext_queue_addr(zelio_handle dev, uint32_t qid, uint64_t address);
int32_t hif_set_rsp_ext_queue_addr(zelio_handle dev, uint32_t qid, uint64_t address);
int32_t hif_get_req_ext_queue_addr(zelio_handle dev, uint32_t qid, uint64_t* out);
int32_t hif_get_rsp_ext_queue_addr(zelio_handle dev, uint32_t qid, uint64_t* out);
int32_t hif_set_req_ext_queue_head(zelio_handle dev, uint32_t qid, uint32_t offset);
int32_t hif_set_rsp_ext_queue_head(zelio_handle dev, uint32_t qid, uint32_t offset);
int32_t hif_set_req_ext_queue_tail(zelio_handle dev, uint32_t qid, uint32_t offset);
int32_t hif_set_rsp_ext_queue_tail(zelio_handle dev, uint32_t qid, uint32_t offset);
int32_t hif_get_req_ext_queue_head(zelio_handle dev, uint32_t qid, uint64_t* out);
int32_t hif_get_req_ext_queue_tail(zelio_handle dev, uint32_t qid, uint64_t* out);
int32_t hif_get_rsp_ext_queue_head(zelio_handle dev, uint32_t qid, uint64_t* out);
int32_t hif_get_rsp_ext_queue_tail(zelio_handle dev, uint32_t qid, uint64_t* out);
int32_t hif_set_ext_queue_size(zelio_handle dev, uint32_t qid, uint32_t bytes);      // request; bytes <= 0x1FFFFE
int32_t hif_set_rsp_ext_queue_size(zelio_handle dev, uint32_t qid, uint32_t bytes);  // bytes & 0x1FFFFF
int32_t hif_get_req_ext_queue_size(zelio_handle dev, uint32_t qid, uint32_t* out);   // checks no qid
int32_t hif_get_rsp_ext_queue_size(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_req_ext_queue_level(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_rsp_ext_queue_level(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_set_req_ext_threshold(zelio_handle dev, uint32_t value);
int32_t hif_set_rsp_ext_threshold(zelio_handle dev, uint32_t value);
// Free bytes: a request queue keeps one 16-byte slot empty, a response queue none.
int32_t hif_get_req_ext_queue_free(zelio_handle dev, uint32_t qid, uint32_t* out);
int32_t hif_get_rsp_ext_queue_free(zelio_handle dev, uint32_t qid, uint64_t* out);

// Allocation of the 2048 units among enabled queues: request queues first in
// qid order, then response queues. All return 0.
int32_t hif_alloc_queues_marks(zelio_handle dev, uint32_t rsp_watermark, uint32_t req_watermark, uint64_t rsp_mask,
                               uint64_t req_mask);
int32_t hif_alloc_queues_even(zelio_handle dev, uint64_t rsp_mask, uint64_t req_mask);
int32_t hif_alloc_queues_fixed(zelio_handle dev, uint32_t size, uint64_t rsp_mask, uint64_t req_mask);
int32_t hif_alloc_queues_fixed_words(zelio_handle dev, uint32_t size, uint32_t rsp_high, uint32_t rsp_low,
                                     uint32_t req_high, uint32_t req_low);
// One direction from unit 0; the other queues are left as they are.
int32_t hif_alloc_req_queues(zelio_handle dev, uint32_t size, uint64_t mask);
int32_t hif_alloc_rsp_queues(zelio_handle dev, uint32_t size, uint64_t mask);
// One direction from `first`; the other queues of it get size 0.
int32_t hif_alloc_req_queues_from(zelio_handle dev, uint32_t size, uint32_t high, uint32_t low, uint32_t first);
int32_t hif_alloc_rsp_queues_from(zelio_handle dev, uint32_t size, uint32_t high, uint32_t low, uint32_t first);
int32_t hif_set_req_full_marks(zelio_handle dev, uint32_t value, uint64_t mask);
int32_t hif_set_rsp_full_marks(zelio_handle dev, uint32_t value, uint64_t mask);
int32_t hif_set_req_watermarks(zelio_handle dev, uint32_t value, uint64_t mask);
int32_t hif_set_rsp_watermarks(zelio_handle dev, uint32_t value, uint64_t mask);
int32_t hif_set_req_full_marks_words(zelio_handle dev, uint32_t value, uint32_t high, uint32_t low);
int32_t hif_set_rsp_full_marks_words(zelio_handle dev, uint32_t value, uint32_t high, uint32_t low);
int32_t hif_set_req_watermarks_words(zelio_handle dev, uint32_t value, uint32_t high, uint32_t low);
int32_t hif_set_rsp_watermarks_words(zelio_handle dev, uint32_t value, uint32_t high, uint32_t low);

// Space tests: 1 or 0. Room: 4 x size - n >= occupancy; an n above 4 x size
// never has room. A bad qid reads nothing and tests values of 0.
int32_t hif_req_queue_has(zelio_handle dev, uint32_t qid, uint32_t n);
int32_t hif_rsp_queue_has(zelio_handle dev, uint32_t qid, uint32_t n);
int32_t hif_req_queue_room(zelio_handle dev, uint32_t qid, uint32_t n);
int32_t hif_rsp_queue_room(zelio_handle dev, uint32_t qid, uint32_t n);
int32_t hif_queue_pair_ready(zelio_handle dev, uint32_t qid, uint32_t n, uint32_t m);

// Reads the ready bit at most count + 1 times: 0 once it is set, else -2, with
// *ready holding what the last read saw (a bit seen on the last permitted read
// still gives -2). Count -1: until the wait ceiling passes; below -1: -3.
int32_t hif_wait_ready(zelio_handle dev, uint32_t* ready, int32_t count);

// Other registers.
int32_t hif_set_mode_select(zelio_handle dev, uint32_t selector);  // 0..10
int32_t hif_set_region(zelio_handle dev, uint32_t region, uint64_t start, uint64_t end);  // region 0..31
int32_t hif_set_region_bit0(zelio_handle dev, uint32_t region, uint32_t value);
int32_t hif_set_region_bit1(zelio_handle dev, uint32_t region, uint32_t value);
int32_t hif_set_region_bit2(zelio_handle dev, uint32_t region, uint32_t value);
int32_t hif_set_region_valid(zelio_handle dev, uint32_t region, uint32_t value);
int32_t hif_set_ctl_a_bit0(zelio_handle dev, uint32_t value);  // 0..1
int32_t hif_set_ctl_b_bit0(zelio_handle dev, uint32_t value);
int32_t hif_set_ctl_b_bit1(zelio_handle dev, uint32_t value);
int32_t hif_get_capture_status(zelio_handle dev, uint32_t* s0, uint32_t* s1, uint32_t* s2, uint32_t* s3, uint32_t* s4,
                               uint64_t* v0, uint64_t* v1);
#define HIF_DECLARE_WINDOW(w)                                                                                     \
  int32_t hif_set_window##w(zelio_handle dev, uint32_t high_a, uint32_t low_a, uint32_t high_b, uint32_t low_b, \
                            uint32_t high_c, uint32_t low_c);
HIF_DECLARE_WINDOW(0)
HIF_DECLARE_WINDOW(1)
HIF_DECLARE_WINDOW(2)
HIF_DECLARE_WINDOW(3)
HIF_DECLARE_WINDOW(4)
HIF_DECLARE_WINDOW(5)
HIF_DECLARE_WINDOW(6)
HIF_DECLARE_WINDOW(7)
#undef HIF_DECLARE_WINDOW
