#pragma once
// An LLM model file mapped whole: its parameter header copied out, and the
// token embedding table with its scale table copied to host memory for the
// token steps that do the embedding lookup on the host.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LlmHeaderLayout.hpp"
#include "utils/MemoryMappedFile.hpp"

namespace tvx::wox::modelrun::mode {

class LlmModelFile {
 public:
  static constexpr size_t kHeaderSize = client_lib::model::llm_layout::kHeaderSize;
  static constexpr uint64_t kDeviceBase = client_lib::model::llm_layout::kFileDeviceBase;

  LlmModelFile();

  // Maps the file, copies the header and the two tables. The header is
  // zero-filled first; on any failure it stays so, the tables keep their
  // previous contents and the error is logged. True on success.
  bool map_model_file(const std::string& llm_model_path);

  std::shared_ptr<std::vector<uint8_t>> get_llm_params() const { return llm_params_; }
  const uint8_t* get_token_embeddings() const { return token_embeddings_.data(); }
  const uint8_t* get_token_embedding_scales() const { return token_embedding_scales_.data(); }
  uint64_t embedding_table_size() const { return embedding_table_size_; }
  uint64_t embedding_scale_size() const { return embedding_scale_size_; }

  // Fields of the copied header.
  uint64_t embedding_addr() const;
  uint64_t embedding_scale_addr() const;
  uint32_t vocab_size() const;
  uint32_t embedding_dim() const;

 private:
  std::shared_ptr<std::vector<uint8_t>> llm_params_;
  std::vector<uint8_t> token_embeddings_;
  std::vector<uint8_t> token_embedding_scales_;
  uint64_t embedding_table_size_ = 0;
  uint64_t embedding_scale_size_ = 0;
  std::shared_ptr<wox::utils::MemoryMappedFile> model_file_;
};

}  // namespace tvx::wox::modelrun::mode
