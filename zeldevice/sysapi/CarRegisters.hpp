#pragma once
// Register map of the clock-and-reset block (0x10006000..0x100060FF).
#include <array>
#include <cstdint>

#include "sysapi/RegisterField.hpp"

namespace tvx::wox::zeldevice::sysapi::car {

inline constexpr uint32_t NUM_PLLS = 4;
inline constexpr uint32_t NUM_LEGS = 4;
inline constexpr uint32_t NUM_DOMAINS = 15;
inline constexpr uint32_t NUM_CLOCKS = 12;
inline constexpr uint32_t MAX_RESET_BIT = 70;
inline constexpr uint32_t MAX_CLOCK_ENABLE_BIT = 69;
inline constexpr uint32_t MAX_AUX_CONTROL_BIT = 69;
inline constexpr uint32_t MAX_STRAP_BIT = 8;
inline constexpr uint32_t MAX_CTL_FLAG = 8;
inline constexpr uint32_t NUM_MONITOR_WORDS = 4;

struct PllRegs {
  uint32_t config;
  uint32_t control;
};
inline constexpr std::array<PllRegs, NUM_PLLS> PLL = {{
    {0x10006000, 0x10006004},
    {0x10006008, 0x1000600C},
    {0x1000603C, 0x10006040},
    {0x10006044, 0x10006048},
}};

inline constexpr uint32_t CLOCK_SOURCE = 0x10006010;
// Bits 0..31, 32..63 and 64..69 (1 = clock on).
inline constexpr std::array<uint32_t, 3> CLOCK_ENABLE = {0x10006014, 0x10006018, 0x10006054};
// Bits 0..31, 32..63 and 64..70 in bits 0..6 of the third word (1 = held).
inline constexpr std::array<uint32_t, 3> RESET = {0x1000601C, 0x10006020, 0x10006058};
inline constexpr std::array<uint32_t, 3> AUX_CONTROL = {0x10006024, 0x10006028, 0x1000605C};
// Domain d requests with bit 7 + d of the third reset word.
inline constexpr uint32_t DOMAIN_REQUEST = 0x10006058;
inline constexpr uint32_t DOMAIN_REQUEST_FIRST_BIT = 7;
inline constexpr uint32_t PLL_LOCK_STATUS = 0x1000602C;
inline constexpr uint32_t PLL_LOCK_FIRST_BIT = 16;
inline constexpr uint32_t DOMAIN_HOLD = 0x10006030;
inline constexpr uint32_t DOMAIN_GATE = 0x10006034;
inline constexpr uint32_t DOMAIN_ACK = 0x10006038;
inline constexpr uint32_t DIVIDER_PAIR = 0x1000604C;
inline constexpr uint32_t DIVIDER_PAIR2 = 0x10006050;
inline constexpr uint32_t CTL_FLAGS = 0x1000606C;
inline constexpr RegField CTL_FIELD{9, 11};
inline constexpr RegField CTL_FLAGS_4_8{4, 8};
inline constexpr uint32_t STRAP = 0x10006070;
inline constexpr uint32_t STRAP_MODE_BIT = 4;
inline constexpr uint32_t DOMAIN_BUSY = 0x10006074;
inline constexpr uint32_t DOMAIN_READY = 0x10006078;
inline constexpr std::array<uint32_t, 2> RATE_DIVIDER = {0x1000607C, 0x10006080};
inline constexpr uint32_t MONITOR_WORD0 = 0x10006084;

// Reset word 1 with the DDR subsystem (46, 48..54) held and all else released.
inline constexpr uint32_t DDR_DOMAIN_OFF_RESETS = 0x007F4000;
inline constexpr uint32_t DDR_DOMAIN = 2;

// PLL configuration register.
inline constexpr RegField PLL_REF_DIV{0, 5};
inline constexpr RegField PLL_FB_DIV{6, 14};
inline constexpr std::array<RegField, NUM_LEGS> PLL_LEG_DIV = {{{15, 18}, {19, 22}, {23, 26}, {27, 30}}};
inline constexpr RegField PLL_CONFIG_KEEP = bit_field(31);

// PLL control register.
inline constexpr RegField PLL_CTL_BIT0 = bit_field(0);
inline constexpr RegField PLL_CTL_PROGRAM{1, 4};
inline constexpr RegField PLL_CTL_RANGE{5, 7};
inline constexpr RegField PLL_CTL_EXPONENT{8, 10};
inline constexpr uint32_t PLL_CTL_HOLD = (1u << 11) | (1u << 13);
inline constexpr uint32_t PLL_CTL_BYPASS_FIRST_BIT = 14;
inline constexpr RegField PLL_CTL_BYPASS{14, 17};

// Clock-source ids: 2..17 name PLL outputs as 4 x PLL + leg + 2; 0 and 1 are bit 4.
struct SourceChoice {
  uint32_t id;
  uint32_t field_value;
};
struct ClockSelector {
  RegField field;
  std::array<SourceChoice, 16> choices;
  uint32_t num_choices;
};
constexpr std::array<SourceChoice, 16> pll_output_choices() {
  std::array<SourceChoice, 16> choices{};
  for (uint32_t i = 0; i < 16; ++i) choices[i] = {i + 2, i};
  return choices;
}
inline constexpr std::array<ClockSelector, 4> CLOCK_SELECTORS = {{
    {RegField{0, 2}, {{{4, 0}, {8, 1}, {12, 2}, {17, 4}}}, 4},  // DDR clock
    {bit_field(4), {{{0, 0}, {1, 1}}}, 2},
    {RegField{5, 6}, {{{5, 0}, {9, 1}, {13, 2}}}, 3},  // L2M clock
    {RegField{8, 11}, pll_output_choices(), 16},
}};
inline constexpr uint32_t MAX_CLOCK_SOURCE_ID = 18;
inline constexpr RegField DDR_CLOCK_SOURCE{0, 2};

// Clock table: index -> PLL output (the DDR clock follows its selector).
struct PllOutput {
  uint32_t pll;
  uint32_t leg;
};
inline constexpr std::array<PllOutput, NUM_CLOCKS - 1> CLOCK_TABLE = {{
    {0, 0},  // 0 SYS_CLK
    {0, 1},  // 1 USB_CLK
    {1, 0},  // 2 MCP_CLK
    {1, 0},  // 3 MCP_UNCORE_CLK
    {1, 1},  // 4 VPU_CLK
    {1, 1},  // 5 VPU_UNCORE_CLK
    {2, 0},  // 6 NNP_CLK
    {2, 3},  // 7 PCIE_CLK
    {3, 0},  // 8 APB_CLK
    {3, 1},  // 9 XSPI_CLK
    {3, 2},  // 10 SBP_CLK
}};
inline constexpr uint32_t DDR_CLOCK_INDEX = 11;
// DDR clock by the selector field value 0, 1, 2; any other value is PLL3 leg 3.
inline constexpr std::array<PllOutput, 4> DDR_CLOCK_OUTPUTS = {{{0, 2}, {1, 2}, {2, 2}, {3, 3}}};

inline constexpr uint32_t CLOCK_INDEX_CORE = 0;
inline constexpr uint32_t CLOCK_INDEX_NNP = 6;
inline constexpr uint32_t CLOCK_INDEX_SBP = 10;
inline constexpr uint32_t CLOCK_INDEX_DDR = 11;

// A leg on the reference clock reports this frequency.
inline constexpr uint32_t BYPASS_FREQ_MHZ = 25;
inline constexpr uint32_t DEFAULT_REF_CLOCK_MHZ = 25;

// Lookup tables.
inline constexpr std::array<uint32_t, 15> MAP_DOMAIN_A = {14, 13, 6, 5, 4, 3, 10, 9, 8, 7, 12, 11, 1, 2, 0};
inline constexpr std::array<uint32_t, 15> MAP_DOMAIN_B = {14, 12, 13, 5, 4, 3, 2, 9, 8, 7, 6, 11, 10, 1, 0};
inline constexpr std::array<uint32_t, 12> MAP_PROC_DOMAIN = {13, 14, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
inline constexpr std::array<uint32_t, 12> MAP_PROC_IDENTITY = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// Resets released by car_release_all_resets before the processor groups, in order.
inline constexpr std::array<uint32_t, 14> RELEASE_ALL_FIRST = {32, 33, 24, 38, 39, 43, 45, 48, 49, 50, 51, 52, 35, 36};
inline constexpr std::array<uint32_t, 2> RWCP_RESETS = {64, 65};

// Reset groups of word 0.
inline constexpr RegField PROC_RESETS{0, 23};
inline constexpr RegField NNP_RESETS{0, 15};
inline constexpr RegField MCP_RESETS{16, 19};
inline constexpr RegField VPU_RESETS{20, 23};
// What car_clear_resets keeps of the third reset word.
inline constexpr RegField CLEAR_RESETS_KEEP{7, 15};

}  // namespace tvx::wox::zeldevice::sysapi::car
