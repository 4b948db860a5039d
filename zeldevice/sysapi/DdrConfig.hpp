#pragma once
// The DDR configuration entries: a whole bring-up of the chip's DDR from a
// configuration binary, a board word and options, returning one result code.
// `ddr_config_bin_unified` is the one device bring-up calls; the others are
// the DDR tools' variants with their own option sets.
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

// Result codes (besides 0, -3 and the training layer's 10, 11, 256 and 512).
inline constexpr int32_t DDR_CFG_UNKNOWN_BOARD_VARIANT = 1;
inline constexpr int32_t DDR_CFG_INV_FILE = 2;
inline constexpr int32_t DDR_CFG_INV_VAR = 3;
inline constexpr int32_t DDR_CFG_PLL_LOCK = 4;
inline constexpr int32_t DDR_CFG_ALLOC_ISSUE = 5;
inline constexpr int32_t DDR_CFG_INV_BOARD = 6;
inline constexpr int32_t DDR_CFG_DATA_CHECK_FAILED = 7;

int32_t ddr_config_bin_unified(zelio_handle dev, const char* board_name, int64_t config_file, int64_t pll_en,
                               int64_t use_pllidx, int64_t bist_en, int64_t memory_part, int64_t rank,
                               int64_t workfreq, int64_t tech_16ffc_en, int64_t autolp, int64_t lpddr4x, int64_t dfs,
                               int64_t half_dp, const char* cfg_bin);

// "BIN UNIFIED": wdqupd, rxpclk, wpclk, config_file, half_dp, pll_en and freq
// are accepted and ignored; dbg_reg 1 dumps the DDR blocks. Ends with the
// self-test pass (bist_en 1: 256, 512 on failure) or the data check (7).
int32_t ddr_config_bin_unified_pll(zelio_handle dev, const char* cfg_bin, const char* board_name, int64_t wdqupd,
                                   int64_t rxpclk, int64_t wpclk, int64_t config_file, int64_t half_dp,
                                   int64_t bist_en, int64_t pll_en, int64_t freq, int64_t rank, int64_t tech_16ffc_en,
                                   int64_t use_pllidx, int64_t autolp, int64_t lpddr4x, int64_t lpddrpad4x,
                                   int64_t memory_part, int64_t dbg_reg);
// "BIN UNIFIED DFS".
int32_t ddr_config_bin_unified_dfs(zelio_handle dev, const char* cfg_bin, const char* board_name, int64_t wdqupd,
                                   int64_t rxpclk, int64_t wpclk, int64_t config_file, int64_t half_dp,
                                   int64_t bist_en, int64_t pll_en, int64_t freq, int64_t rank, int64_t tech_16ffc_en,
                                   int64_t use_pllidx, int64_t autolp, int64_t workfreq, int64_t lpddr4x,
                                   int64_t lpddrpad4x, int64_t memory_part);
// The tools' application entry: programs the PLLs of `pll_en` first.
int32_t ddr_config_bin_app(zelio_handle dev, int64_t custom, const char* filepath, const char* cfg_bin,
                           const char* board_name, int64_t wdqupd, int64_t rxpclk, int64_t wpclk, int64_t config_file,
                           int64_t half_dp, int64_t bist_en, int64_t pll_en, int64_t freq, int64_t rank,
                           int64_t tech_16ffc_en, int64_t use_pllidx);

// The first 18 positions of the "BIN UNIFIED" entry; position 14 is a frequency-request code.
int32_t ddr_config_bin_basic(zelio_handle dev, const char* cfg_bin, const char* board_name, int64_t wdqupd,
                             int64_t rxpclk, int64_t wpclk, int64_t config_file, int64_t half_dp, int64_t bist_en,
                             int64_t pll_en, int64_t freq, int64_t rank, int64_t tech_16ffc_en, int64_t freq_code,
                             int64_t autolp, int64_t lpddr4x, int64_t lpddrpad4x, int64_t memory_part);
// Driven by a parameter file of name words and numbers (read only with use_file 1).
int32_t ddr_config_with_params(zelio_handle dev, int64_t use_file, const char* param_path, const char* cfg_bin,
                               const char* board_name, int64_t dq_vref_preset, int64_t field_a, int64_t field_b,
                               int64_t config_number, int64_t half_dp, int64_t bist_count, int64_t pll_mask,
                               int64_t pll2_freq, int64_t rank, int64_t train, int64_t use_pllidx, int64_t autolp);

// PHY 2643 bit 16, then PHY 2567 bit 0: the slices take their new delays.
int32_t ddr_phy_apply_slice_updates(zelio_handle dev);
// A 7-bit mode-register VREF code in percent: from 10 %, or 22 % with bit 6, in 0.4 % steps.
double ddr_vref_code_to_percent(uint32_t code);
// Drive codes 3, 4, 7, 8, 11, 12, 15 in ohms; 0 for any other code.
double ddr_drive_code_to_ohms(uint32_t code);
// VREF window of a driver against a termination; the outputs stay as they were
// when the ratio falls in no window.
void ddr_phy_vref_from_termination(uint32_t drive_code, uint32_t numerator, uint32_t divisor, uint32_t* start,
                                   uint32_t* stop, uint32_t* range);
// Only for 900: the pad, drive, termination and VREF preset of that setting.
int32_t ddr_preset_900(zelio_handle dev, uint32_t value);
// PHY 2665 bits 0-2 = value when flag is 1.
int32_t ddr_phy_reg_field_update(zelio_handle dev, uint32_t flag, uint32_t value);

int32_t ddr_select_work_freq(zelio_handle dev, uint32_t freq_set);
int32_t ddr_lpddr4x_pad_setup(zelio_handle dev, uint32_t selector);
// Serves frequency-change requests with `code` until dfi_init_complete, printing
// the status on standard output; 10 after DDR_DFI_INIT_WAIT_LOOKS looks.
int32_t ddr_wait_dfi_init_print(zelio_handle dev, uint32_t code);
