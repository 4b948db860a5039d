/*
 * Builds LLM model files by filling in a header, having the general writer lay out the file and
 * then patching device addresses into the finished bytes. The patching has to come last, because
 * the writer puts its own header values at some of the same offsets.
 */
#include "LlmEmulatedFile.hpp"

#include <cstring>

namespace zel::testing::model_files {

namespace {

using L = EmulatedLlmLayout;

// There is no bounds check: the offset plus the size of T must lie within the file. Callers name T
// so that the width written is explicit.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

void put_addresses(std::vector<uint8_t>& file) {
  put<uint64_t>(file, 48, L::kBase + L::kEmbedding);
  put<uint64_t>(file, 56, L::kBase + L::kEmbeddingScale);
  put<uint64_t>(file, 80, L::kBase + L::kScratch);
  put<uint64_t>(file, 88, L::kBase + L::kLogits);
  put<uint64_t>(file, 120, L::kBase + L::kKs);
  put<uint64_t>(file, 168, L::kBase + L::kInputArea);
  put<uint64_t>(file, 42904, L::kBase + L::kOutputArea);
  put<uint64_t>(file, 42916, L::kBase + L::kKsEnd);
}

}  // namespace

uint32_t emulated_llm_embedding_bytes(uint64_t tokens) {
  // Four bytes make one token id, and a remainder is dropped: 256 gives 1 * 64 * 64 = 4096.
  return (L::kEmbeddingBits / 8) * L::kEmbeddingDim * static_cast<uint32_t>(tokens / 4);
}

std::vector<uint8_t> emulated_llm_v2_file(bool output_scales, size_t body_size) {
  LlmHeader header = llm_v2_header();
  header.vocab_size = L::kLogitsRows;
  header.embedding_dim = L::kEmbeddingDim;
  header.embedding_bits = L::kEmbeddingBits;
  header.prompt_token_ids_size = L::kPromptInput;
  header.token_input_size = L::kTokenInput;
  header.token_output_size = L::kOutput;
  header.speculative = output_scales ? 1 : 0;
  auto file = llm_model_file(header, body_size);
  put_addresses(file);
  return file;
}

std::vector<uint8_t> emulated_llm_v1_file(bool dynamic, uint8_t tag, size_t body_size) {
  LlmHeader header = llm_v1_header(dynamic);
  header.is_dynamic = dynamic ? 1 : 0;
  header.audio_token_count = L::kPromptBlocks;
  auto file = llm_model_file(header, body_size);
  put_addresses(file);
  // XOR with a tag of 0 changes nothing; another tag changes each body byte and leaves the header
  // intact.
  for (size_t i = kLlmHeaderBytes; i < file.size(); ++i) file[i] ^= tag;
  return file;
}

std::vector<uint8_t> runnable_llm_v2_file() {
  std::vector<uint8_t> bytes = emulated_llm_v2_file();
  const uint64_t table = EmulatedLlmLayout::kBase + kLlmHeaderBytes;
  // The table takes the first 2 * 64 = 128 body bytes and the scales follow, at 0x90012D2C and
  // 0x90012DAC. The default body of 4096 bytes has room for both.
  const uint64_t scales = table + 2 * EmulatedLlmLayout::kEmbeddingDim;
  std::memcpy(bytes.data() + 152, &table, 8);
  std::memcpy(bytes.data() + 160, &scales, 8);
  return bytes;
}

}  // namespace zel::testing::model_files
