/*
 * Turns a header structure into the bytes of a model file, with each field copied to a fixed
 * offset and a patterned body behind it. Callers start from one of the two preset headers, change
 * fields and pass the result to the writer. Some fields share bytes, so the order of the writes
 * decides which value ends up in the file.
 */
#include "LlmModelFile.hpp"

#include <cstring>

#include "LlmHeaderLayout.hpp"

namespace zel::testing::model_files {

namespace {

template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, const T& value) {
  // Little endian, like the host the files are read on.
  std::memcpy(bytes.data() + at, &value, sizeof(value));
}

// Overload resolution prefers this version for optionals, so an empty one leaves the bytes as they
// are. A field set to zero does get written.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, const std::optional<T>& value) {
  if (value) put(bytes, at, *value);
}

}  // namespace

// Sets the first generation's own dynamic word; is_dynamic, stored elsewhere in the header, stays
// 0 unless the caller sets it.
LlmHeader llm_v1_header(bool dynamic) {
  LlmHeader header;
  header.v1_is_dynamic = dynamic ? 1 : 0;
  return header;
}

LlmHeader llm_v2_header() {
  LlmHeader header;
  header.vermagic = kLlmV2Marker;
  header.version = {3, 2, 0, 0};
  // Block a runs from 0x40 to 0x4F and block b from 0x80 to 0x8F, so a shifted or swapped byte can
  // be told by its value.
  for (size_t i = 0; i < header.header_block_a.size(); ++i) header.header_block_a[i] = static_cast<uint8_t>(0x40 + i);
  header.is_dynamic = 1;
  header.vocab_size = 32000;
  header.header_words = {2048, 2049, 3, 4};
  header.special_token_ids = {1, 2, 3};
  header.speculative = 1;
  for (size_t i = 0; i < header.header_block_b.size(); ++i) header.header_block_b[i] = static_cast<uint8_t>(0x80 + i);
  header.header_quad = 0x0102030405060708;
  header.header_flag = 1;
  return header;
}

std::vector<uint8_t> llm_model_file(const LlmHeader& header, size_t body_size) {
  // Stops the build if this writer and the client library's layout disagree on the header size,
  // since the body starts right there.
  static_assert(kLlmHeaderBytes == tvx::wox::client_lib::model::llm_layout::kHeaderSize);
  // Zero filling gives header bytes that no field covers a defined value.
  std::vector<uint8_t> file(kLlmHeaderBytes + body_size, 0);
  put(file, 0, header.vermagic);
  put(file, 4, header.version);
  put(file, 24, header.num_layers);
  put(file, 28, header.num_tkn_levels);
  put(file, 32, header.prompt_step_size);
  put(file, 36, header.token_min_size);
  put(file, 40, header.token_step_size);
  put(file, 44, header.token_max_size);
  put(file, 48, header.input_addr);
  put(file, 64, header.output_addr);
  put(file, 80, header.scratch_addr);
  put(file, 120, header.ks_addr);
  put(file, 144, header.rope_addr);
  put(file, 168, header.ip_area_addr);
  // These 16 bytes end at 168, just where the input area address begins.
  put(file, 152, header.header_block_a);
  put(file, 42812, header.v1_is_dynamic);
  put(file, 42864, header.is_dynamic);
  put(file, 42868, header.vocab_size);
  // The words are four bytes apart, so index 2 lands at 42884.
  for (size_t i = 0; i < header.header_words.size(); ++i) put(file, 42876 + 4 * i, header.header_words[i]);
  for (size_t i = 0; i < header.special_token_ids.size(); ++i) put(file, 42892 + 4 * i, header.special_token_ids[i]);
  put(file, 42904, header.op_area_addr);
  put(file, 42912, header.speculative);
  put(file, 42948, header.header_block_b);
  put(file, 42964, header.header_quad);
  put(file, 44337, header.header_flag);
  namespace at = tvx::wox::client_lib::model::llm_layout;
  // The optional fields must stay behind the plain ones above: written earlier, they would be
  // overwritten wherever the two share bytes.
  put(file, at::kEmbeddingAddr, header.embedding_addr);
  put(file, at::kEmbeddingScaleAddr, header.embedding_scale_addr);
  put(file, at::kEmbeddingDim, header.embedding_dim);
  put(file, at::kAudioTokenCount, header.audio_token_count);
  put(file, at::kEmbeddingBits, header.embedding_bits);
  put(file, at::kAudioPadToken, header.audio_pad_token);
  put(file, at::kPromptTokenIdsSize, header.prompt_token_ids_size);
  put(file, at::kTokenInputSize, header.token_input_size);
  put(file, at::kTokenOutputSize, header.token_output_size);
  put(file, at::kDraftDecoding, header.draft_decoding);
  // The body starts 0x5A, 0x5B, 0x58 and repeats every 256 bytes; a body size of 0 leaves the
  // header alone.
  for (size_t i = 0; i < body_size; ++i) file[kLlmHeaderBytes + i] = static_cast<uint8_t>(i ^ 0x5a);
  return file;
}

}  // namespace zel::testing::model_files
