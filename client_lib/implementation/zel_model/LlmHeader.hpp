#pragma once
// The fixed header at offset 0 of every LLM model file: 77100 bytes, little
// endian. The client reads a few fields and carries the rest unchanged for the
// proxy and the device; the reserved ranges are theirs.
#include <cstddef>
#include <cstdint>

#include "LlmHeaderLayout.hpp"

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

inline constexpr size_t kLlmHeaderSize = llm_layout::kHeaderSize;

static_assert(sizeof(llm_params_t) == kLlmHeaderSize);
static_assert(offsetof(llm_params_t, num_layers) == 24);
static_assert(offsetof(llm_params_t, input_addr) == 48);
static_assert(offsetof(llm_params_t, rope_addr) == 144);
static_assert(offsetof(llm_params_t, header_block_a) == llm_layout::kEmbeddingAddr);
static_assert(offsetof(llm_params_t, header_block_a) + 8 == llm_layout::kEmbeddingScaleAddr);
static_assert(offsetof(llm_params_t, v1_is_dynamic) == 42812);
static_assert(offsetof(llm_params_t, is_dynamic) == llm_layout::kIsDynamic);
static_assert(offsetof(llm_params_t, vocab_size) == llm_layout::kVocabSize);
static_assert(offsetof(llm_params_t, header_word_a) == llm_layout::kEmbeddingDim);
static_assert(offsetof(llm_params_t, header_word_d) == llm_layout::kAudioTokenCount);
static_assert(offsetof(llm_params_t, header_word_b) == llm_layout::kEmbeddingBits);
static_assert(offsetof(llm_params_t, header_word_c) == 42888);
static_assert(offsetof(llm_params_t, special_token_ids) == llm_layout::kAudioPadToken);
static_assert(offsetof(llm_params_t, speculative) == llm_layout::kSpeculative);
static_assert(offsetof(llm_params_t, header_block_b) == llm_layout::kPromptTokenIdsSize);
static_assert(offsetof(llm_params_t, header_block_b) + 8 == llm_layout::kTokenInputSize);
static_assert(offsetof(llm_params_t, header_quad) == llm_layout::kTokenOutputSize);
static_assert(offsetof(llm_params_t, header_flag) == llm_layout::kDraftDecoding);

}  // namespace tvx::wox::client_lib::model
