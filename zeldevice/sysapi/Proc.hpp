#pragma once
// Processor control: the reset sequence over the clock-and-reset bits, run
// stall, start addresses, the rwcp control and the current-processor id.
// Proc ids: 0 mcp0, 1 mcp1, 2..9 nnp0..nnp7, 10 vpu0, 11 vpu1, 12 rwcp
// (reset and clock functions only).
#include <cstdint>

#include "sysapi/SysapiCommon.hpp"

inline constexpr uint32_t PROC_ID_MCP0 = 0;
inline constexpr uint32_t PROC_ID_MCP1 = 1;
inline constexpr uint32_t PROC_ID_NNP0 = 2;
inline constexpr uint32_t PROC_ID_NNP7 = 9;
inline constexpr uint32_t PROC_ID_VPU0 = 10;
inline constexpr uint32_t PROC_ID_VPU1 = 11;
inline constexpr uint32_t PROC_ID_RWCP = 12;

// 0, or -3 for a bad id or flag (nothing accessed).
int32_t proc_assert_reset(zelio_handle dev, uint32_t proc_id);    // 0..12
int32_t proc_deassert_reset(zelio_handle dev, uint32_t proc_id);  // 0..12
int32_t proc_set_clock(zelio_handle dev, uint32_t proc_id, uint32_t on);
int32_t proc_set_domain_hold(zelio_handle dev, uint32_t proc_id, uint32_t on);  // 0..11
int32_t proc_set_domain_gate(zelio_handle dev, uint32_t proc_id, uint32_t on);
// release 0 holds (reset, clocks off, gated, held), nonzero releases in the
// reverse order; the OR of the four steps (the rwcp has no domain: nonzero).
int32_t proc_reset(zelio_handle dev, uint32_t proc_id, uint32_t release);

int32_t proc_stall(zelio_handle dev, uint32_t proc_id);  // 0..11
int32_t proc_run(zelio_handle dev, uint32_t proc_id);
int32_t proc_set_start_address(zelio_handle dev, uint32_t proc_id, uint32_t address);

int32_t mcp_stall(zelio_handle dev, uint32_t index);
int32_t mcp_run(zelio_handle dev, uint32_t index);
int32_t nnp_stall(zelio_handle dev, uint32_t index);
int32_t nnp_run(zelio_handle dev, uint32_t index);
int32_t vpu_stall(zelio_handle dev, uint32_t index);
int32_t vpu_run(zelio_handle dev, uint32_t index);
// The address comes before the index.
int32_t mcp_set_start_address(zelio_handle dev, uint64_t address, uint32_t index);
int32_t vpu_set_start_address(zelio_handle dev, uint64_t address, uint32_t index);
int32_t nnp_set_start_address(zelio_handle dev, uint32_t address, uint32_t index);
int32_t mcp_set_ctl_bit2(zelio_handle dev, uint32_t index);
int32_t mcp_clear_ctl_bit2(zelio_handle dev, uint32_t index);
int32_t mcp_set_ctl_bit3(zelio_handle dev, uint32_t index);
int32_t nnp_set_ctl_bit2(zelio_handle dev, uint32_t index);
int32_t nnp_clear_ctl_bit2(zelio_handle dev, uint32_t index);
int32_t vpu_set_ctl_bit3(zelio_handle dev, uint32_t index);

int32_t rwcp_stall(zelio_handle dev);
int32_t rwcp_run(zelio_handle dev);
int32_t rwcp_set_word(zelio_handle dev, uint32_t value);

// Stores the proc id of the current-processor register (255 for none).
int32_t proc_get_current_id(zelio_handle dev, uint32_t* out);
