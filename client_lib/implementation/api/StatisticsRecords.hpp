#pragma once
// Payload records of the statistics and busyness responses, one per endpoint,
// back to back; packed and little-endian as the proxy writes them. The
// response header's count at offset 48 says how many there are.
#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct proxy_ep_dram_stats {
  uint64_t ep_mask;
  // total, occupied, free, reserved, occupied by models, occupied by tensors
  uint64_t sizes[6];
};

struct proxy_ep_model_stats {
  uint32_t model_id;  // CRC-32 of the model
  uint32_t words[3];
  uint64_t value;
  uint64_t input_size;
  uint64_t output_size;
};

struct proxy_resp_ep_stats_payload {
  // How many model entries and inference-queue entries a record can carry.
  static constexpr uint32_t kMaxModels = 128;
  static constexpr uint32_t kMaxInferenceQueues = 1;

  uint64_t ep_mask;
  uint32_t ep_state;  // ENDPOINT_STATE
  uint32_t core_clk;
  uint32_t dram_clk;
  uint32_t aux_clk[2];
  uint32_t raw_voltage[2];
  uint32_t raw_temperature[2];
  uint32_t num_inference_queues;
  uint32_t inference_queue[3];
  uint32_t num_models;
  proxy_ep_model_stats models[kMaxModels];
  proxy_ep_dram_stats dram;
  uint32_t reserved;
  uint32_t soft_reset_count;
};

struct proxy_resp_ep_busy_payload {
  uint64_t ep_mask;
  uint8_t busy;
  uint8_t padding[3];
};

#pragma pack(pop)

static_assert(sizeof(proxy_ep_dram_stats) == 56);
static_assert(sizeof(proxy_ep_model_stats) == 40);
static_assert(offsetof(proxy_ep_model_stats, value) == 16);
static_assert(offsetof(proxy_ep_model_stats, output_size) == 32);
static_assert(sizeof(proxy_resp_ep_stats_payload) == 5248);
static_assert(offsetof(proxy_resp_ep_stats_payload, ep_state) == 8);
static_assert(offsetof(proxy_resp_ep_stats_payload, core_clk) == 12);
static_assert(offsetof(proxy_resp_ep_stats_payload, aux_clk) == 20);
static_assert(offsetof(proxy_resp_ep_stats_payload, raw_voltage) == 28);
static_assert(offsetof(proxy_resp_ep_stats_payload, raw_temperature) == 36);
static_assert(offsetof(proxy_resp_ep_stats_payload, num_inference_queues) == 44);
static_assert(offsetof(proxy_resp_ep_stats_payload, inference_queue) == 48);
static_assert(offsetof(proxy_resp_ep_stats_payload, num_models) == 60);
static_assert(offsetof(proxy_resp_ep_stats_payload, models) == 64);
static_assert(offsetof(proxy_resp_ep_stats_payload, dram) == 5184);
static_assert(offsetof(proxy_resp_ep_stats_payload, reserved) == 5240);
static_assert(offsetof(proxy_resp_ep_stats_payload, soft_reset_count) == 5244);
static_assert(sizeof(proxy_resp_ep_busy_payload) == 12);
static_assert(offsetof(proxy_resp_ep_busy_payload, busy) == 8);
