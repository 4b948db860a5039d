#pragma once
// Processor ids and their resources: reset and clock-enable bits of the
// clock-and-reset block, domain bits, control and start-address registers of
// the system-control block.
#include <array>
#include <cstdint>

namespace tvx::wox::zeldevice::sysapi::proc {

inline constexpr uint32_t NUM_PROCS = 13;         // ids 0..12; 12 is the rwcp
inline constexpr uint32_t MAX_RUN_PROC_ID = 11;   // run control and domains: 0..11
inline constexpr uint32_t NUM_MCPS = 2;
inline constexpr uint32_t NUM_NNPS = 8;
inline constexpr uint32_t NUM_VPUS = 2;
inline constexpr uint32_t NO_PROC = 255;

enum class Kind { mcp, nnp, vpu, rwcp };

struct ProcResources {
  Kind kind;
  uint32_t index;                          // within its kind
  std::array<uint32_t, 2> reset_bits;      // also the clock-enable bits; first listed first
  int32_t domain;                          // -1: none
  uint32_t control;
  uint32_t start_address;                  // 0: none
};

inline constexpr uint32_t MCP_CONTROL = 0x10007020;
inline constexpr uint32_t NNP_CONTROL = 0x10007028;
inline constexpr uint32_t VPU_CONTROL = 0x10007A78;
inline constexpr uint32_t MCP_START_ADDRESS = 0x10007A80;  // 64-bit, 8 per MCP
inline constexpr uint32_t VPU_START_ADDRESS = 0x10007A90;  // 64-bit, 8 per VPU
inline constexpr uint32_t NNP_START_ADDRESS = 0x10007000;  // 32-bit, 4 per NNP
inline constexpr uint32_t RWCP_CONTROL = 0x10032788;
inline constexpr uint32_t RWCP_WORD = 0x1003278C;
inline constexpr uint32_t CURRENT_PROC = 0x10007AA0;

// Control register bits.
inline constexpr uint32_t CTL_START_LOAD_BIT = 0;
inline constexpr uint32_t CTL_RUN_STALL_BIT = 1;
inline constexpr uint32_t CTL_BIT2 = 2;
inline constexpr uint32_t CTL_BIT3 = 3;

constexpr ProcResources nnp(uint32_t n) {
  return {Kind::nnp, n, {n, n + 8}, static_cast<int32_t>(n + 3), NNP_CONTROL + 4 * n, NNP_START_ADDRESS + 4 * n};
}

inline constexpr std::array<ProcResources, NUM_PROCS> PROCS = {{
    {Kind::mcp, 0, {16, 18}, 13, MCP_CONTROL, MCP_START_ADDRESS},
    {Kind::mcp, 1, {17, 19}, 14, MCP_CONTROL + 4, MCP_START_ADDRESS + 8},
    nnp(0), nnp(1), nnp(2), nnp(3), nnp(4), nnp(5), nnp(6), nnp(7),
    {Kind::vpu, 0, {20, 22}, 11, VPU_CONTROL, VPU_START_ADDRESS},
    {Kind::vpu, 1, {21, 23}, 12, VPU_CONTROL + 4, VPU_START_ADDRESS + 8},
    {Kind::rwcp, 0, {64, 65}, -1, RWCP_CONTROL, 0},
}};

// Current-processor source number (0..27) to proc id.
inline constexpr std::array<uint8_t, 28> CURRENT_SOURCE_TO_ID = {
    12,                                       // 0 rwcp
    255, 255, 255, 255, 255, 255, 255,        // 1..7 none
    2, 3, 4, 5, 6, 7, 8, 9,                   // 8..15 nnp0..nnp7
    0, 0, 1, 1,                               // 16..19 mcp0, mcp1
    13, 13,                                   // 20, 21
    255, 255,                                 // 22, 23 none
    10, 10, 11, 11,                           // 24..27 vpu0, vpu1
};

}  // namespace tvx::wox::zeldevice::sysapi::proc
