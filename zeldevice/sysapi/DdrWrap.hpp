#pragma once
// The DDR wrapper: the services that answer its frequency-change and
// low-power requests, its controls, the 0x08 setting with its handshake, and
// the status waits. Codes as in the chip system interface: 0, -1, -2, -3.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Reads of the wrapper status while a served request is still pending after
// its acknowledge; at the bound the service gives -2 and leaves the
// acknowledge set.
inline constexpr uint32_t DDR_ACK_POLL_LIMIT = 10000;
// The same for the services that sleep 100 ms between reads.
inline constexpr uint32_t DDR_ACK_SLEEP_POLL_LIMIT = 100;

// Frequency-change services: 0 when no request is pending or it was served.
int32_t ddr_freq_change_service(zelio_handle dev);
int32_t ddr_freq_change_service_idx(zelio_handle dev, uint32_t pll_index);  // 1..3
int32_t ddr_freq_change_service_cfg(zelio_handle dev, uint32_t code);
// -3 (request left unacknowledged) for frequency set 1.
int32_t ddr_freq_change_service_bypass(zelio_handle dev, uint32_t pll, uint32_t leg);
// -1 (request left unacknowledged) when the PLL does not lock.
int32_t ddr_freq_change_service_pll(zelio_handle dev);
int32_t ddr_lp_change_service(zelio_handle dev);
// Serves one request of either kind within `count` polls (the first phase at
// most five): -1 for none, one found only at the fifth poll or a bad index;
// -2 when it is not dropped within the count.
int32_t ddr_service_requests(zelio_handle dev, int32_t count);

// dfi_init_complete, then CTL 350 bit 25; -2 when either wait runs out.
int32_t ddr_wait_init_done(zelio_handle dev, int32_t count);
// Up to `count` reads until the bit is set (-1: until the wait ceiling).
int32_t ddr_wrap_wait_84_bit0(zelio_handle dev, int32_t count);
int32_t ddr_wrap_wait_84_bit3(zelio_handle dev, int32_t count);
int32_t ddr_wrap_wait_84_bit4(zelio_handle dev, int32_t count);
int32_t ddr_wrap_wait_dfi_init(zelio_handle dev, int32_t count);
int32_t ddr_wrap_wait_88_bit2(zelio_handle dev, int32_t count);

int32_t ddr_wrap_set_00(zelio_handle dev, uint32_t bit);    // 0 or 1
int32_t ddr_wrap_set_04(zelio_handle dev, uint32_t value);  // 0..3
// The 0x08 setting under the 0x00 handshake, each wait bounded by the wait
// ceiling (-2 at once when one runs out); the first also waits for dfi_init_complete.
int32_t ddr_wrap_set_08_wait(zelio_handle dev, uint32_t value);  // 0..127
int32_t ddr_wrap_set_08(zelio_handle dev, uint32_t value);
int32_t ddr_wrap_write_14(zelio_handle dev, uint32_t position, uint32_t bit);  // 0..5, 0 or 1
int32_t ddr_wrap_write_cc(zelio_handle dev, uint32_t value);                   // 0..127
int32_t ddr_wrap_set_0c_10(zelio_handle dev, uint32_t field, uint32_t bit, uint32_t selector, uint32_t value);
int32_t ddr_wrap_get_84_field(zelio_handle dev, uint32_t* out, uint32_t selector);  // 0 or 1
// Kind 0: frequency change (index = set), kind 1: low power (index = state).
int32_t ddr_wrap_get_request(zelio_handle dev, uint32_t* pending, uint32_t* index, uint32_t* kind);
int32_t ddr_wrap_get_lp_state(zelio_handle dev, uint32_t* pending, uint32_t* state);
int32_t ddr_wrap_ack_lp(zelio_handle dev, uint32_t bit);      // 0 or 1
int32_t ddr_wrap_ack_freq(zelio_handle dev, uint32_t value);  // 0..2, bit 1 = value & 1
