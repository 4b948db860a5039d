#pragma once

// The 160-byte statistics record that ends the payload of every successful
// CNN inference answer: after the outputs of a payload request, alone for
// shared-memory and descriptor requests. Packed and little-endian like the
// headers of proxy_proto.hpp.

#include <cstddef>
#include <cstdint>
#include <type_traits>

#pragma pack(push, 1)
struct infer_stats {
    uint64_t work_id;                  // 0: the flow's id
    uint64_t device_id;                // 8
    uint32_t cp_index;                 // 16: the model's context slot on the device
    uint32_t ep_core_clk;              // 20: clocks in MHz
    uint32_t ep_nnp_clk;               // 24
    uint32_t ep_sbp_clk;               // 28
    uint32_t ep_ddr_clk;               // 32
    uint64_t hw_total_cycles;          // 36
    uint64_t reserved0;                // 44: 0
    uint32_t cumulative_replay_count;  // 52
    uint32_t current_replay_count;     // 56
    float host_write_us;               // 60: whole microseconds
    float host_read_us;                // 64: whole microseconds
    float reserved1;                   // 68: -1.0
    int64_t reserved2[3];              // 72: -1 each
    uint64_t input_addr;               // 96: device addresses of the buffer set
    uint64_t output_addr;              // 104
    int64_t input_start_sec;           // 112: system clock when the inputs went out
    int64_t input_start_nsec;          // 120
    int64_t output_start_sec;          // 128: when the outputs were read back
    int64_t output_start_nsec;         // 136
    int64_t hif_push_sec;              // 144: just before the request went to the device
    int64_t hif_push_nsec;             // 152
};
#pragma pack(pop)

inline constexpr size_t kInferStatsSize = 160;

static_assert(sizeof(infer_stats) == kInferStatsSize);
static_assert(std::is_trivially_copyable_v<infer_stats>);
static_assert(offsetof(infer_stats, cp_index) == 16 && offsetof(infer_stats, ep_sbp_clk) == 28 &&
              offsetof(infer_stats, hw_total_cycles) == 36 && offsetof(infer_stats, cumulative_replay_count) == 52 &&
              offsetof(infer_stats, host_write_us) == 60 && offsetof(infer_stats, reserved1) == 68 &&
              offsetof(infer_stats, reserved2) == 72 && offsetof(infer_stats, input_addr) == 96 &&
              offsetof(infer_stats, input_start_sec) == 112 && offsetof(infer_stats, output_start_sec) == 128 &&
              offsetof(infer_stats, hif_push_sec) == 144);
