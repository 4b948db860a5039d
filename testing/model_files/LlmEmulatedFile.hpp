#pragma once
// LLM model files that the emulated firmware can run: the header's device
// addresses (laid out for a file placed at 0x90000000) point into the
// model's own tensor, which spans the scratch offset plus the 100 MiB margin
// that a load adds, and the sizes are small enough for quick tests.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "LlmModelFile.hpp"

namespace zel::testing::model_files {

struct EmulatedLlmLayout {
  // Offsets from the file's base address 0x90000000.
  static constexpr uint64_t kScratch = 0x100000;
  static constexpr uint64_t kKs = 0x110000;
  static constexpr uint64_t kKsEnd = 0x120000;
  static constexpr uint64_t kInputArea = 0x200000;
  static constexpr uint64_t kEmbedding = 0x400000;
  static constexpr uint64_t kEmbeddingScale = 0x700000;
  static constexpr uint64_t kLogits = 0x800000;
  static constexpr uint64_t kOutputArea = 0xA00000;
  static constexpr uint64_t kBase = 0x90000000;

  // Second format: bytes of a prompt's and a token step's tokens, of the
  // post-processed output, logits rows, embedding width and bits.
  static constexpr uint64_t kPromptInput = 256;
  static constexpr uint64_t kTokenInput = 8;
  static constexpr uint64_t kOutput = 4096;
  static constexpr uint32_t kLogitsRows = 2;
  static constexpr uint32_t kEmbeddingDim = 64;
  static constexpr uint32_t kEmbeddingBits = 8;
  // First format, dynamic: prompt input in 4096-byte blocks.
  static constexpr uint32_t kPromptBlocks = 16;
};

// A second-format file; `output_scales` sets the output-scales word.
std::vector<uint8_t> emulated_llm_v2_file(bool output_scales = true, size_t body_size = 4096);
// A second-format file that modelrun's llm mode runs as it is: the header's
// host copies of the embedding tables point into the file's own body.
std::vector<uint8_t> runnable_llm_v2_file();
// A first-format file, static or dynamic; `tag` changes body bytes only,
// giving a different file of the same shape.
std::vector<uint8_t> emulated_llm_v1_file(bool dynamic, uint8_t tag = 0, size_t body_size = 4096);

// Input and output sizes of the second format, as the proxy computes them.
uint32_t emulated_llm_embedding_bytes(uint64_t tokens);

}  // namespace zel::testing::model_files
