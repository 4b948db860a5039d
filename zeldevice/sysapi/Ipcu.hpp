#pragma once
// Mailboxes (the inter-processor communication unit): 32 word FIFOs in a
// shared mailbox memory. 0, -1 (too little space or too few words, nothing
// moved), -2 (a wait ran out) or -3 (a bad index, nothing accessed).
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

inline constexpr uint32_t IPCU_BOOT_TO_MCP = 16;    // the host's boot message to MCP0
inline constexpr uint32_t IPCU_BOOT_FROM_MCP = 0;   // MCP0's answer
inline constexpr uint32_t IPCU_BOOT_WAIT_TRIES = 65536;

// Every mailbox m: base 4 m, depth 4, attributes 1 and 3.
int32_t ipcu_init_all(zelio_handle dev);
int32_t ipcu_get_fifo_count(zelio_handle dev, uint32_t mailbox, uint32_t* out);
// -1 when depth - count < n; a count above the depth has no space either.
int32_t ipcu_send(zelio_handle dev, uint32_t mailbox, uint32_t n, const uint32_t* words);
int32_t ipcu_receive(zelio_handle dev, uint32_t mailbox, uint32_t n, uint32_t* out);
// n 0..4, without looking at the count.
int32_t ipcu_write_words(zelio_handle dev, uint32_t mailbox, uint32_t n, const uint32_t* words);
int32_t ipcu_read_words(zelio_handle dev, uint32_t mailbox, uint32_t n, uint32_t* out);
// Reads the count up to `tries` times: 0 once it equals value, else -2.
int32_t ipcu_wait_fifo_count(zelio_handle dev, uint32_t mailbox, uint32_t value, uint32_t tries);
int32_t ipcu_drain(zelio_handle dev, uint32_t mailbox);
int32_t ipcu_drain_all(zelio_handle dev);
int32_t ipcu_get_base(zelio_handle dev, uint32_t mailbox, uint32_t* out);
int32_t ipcu_set_base(zelio_handle dev, uint32_t mailbox, uint32_t value);  // checks no mailbox
int32_t ipcu_get_depth(zelio_handle dev, uint32_t mailbox, uint32_t* out);
int32_t ipcu_read_depth(zelio_handle dev, uint32_t mailbox, uint32_t* record);  // into the record's first word
int32_t ipcu_set_depth(zelio_handle dev, uint32_t mailbox, uint32_t value);     // 0..64
int32_t ipcu_set_attr1(zelio_handle dev, uint32_t mailbox, uint32_t value);     // no check
int32_t ipcu_set_attr2(zelio_handle dev, uint32_t mailbox, uint32_t value);
