#pragma once
// Writer of LLM model files: the fixed 77100-byte parameter header, then the
// model body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zel::testing::model_files {

inline constexpr size_t kLlmHeaderBytes = 77100;
// vermagic of a second-generation header; any other value is a first one.
inline constexpr uint32_t kLlmV2Marker = 0xfaabc0de;

struct LlmHeader {
  uint32_t vermagic = 0x11223344;
  // major, minor, patch, patch_minor; all zero means no version.
  std::array<uint8_t, 4> version{3, 1, 0, 0};
  uint32_t num_layers = 24;
  uint32_t num_tkn_levels = 4;
  uint32_t prompt_step_size = 128;
  uint32_t token_min_size = 1;
  uint32_t token_step_size = 1;
  uint32_t token_max_size = 2048;
  uint64_t input_addr = 0x100000000;
  uint64_t output_addr = 0x200000000;
  uint64_t rope_addr = 0x300000000;
  std::array<uint8_t, 16> header_block_a{};
  uint32_t v1_is_dynamic = 0;
  uint32_t is_dynamic = 0;
  uint32_t vocab_size = 0;
  // header words a, d, b, c at 42876, 42880, 42884, 42888.
  std::array<uint32_t, 4> header_words{};
  std::array<uint32_t, 3> special_token_ids{};
  uint32_t speculative = 0;
  std::array<uint8_t, 16> header_block_b{};
  uint64_t header_quad = 0;
  uint8_t header_flag = 0;
  // Device addresses that only the proxy reads: scratch and ks areas at 80
  // and 120, the input and output areas at 168 and 42904.
  uint64_t scratch_addr = 0;
  uint64_t ks_addr = 0;
  uint64_t ip_area_addr = 0;
  uint64_t op_area_addr = 0;

  // The named fields the LLM applications read; each one set is written over
  // the opaque blocks and words above that share its bytes.
  std::optional<uint64_t> embedding_addr;
  std::optional<uint64_t> embedding_scale_addr;
  std::optional<uint32_t> embedding_dim;
  std::optional<uint32_t> audio_token_count;
  std::optional<uint32_t> embedding_bits;
  std::optional<int32_t> audio_pad_token;
  std::optional<uint64_t> prompt_token_ids_size;
  std::optional<uint64_t> token_input_size;
  std::optional<uint64_t> token_output_size;
  std::optional<uint8_t> draft_decoding;
};

// First generation; `dynamic` sets the dynamic-quantisation word.
LlmHeader llm_v1_header(bool dynamic);
// Second generation with every copied field set to a distinct value.
LlmHeader llm_v2_header();

// The header's 77100 bytes, then `body_size` bytes.
std::vector<uint8_t> llm_model_file(const LlmHeader& header, size_t body_size = 64);

}  // namespace zel::testing::model_files
