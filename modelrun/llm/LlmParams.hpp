/*
 * Gives typed access to single header fields by copying them out of a byte vector at fixed
 * offsets. Each getter reads anew through one bounds-checked helper, so changes to the vector's
 * bytes show up in the next call.
 */
#pragma once
// Typed reads of the LLM parameter header copied out of a model file. A
// header shorter than its fixed size reads as zeros.
#include <cstdint>
#include <cstring>
#include <vector>

#include "LlmHeaderLayout.hpp"

namespace tvx::wox::modelrun::mode {

namespace llm_at = client_lib::model::llm_layout;

class LlmParams {
 public:
  // The vector is borrowed, not owned, and must outlive this object; a null pointer is allowed and
  // makes every field read as 0.
  explicit LlmParams(const std::vector<uint8_t>* header) : header_(header) {}

  uint64_t embedding_addr() const { return read<uint64_t>(llm_at::kEmbeddingAddr); }
  uint64_t embedding_scale_addr() const { return read<uint64_t>(llm_at::kEmbeddingScaleAddr); }
  uint32_t is_dynamic() const { return read<uint32_t>(llm_at::kIsDynamic); }
  uint32_t vocab_size() const { return read<uint32_t>(llm_at::kVocabSize); }
  uint32_t embedding_dim() const { return read<uint32_t>(llm_at::kEmbeddingDim); }
  uint32_t audio_token_count() const { return read<uint32_t>(llm_at::kAudioTokenCount); }
  uint32_t embedding_bits() const { return read<uint32_t>(llm_at::kEmbeddingBits); }
  int32_t audio_pad_token() const { return read<int32_t>(llm_at::kAudioPadToken); }
  uint32_t speculative() const { return read<uint32_t>(llm_at::kSpeculative); }
  uint64_t prompt_token_ids_size() const { return read<uint64_t>(llm_at::kPromptTokenIdsSize); }
  // In bytes; token_step_shape() divides it by 4 and refuses the step when that gives 0.
  uint64_t token_input_size() const { return read<uint64_t>(llm_at::kTokenInputSize); }
  uint64_t token_output_size() const { return read<uint64_t>(llm_at::kTokenOutputSize); }
  uint8_t draft_decoding() const { return read<uint8_t>(llm_at::kDraftDecoding); }

 private:
  template <typename T>
  T read(size_t offset) const {
    T value{};
    // The check is made per field: an 8-byte field at offset 8 needs a header of 16 bytes, and
    // with 15 it reads as 0.
    if (header_ != nullptr && header_->size() >= offset + sizeof(T))
      std::memcpy(&value, header_->data() + offset, sizeof(T));
    return value;
  }

  const std::vector<uint8_t>* header_;
};

}  // namespace tvx::wox::modelrun::mode
