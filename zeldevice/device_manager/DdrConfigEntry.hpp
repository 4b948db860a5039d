#pragma once
// The DDR configuration entry the bring-up calls: `ddr_config_bin_unified`
// unless a test sets its own.
#include <cstdint>
#include <functional>
#include <string>

#include "io/ZelioBridge.hpp"

namespace tvx::wox::proxy::device_manager {

struct DdrConfigOptions {
  std::string board_name;
  int64_t config_file = 0;
  int64_t pll_en = 0;
  int64_t use_pllidx = 0;
  int64_t bist_en = 0;
  int64_t memory_part = 0;
  int64_t rank = 0;
  int64_t workfreq = 0;
  int64_t tech_16ffc_en = 0;
  int64_t autolp = 0;
  int64_t lpddr4x = 0;
  int64_t dfs = 0;
  int64_t half_dp = 0;
  std::string cfg_bin;
};

using DdrConfigEntry = std::function<int32_t(zelio_handle dev, const DdrConfigOptions& options)>;

// Replaces the entry; an empty one restores `ddr_config_bin_unified`.
void set_ddr_config_entry(DdrConfigEntry entry);
int32_t call_ddr_config_entry(zelio_handle dev, const DdrConfigOptions& options);

}  // namespace tvx::wox::proxy::device_manager
