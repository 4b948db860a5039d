#pragma once
// Clock-and-reset block: reset and clock-enable bits, reset groups, unit and
// domain sequences, PLL programming and the chip's clock table. Every
// function returns 0, -1, -2 or -3 (composites: the OR of their steps) unless
// its comment says otherwise.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Single bits.
int32_t car_set_reset(zelio_handle dev, uint32_t bit, uint32_t value);  // bit 0..70
int32_t car_assert_reset(zelio_handle dev, uint32_t bit);
int32_t car_deassert_reset(zelio_handle dev, uint32_t bit);
int32_t car_get_reset(zelio_handle dev, uint32_t* out, uint32_t bit);
int32_t car_set_clock_enable(zelio_handle dev, uint32_t bit, uint32_t value);  // bit 0..69
int32_t car_clock_on(zelio_handle dev, uint32_t bit);
int32_t car_clock_off(zelio_handle dev, uint32_t bit);
int32_t car_get_clock_enable(zelio_handle dev, uint32_t* out, uint32_t bit);
int32_t car_write_clock_enable_word(zelio_handle dev, uint32_t word, uint32_t value);  // word 0..2
int32_t car_set_aux_control(zelio_handle dev, uint32_t bit, uint32_t value);          // bit 0..69
int32_t car_set_domain_hold(zelio_handle dev, uint32_t domain, uint32_t value);       // domain 0..14
int32_t car_set_domain_gate(zelio_handle dev, uint32_t domain, uint32_t value);
int32_t car_domain_hold_on(zelio_handle dev, uint32_t domain);
int32_t car_domain_hold_off(zelio_handle dev, uint32_t domain);
int32_t car_domain_gate_on(zelio_handle dev, uint32_t domain);
int32_t car_domain_gate_off(zelio_handle dev, uint32_t domain);
int32_t car_get_domain_hold(zelio_handle dev, uint32_t domain);  // the bit itself, or -3
int32_t car_get_domain_gate(zelio_handle dev, uint32_t domain);
int32_t car_domain_request_on(zelio_handle dev, uint32_t domain);
int32_t car_domain_request_off(zelio_handle dev, uint32_t domain);
int32_t car_get_strap_bit(zelio_handle dev, uint32_t* out, uint32_t bit);  // bit 0..8
int32_t car_get_mode(zelio_handle dev, uint32_t* out);                     // 4 with strap bit 4, else 5
// 0 when that bit of the domain ready register is set, else -1.
int32_t car_check_ready_bit17(zelio_handle dev);
int32_t car_check_ready_bit18(zelio_handle dev);
int32_t car_check_ready_bit19(zelio_handle dev);

// Reset groups of reset word 0 (one read-modify-write each).
int32_t car_assert_proc_resets(zelio_handle dev);
int32_t car_deassert_proc_resets(zelio_handle dev);
int32_t car_assert_nnp_resets(zelio_handle dev);
int32_t car_deassert_nnp_resets(zelio_handle dev);
int32_t car_assert_mcp_resets(zelio_handle dev);
int32_t car_deassert_mcp_resets(zelio_handle dev);
int32_t car_assert_vpu_resets(zelio_handle dev);
int32_t car_deassert_vpu_resets(zelio_handle dev);
int32_t car_clear_resets(zelio_handle dev);
int32_t car_release_all_resets(zelio_handle dev);

// Units: on nonzero switches on.
int32_t car_enable_unit58(zelio_handle dev, uint32_t on);
int32_t car_enable_unit55(zelio_handle dev, uint32_t on);
int32_t car_enable_unit58_only(zelio_handle dev, uint32_t on);
int32_t car_enable_unit55_only(zelio_handle dev, uint32_t on);
int32_t car_enable_unit24(zelio_handle dev, uint32_t on);
int32_t car_enable_unit32(zelio_handle dev, uint32_t on);
int32_t car_enable_unit33(zelio_handle dev, uint32_t on);
int32_t car_enable_unit34(zelio_handle dev, uint32_t on);
int32_t car_enable_unit35(zelio_handle dev, uint32_t on);
int32_t car_enable_unit36(zelio_handle dev, uint32_t on);
int32_t car_enable_unit61(zelio_handle dev, uint32_t on);
int32_t car_enable_nnp_cluster(zelio_handle dev, uint32_t on);
int32_t car_enable_nnp_subsystem(zelio_handle dev, uint32_t on);
int32_t car_cycle_nnp_subsystem(zelio_handle dev);
int32_t car_set_ddr_domain(zelio_handle dev, uint32_t on);

// Lookup tables: the entry, or -3 beyond the table.
int32_t car_map_domain_a(uint32_t index);
int32_t car_map_domain_b(uint32_t index);
int32_t car_map_proc_domain(uint32_t index);
int32_t car_map_proc_identity(uint32_t index);

// PLLs and clocks. Frequencies are whole MHz.
// Computes the dividers for four leg frequencies and programs the PLL; -3
// when they cannot be reached (or one is 0), -2 when the PLL does not lock.
int32_t car_setup_pll(zelio_handle dev, uint32_t pll, uint32_t f0, uint32_t f1, uint32_t f2, uint32_t f3,
                      uint32_t leg_enable_mask);
// Programs the PLL with bypassed legs, waits for its lock (bounded by the
// wait ceiling: -2, legs left bypassed) and then switches the enabled legs
// to the PLL output.
int32_t car_write_pll(zelio_handle dev, uint32_t pll, uint32_t range_code, uint32_t ref_div, uint32_t fb_div,
                      uint32_t leg0_div, uint32_t leg1_div, uint32_t leg2_div, uint32_t leg3_div, uint32_t exponent,
                      uint32_t leg_enable_mask);
int32_t car_set_pll_leg_bypass(zelio_handle dev, uint32_t value, uint32_t pll, uint32_t leg);
int32_t car_get_pll_leg_bypass(zelio_handle dev, uint32_t* out, uint32_t pll, uint32_t leg);
int32_t car_set_pll_leg_bypass_mask(zelio_handle dev, uint32_t pll, uint32_t values, uint32_t mask);
int32_t car_set_pll_control_bit0(zelio_handle dev, uint32_t pll, uint32_t value);
int32_t car_set_pll_hold(zelio_handle dev, uint32_t pll, uint32_t on);
int32_t car_get_pll_lock(zelio_handle dev, uint32_t pll, uint32_t* out);
int32_t car_get_pll_divider(zelio_handle dev, uint32_t pll, uint32_t leg, uint32_t* out);
int32_t car_set_pll_divider(zelio_handle dev, uint32_t pll, uint32_t leg, uint32_t value);  // legs 4..15 change nothing
int32_t car_get_pll_config(zelio_handle dev, uint32_t pll, uint32_t* exponent, uint32_t* leg0_div, uint32_t* leg1_div,
                           uint32_t* leg2_div, uint32_t* leg3_div, uint32_t* fb_div, uint32_t* ref_div,
                           uint32_t* range_code);
int32_t car_get_pll_freqs(zelio_handle dev, uint32_t pll, uint32_t* f0, uint32_t* f1, uint32_t* f2, uint32_t* f3);
int32_t car_get_clock_freqs(zelio_handle dev, uint32_t* freqs);  // 12 entries
int32_t car_get_clock_freq(zelio_handle dev, uint32_t index, uint32_t* out);
int32_t car_set_clock_source(zelio_handle dev, uint32_t clock, uint32_t source_id);
// The process-wide reference frequency (initially 25 MHz), used for the input-range code.
int32_t car_set_ref_clock(zelio_handle dev, uint32_t mhz);
int32_t car_read_pll_status(zelio_handle dev);

// Domains and monitor words.
int32_t car_wait_domain_ack(zelio_handle dev, uint32_t domain, uint32_t value, int32_t count);
int32_t car_wait_domain_idle(zelio_handle dev, uint32_t domain, int32_t count);
int32_t car_wait_domain_ready(zelio_handle dev, uint32_t domain, int32_t count);
int32_t car_domain_request_cycle(zelio_handle dev, uint32_t domain, int32_t count);
int32_t car_domain_release(zelio_handle dev, uint32_t domain, uint32_t request_domain, int32_t ack_count,
                           int32_t cycle_count, uint32_t run_cycle);
int32_t car_read_domain_regs(zelio_handle dev);
int32_t car_read_reset_regs(zelio_handle dev);
int32_t car_set_monitor_word(zelio_handle dev, uint32_t word, uint32_t value);
int32_t car_get_monitor_word(zelio_handle dev, uint32_t word, uint32_t* out);
int32_t car_get_monitor_words(zelio_handle dev, uint32_t* out);  // 4 entries
int32_t car_wait_monitor_word0(zelio_handle dev, uint32_t value, int32_t count);

// Other registers.
int32_t car_set_divider_pair(zelio_handle dev, uint32_t first, uint32_t second);
int32_t car_set_divider_pair2(zelio_handle dev, uint32_t first, uint32_t second);
int32_t car_set_rate_divider(zelio_handle dev, uint32_t rate);
int32_t car_set_ctl_field(zelio_handle dev, uint32_t value);
int32_t car_set_ctl_flag(zelio_handle dev, uint32_t flag);
int32_t car_set_ctl_flags_4_8(zelio_handle dev);

// Arithmetic (no chip access).
int32_t car_pow2(uint32_t n, uint32_t* out);  // 2^n, and 2 for n of 0 or 1
int32_t car_lcm(uint32_t a, uint32_t b, uint32_t* out);
// Input-range code of a comparison frequency; -3 (and 0xDEAD stored) outside 7..200.
int32_t car_pll_range_code(uint32_t mhz, uint32_t* out);
