/*
 * Reads an LLM model file through a mapping and keeps host copies of its header and its two
 * embedding tables. map_model_file() checks the file in a local header copy first and publishes
 * header, tables and sizes only after both tables prove to lie inside the file. The field getters
 * read the published header, so they give 0 until a mapping has succeeded and again after one
 * fails.
 */
#include "llm/LlmModelFile.hpp"

#include <cstring>
#include <filesystem>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMPromptProcessingApp");

namespace at = client_lib::model::llm_layout;

// Copying through memcpy avoids an unaligned access at odd offsets. There is no bounds check, so
// the header must hold at least offset + sizeof(T) bytes.
template <typename T>
T read_field(const std::vector<uint8_t>& header, size_t offset) {
  T value{};
  std::memcpy(&value, header.data() + offset, sizeof(T));
  return value;
}

// The file offset of a device address, when `size` bytes from there lie in a
// file of `file_size` bytes; all in 64 bits.
bool table_range(uint64_t device_addr, uint64_t size, uint64_t file_size, uint64_t& offset) {
  // Tested first because the unsigned subtraction below would wrap for a smaller address.
  if (device_addr < LlmModelFile::kDeviceBase) return false;
  offset = device_addr - LlmModelFile::kDeviceBase;
  // Comparing with the remaining bytes avoids the overflow that offset + size could have. In a
  // 1000-byte file at offset 900, 100 bytes pass and 101 do not.
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

LlmModelFile::LlmModelFile() : llm_params_(std::make_shared<std::vector<uint8_t>>(kHeaderSize, 0)) {}

uint64_t LlmModelFile::embedding_addr() const { return read_field<uint64_t>(*llm_params_, at::kEmbeddingAddr); }
uint64_t LlmModelFile::embedding_scale_addr() const {
  return read_field<uint64_t>(*llm_params_, at::kEmbeddingScaleAddr);
}
uint32_t LlmModelFile::vocab_size() const { return read_field<uint32_t>(*llm_params_, at::kVocabSize); }
uint32_t LlmModelFile::embedding_dim() const { return read_field<uint32_t>(*llm_params_, at::kEmbeddingDim); }

bool LlmModelFile::map_model_file(const std::string& llm_model_path) {
  // Holders of the previous header keep it; this object starts a new one.
  llm_params_ = std::make_shared<std::vector<uint8_t>>(kHeaderSize, 0);
  const std::filesystem::path path(llm_model_path);
  if (llm_model_path.empty()) {
    L->error("model path is empty");
    return false;
  }
  model_file_ = utils::MemoryMappedFile::map_at(path, -1, utils::MemoryMappedFile::READ,
                                                utils::MemoryMappedFile::SHARED, 0, 0);
  if (!model_file_) {
    L->error("mmap model file failed");
    return false;
  }
  const auto file_size = static_cast<uint64_t>(model_file_->size());
  const uint8_t* bytes = model_file_->data();
  // Must come before the header copy, which reads kHeaderSize bytes from the mapping.
  if (file_size < kHeaderSize) {
    L->error("model file", llm_model_path, "is shorter than its", kHeaderSize, "byte header:", file_size, "bytes");
    return false;
  }
  std::vector<uint8_t> header(bytes, bytes + kHeaderSize);
  // The table takes one byte per vocabulary entry and dimension. Widening before the
  // multiplication matters: 100000 x 50000 no longer fits 32 bits.
  const uint64_t table = static_cast<uint64_t>(read_field<uint32_t>(header, at::kVocabSize)) *
                         read_field<uint32_t>(header, at::kEmbeddingDim);
  // One scale byte covers 64 table bytes, so 32000 x 4096 gives 131072000 table bytes and 2048000
  // scale bytes.
  const uint64_t scales = table / 64;
  uint64_t table_offset = 0;
  uint64_t scale_offset = 0;
  const uint64_t table_addr = read_field<uint64_t>(header, at::kEmbeddingAddr);
  const uint64_t scale_addr = read_field<uint64_t>(header, at::kEmbeddingScaleAddr);
  if (!table_range(table_addr, table, file_size, table_offset) ||
      !table_range(scale_addr, scales, file_size, scale_offset)) {
    L->error("model file", llm_model_path, "has embedding tables outside the file: table at",
             table_addr, "size", table, ", scales at", scale_addr, "size", scales, ", file size", file_size);
    return false;
  }
  std::memcpy(llm_params_->data(), header.data(), kHeaderSize);
  // Assigning may move the storage, so pointers taken earlier from the table getters must be
  // fetched again after a successful call.
  token_embeddings_.assign(bytes + table_offset, bytes + table_offset + table);
  token_embedding_scales_.assign(bytes + scale_offset, bytes + scale_offset + scales);
  embedding_table_size_ = table;
  embedding_scale_size_ = scales;
  return true;
}

}  // namespace tvx::wox::modelrun::mode
