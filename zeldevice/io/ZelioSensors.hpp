#pragma once
// Clock, temperature, voltage and thermal-state readers over the bridge.
#include <cstdint>

#include "io/ZelioBridge.hpp"

// Clock frequencies in MHz from the chip's PLL registers; 0 (and an error
// line) when the handle holds no backend.
uint32_t zelio_get_core_clk(zelio_handle dev);
uint32_t zelio_get_sbp_clk(zelio_handle dev);
uint32_t zelio_get_nnp_clk(zelio_handle dev);
uint32_t zelio_get_ddr_clk(zelio_handle dev);

// `ctx` points to a context handle that may be empty; with flag 1 the raw
// register value is logged. The selector is not used.
uint32_t zelio_get_temperature(zelio_handle dev, uint32_t selector, const tvx::wox::zeldevice::ContextPtr* ctx);
uint32_t zelio_get_voltage(zelio_handle dev, uint32_t selector, const tvx::wox::zeldevice::ContextPtr* ctx);
// Thermal state 3..9 (9 without a backend or for an unknown field value).
uint32_t zelio_get_thermal_state(zelio_handle dev, const tvx::wox::zeldevice::ContextPtr* ctx);
