#pragma once
// Streaming-engine queue engines: sharing the queue memories among enabled
// queues, occupancy and traffic sums, ROB occupancy, the processor-queue
// message pop and the word-wise port push. Functions return 0 or -3 (a bad
// index or value, nothing accessed) unless their comment says otherwise.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Splits the 256 descriptor-queue rows evenly among the streams of the mask
// (0: -3); cleared streams get ROW_COUNT 0 and keep their other registers.
int32_t desc_queues_configure(zelio_handle dev, uint64_t mask);
// Splits the 32 processor-queue rows evenly among the queues of the mask (0: -3).
int32_t proc_queues_configure(zelio_handle dev, uint32_t mask);
// As above for the first n (1..64) streams of an order of 0..63, shuffled
// by the PRBS when shuffle is 1. The order (64 entries, from malloc, freed by
// the caller) comes back through *order; -1 when it cannot be allocated.
int32_t desc_queues_configure_count(zelio_handle dev, uint32_t** order, uint32_t n, uint32_t shuffle);
// The first n (1..32) queues of an order: with natural 1 0..31, all shuffled;
// with natural 0 0, 1, 10..31, 2..9, only the first 24 shuffled. The order
// (32 entries, from malloc) is the caller's; -1 when it cannot be allocated.
int32_t proc_queues_configure_count(zelio_handle dev, uint32_t** order, uint32_t n, uint32_t shuffle,
                                    uint32_t natural);
// Enables the prefetch engines and queues of the mask (1..15) and splits
// their rows, at most 4095 per queue; cleared queues are not written.
int32_t prefetch_queues_configure(zelio_handle dev, uint32_t mask);

// 32-bit sums that wrap.
int32_t tse_queues_occupancy(zelio_handle dev, uint32_t* out);
int32_t tse_queues_pop_total(zelio_handle dev, uint32_t* out);
int32_t desc_queues_done_total(zelio_handle dev, uint32_t* out);

int32_t desc_queue_get_pop_count(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t desc_queue_get_done_count(zelio_handle dev, uint32_t stream, uint32_t* out);
int32_t rob_queue_get_occ_count(zelio_handle dev, uint32_t stream, uint32_t* out);

// -1 when no queue holds a message, else 0.
int32_t proc_queue_check_pending(zelio_handle dev);
int32_t proc_queue_get_pending_status(zelio_handle dev, uint32_t* out);
// Pops one message of queue q: second word and payload (room for 15 words)
// out, byte count 4 * payload words, the tag written back as the
// acknowledgement. -1, without touching the port, when none waits.
int32_t proc_queue_pop_message(zelio_handle dev, uint32_t q, uint32_t* payload, uint32_t* bytes, uint32_t* second);

// One word to port p (0..63) of the second port array.
int32_t tse_port_write(zelio_handle dev, uint32_t port, uint32_t word);
// The descriptor word by word to port p; piece must be 4.
int32_t tse_port_push_desc(zelio_handle dev, uint32_t piece, const uint8_t* desc, uint32_t port);
