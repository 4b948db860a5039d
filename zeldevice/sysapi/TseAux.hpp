#pragma once
// Streaming-engine auxiliary registers: the record log, reduction results,
// the command register, two address-window tables with their status groups,
// map tables, a region and single control words. Functions return 0 or -3 (a
// bad argument, nothing accessed) unless their comment says otherwise; the
// window-table and status-group operations do not check n.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

int32_t tse_log_set_base(zelio_handle dev, uint64_t addr);
int32_t tse_log_set_size(zelio_handle dev, uint32_t size);  // 0..0xFFFFFF
int32_t tse_log_set_control(zelio_handle dev, uint32_t a, uint32_t b, uint32_t c);
// Base, size, high control bits, control word. A size above 0xFFFFFF is not
// written, the rest still is, and the result is -3.
int32_t tse_log_start(zelio_handle dev, uint32_t high_bits, uint64_t base, uint32_t size, uint32_t a, uint32_t b,
                      uint32_t c);
int32_t tse_log_start_with_flag(zelio_handle dev, uint32_t flag, uint64_t base, uint32_t size, uint32_t a,
                                uint32_t b, uint32_t c);
int32_t tse_log_get_count(zelio_handle dev, uint32_t* out);
int32_t tse_log_get_aux(zelio_handle dev, uint32_t* out);
// Polls the status until idle: 0, or -2 (count -1: at the wait ceiling).
int32_t tse_log_wait_idle(zelio_handle dev, int32_t count);
// Stops the log, waits for idle, sleeps 10 s, then reads `records` records
// from `base`; each of type 29 stores its values A and B into table[index]
// (two words, A first). Indices outside the table's `entries` are skipped
// with a warning. -2 when the log does not go idle.
int32_t tse_log_collect(zelio_handle dev, uint64_t base, uint32_t records, uint32_t (*table)[2], uint32_t entries,
                        uint32_t flag, int32_t count);
// Stops the log, waits for idle and writes the records it counts to `path`.
// -1 with an error line when the file cannot be written.
int32_t tse_log_save(zelio_handle dev, uint64_t base, const char* path, uint32_t flag, int32_t count);

int32_t tse_reduce_get_r0(zelio_handle dev, uint32_t* out);
int32_t tse_reduce_get_r1(zelio_handle dev, uint32_t* out);
int32_t tse_reduce_get_r2(zelio_handle dev, uint32_t* out);

int32_t tse_cmd_write(zelio_handle dev, uint32_t b, uint32_t c, const uint16_t* value);
int32_t tse_cmd_clear(zelio_handle dev);

int32_t tse_window_a_set_range(zelio_handle dev, uint32_t n, uint64_t first, uint64_t second);
int32_t tse_window_b_set_range(zelio_handle dev, uint32_t n, uint64_t first, uint64_t second);
// The flag takes the value's low bit and the entry's enable bit is set.
int32_t tse_window_a_set_flag0(zelio_handle dev, uint32_t n, uint32_t value);
int32_t tse_window_a_set_flag1(zelio_handle dev, uint32_t n, uint32_t value);
int32_t tse_window_a_set_flag2(zelio_handle dev, uint32_t n, uint32_t value);
int32_t tse_window_b_set_flag0(zelio_handle dev, uint32_t n, uint32_t value);
int32_t tse_window_b_set_flag1(zelio_handle dev, uint32_t n, uint32_t value);
int32_t tse_window_b_set_flag2(zelio_handle dev, uint32_t n, uint32_t value);
int32_t tse_window_a_enable(zelio_handle dev, uint32_t n);
int32_t tse_window_b_enable(zelio_handle dev, uint32_t n);
int32_t tse_window_a_ctl_bit0(zelio_handle dev, uint32_t value);
int32_t tse_window_a_ctl_bit1(zelio_handle dev, uint32_t value);
int32_t tse_window_b_ctl_bit0(zelio_handle dev, uint32_t value);
int32_t tse_window_b_ctl_bit1(zelio_handle dev, uint32_t value);
int32_t tse_window_b_ctl2_bit0(zelio_handle dev, uint32_t value);

int32_t tse_status_group_read(zelio_handle dev, uint32_t* w0, uint32_t* w1, uint32_t* w2, uint32_t* w3, uint32_t* w4,
                              uint64_t* v0, uint64_t* v1);
int32_t tse_status_group_read_n(zelio_handle dev, uint32_t* w0, uint32_t* w1, uint32_t* w2, uint32_t* w3,
                                uint32_t* w4, uint64_t* v0, uint64_t* v1, uint32_t n);

// Reads word c of the bit-mask array and writes back only its bit b.
int32_t tse_mask_keep_bit(zelio_handle dev, uint32_t b, uint32_t c);
int32_t tse_map_set_entry(zelio_handle dev, uint32_t entry, uint32_t value, uint32_t table);  // 0..31, 0..31, 0..3
int32_t tse_map_set_word(zelio_handle dev, uint32_t value, uint32_t table);                   // 0..3
int32_t tse_region_set(zelio_handle dev, uint64_t addr, uint32_t size);                       // 24-bit size

int32_t tse_aux_init_27c0(zelio_handle dev);
int32_t tse_aux_write_2750(zelio_handle dev, uint32_t value);
int32_t tse_aux_set_2580_bit0(zelio_handle dev, uint32_t value);
int32_t tse_aux_set_240c_bit0(zelio_handle dev, uint32_t value);
int32_t tse_aux_clear_2414(zelio_handle dev);
int32_t tse_aux_set_2414(zelio_handle dev);

// The control register shared with the queue engines.
int32_t tse_ctrl_set_field2(zelio_handle dev, uint32_t value);
int32_t tse_ctrl_write_bit15(zelio_handle dev, uint32_t value);
int32_t tse_ctrl_write_bit15_byte(zelio_handle dev, uint32_t value);
int32_t tse_ctrl_set_high_bits(zelio_handle dev, uint32_t value);
