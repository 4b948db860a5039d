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
inline constexpr int32_t DDR_CFG_PLL_LOCK = 4;
inline constexpr int32_t DDR_CFG_ALLOC_ISSUE = 5;
inline constexpr int32_t DDR_CFG_INV_BOARD = 6;
inline constexpr int32_t DDR_CFG_DATA_CHECK_FAILED = 7;

int32_t ddr_config_bin_unified(zelio_handle dev, const char* board_name, int64_t config_file, int64_t pll_en,
                               int64_t use_pllidx, int64_t bist_en, int64_t memory_part, int64_t rank,
                               int64_t workfreq, int64_t tech_16ffc_en, int64_t autolp, int64_t lpddr4x, int64_t dfs,
                               int64_t half_dp, const char* cfg_bin);

// "BIN UNIFIED": wdqupd, rxpclk, wpclk, config_file, half_dp, pll_en and freq
// are accepted and ignored; dbg_reg 1 dumps the DDR blocks.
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

int32_t ddr_select_work_freq(zelio_handle dev, uint32_t freq_set);
int32_t ddr_lpddr4x_pad_setup(zelio_handle dev, uint32_t selector);
// Serves frequency-change requests with `code` until dfi_init_complete, printing
// the status on standard output; 10 after DDR_DFI_INIT_WAIT_LOOKS looks.
int32_t ddr_wait_dfi_init_print(zelio_handle dev, uint32_t code);
