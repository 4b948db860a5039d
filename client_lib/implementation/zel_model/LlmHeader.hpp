#pragma once
// The fixed header at offset 0 of every LLM model file: 77100 bytes, little
// endian. The client reads a few fields and carries the rest unchanged for the
// proxy and the device; the reserved ranges are theirs.
#include <cstddef>
#include <cstdint>

namespace tvx::wox::client_lib::model {

// vermagic of a second-generation ("dyn quant v2") header.
inline constexpr uint32_t kLlmV2Vermagic = 0xfaabc0de;

#pragma pack(push, 1)
struct llm_params_t {
  uint32_t vermagic;
  uint8_t version[4];  // major, minor, patch, patch_minor; all 0: no version
  uint8_t reserved0[16];
  uint32_t num_layers;
  uint32_t num_tkn_levels;
  uint32_t prompt_step_size;
  uint32_t token_min_size;
  uint32_t token_step_size;
  uint32_t token_max_size;
  uint64_t input_addr;
  uint64_t input_addr_scale;
  uint64_t output_addr;
  uint64_t output_addr_scale;
  uint64_t scratch_addr;
  uint64_t final_output_addr;
  uint64_t final_output_addr_scale;
  uint64_t k_addr;
  uint64_t v_addr;
  uint64_t ks_addr;
  uint64_t vs_addr;
  uint64_t l2m_pos_addr;
  uint64_t rope_addr;
  uint8_t header_block_a[16];
  uint8_t reserved1[42644];
  uint32_t v1_is_dynamic;  // first generation only
  uint8_t reserved2[48];
  // The rest is read from second-generation headers only.
  uint32_t is_dynamic;
  uint32_t vocab_size;
  uint32_t reserved3;
  uint32_t header_word_a;
  uint32_t header_word_d;
  uint32_t header_word_b;
  uint32_t header_word_c;
  uint32_t special_token_ids[3];
  uint8_t reserved4[8];
  uint32_t speculative;
  uint8_t reserved5[32];
  uint8_t header_block_b[16];
  // A 64-bit value off its natural alignment: copy it out with memcpy.
  uint8_t header_quad[8];
  uint8_t reserved6[1365];
  uint8_t header_flag;
  uint8_t reserved7[32762];
};
#pragma pack(pop)

inline constexpr size_t kLlmHeaderSize = 77100;

static_assert(sizeof(llm_params_t) == kLlmHeaderSize);
static_assert(offsetof(llm_params_t, num_layers) == 24);
static_assert(offsetof(llm_params_t, input_addr) == 48);
static_assert(offsetof(llm_params_t, rope_addr) == 144);
static_assert(offsetof(llm_params_t, header_block_a) == 152);
static_assert(offsetof(llm_params_t, v1_is_dynamic) == 42812);
static_assert(offsetof(llm_params_t, is_dynamic) == 42864);
static_assert(offsetof(llm_params_t, vocab_size) == 42868);
static_assert(offsetof(llm_params_t, header_word_a) == 42876);
static_assert(offsetof(llm_params_t, header_word_d) == 42880);
static_assert(offsetof(llm_params_t, header_word_b) == 42884);
static_assert(offsetof(llm_params_t, header_word_c) == 42888);
static_assert(offsetof(llm_params_t, special_token_ids) == 42892);
static_assert(offsetof(llm_params_t, speculative) == 42912);
static_assert(offsetof(llm_params_t, header_block_b) == 42948);
static_assert(offsetof(llm_params_t, header_quad) == 42964);
static_assert(offsetof(llm_params_t, header_flag) == 44337);

}  // namespace tvx::wox::client_lib::model
