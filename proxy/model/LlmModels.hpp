#pragma once
// Records of the two LLM model formats. Neither splits the file: the whole
// mapped file is one section, and the file's fixed header is copied into the
// model's context record, from which the getters read.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "model/ModelContext.hpp"
#include "utils/MemoryMappedFile.hpp"

namespace tvx::wox::proxy::model {

// Byte offsets of the header fields the proxy reads (little endian; the three
// sizes are not 8-byte aligned).
namespace llm_header {
inline constexpr size_t kVersion = 4;
inline constexpr size_t kScratchAddr = 80;
inline constexpr size_t kKsAddr = 120;
inline constexpr size_t kInputAddr = 168;
inline constexpr size_t kDynamicWord = 42864;
inline constexpr size_t kOutputAddr = 42904;
inline constexpr size_t kPromptInputSize = 42948;
inline constexpr size_t kTokenInputSize = 42956;
inline constexpr size_t kOutputSize = 42964;
}  // namespace llm_header

// The unsigned little-endian value of type T at `offset` of the context.
template <typename T>
T read_context(const model_context& context, size_t offset) {
  static_assert(std::is_unsigned_v<T>);
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(context.bytes[offset + i]) << (8 * i);
  return value;
}

// What the two LLM records answer alike.
class LlmModelBase : public IModel {
 public:
  std::optional<zt_version> get_version() override;
  uint64_t get_ip_size() override { return not_implemented("get_ip_size not implemented", 0); }
  uint32_t get_num_ip() override { return static_cast<uint32_t>(not_implemented("get_num_ip not implemented", 1)); }
  uint32_t get_num_op() override { return static_cast<uint32_t>(not_implemented(" get_num_op not implemented", 1)); }
  uint64_t get_scratch_size() override { return not_implemented("get_scratch_size not implemented", 0); }
  std::string get_name() override { return "llm_model"; }
  std::shared_ptr<ByteVector> get_model_stream() override;
  std::shared_ptr<ModelBins> get_model_bins() override { return bins_; }
  uint32_t get_cycles() override { return static_cast<uint32_t>(not_implemented("get_cycles not implemented", 0)); }
  float get_ips() override;
  uint32_t get_last_sg_qid() override {
    return static_cast<uint32_t>(not_implemented("get_last_sg_qid not implemented", 0));
  }
  uint32_t get_last_sg_pktid() override {
    return static_cast<uint32_t>(not_implemented("get_last_sg_pktid not implemented", 0));
  }
  uint32_t get_last_sg_cmdid() override {
    return static_cast<uint32_t>(not_implemented("get_last_sg_cmdid not implemented", 0));
  }
  uint32_t get_device_type() override { return 1; }
  std::shared_ptr<OffsetSizePairs> get_ip_offset_size_pair_vec() override;
  std::shared_ptr<OffsetSizePairs> get_op_offset_size_pair_vec() override;
  std::shared_ptr<model_context> get_proxy_model_metadata_ptr() override { return context_; }
  // LLM inferences keep no latency statistics.
  std::optional<double> get_latency(ENDPOINT_STATE) override { return -1.0; }
  uint32_t update_latency(ENDPOINT_STATE, double) override { return 0; }

 protected:
  LlmModelBase(std::string logger_name, std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context);

  // Logs the message at debug level after the instance name; answers `value`.
  uint64_t not_implemented(const char* message, uint64_t value);
  // For the operations that only the other format serves.
  uint64_t warn_not_implemented();

  std::shared_ptr<ModelBins> bins_;
  std::shared_ptr<model_context> context_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

// The first LLM format: proxy model type 2, or 3 for a header whose dynamic
// word is set. Every such model has the id 12345.
class LLMModel final : public LlmModelBase, public std::enable_shared_from_this<LLMModel> {
 public:
  static constexpr uint32_t kModelId = 12345;

  LLMModel(std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context,
           std::shared_ptr<utils::MemoryMappedFile> file);

  std::string get_instance_name() override { return "LLMModel_instance"; }
  uint32_t get_crc32() override { return kModelId; }
  uint64_t get_op_size() override { return not_implemented("get_op_size not implemented", 0); }
  uint32_t get_model_type() override { return model_type_; }
  uint64_t get_ip_addr() override { return warn_not_implemented(); }
  uint64_t get_op_addr() override { return warn_not_implemented(); }
  uint64_t get_scratch_addr() override { return warn_not_implemented(); }
  uint64_t get_ks_addr() override { return warn_not_implemented(); }
  uint64_t get_prompt_ip_size() override { return warn_not_implemented(); }
  uint64_t get_prompt_op_size() override { return warn_not_implemented(); }
  uint64_t get_token_ip_size() override { return warn_not_implemented(); }
  uint64_t get_token_op_size() override { return warn_not_implemented(); }

 private:
  uint32_t model_type_;
  std::shared_ptr<utils::MemoryMappedFile> file_;
};

// The LLM v2 format: proxy model type 4, ids handed out by its parser.
class LLMv2Model final : public LlmModelBase, public std::enable_shared_from_this<LLMv2Model> {
 public:
  LLMv2Model(std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context, uint32_t model_type,
             uint64_t prompt_ip_size, uint64_t token_ip_size, uint64_t op_size, uint32_t model_id);

  std::string get_instance_name() override { return "LLMv2Model_instance"; }
  uint32_t get_crc32() override { return model_id_; }
  uint64_t get_op_size() override { return op_size_; }
  uint32_t get_model_type() override { return model_type_; }
  // The addresses are read from the context at every call.
  uint64_t get_ip_addr() override { return read_context<uint64_t>(*context_, llm_header::kInputAddr); }
  uint64_t get_op_addr() override { return read_context<uint64_t>(*context_, llm_header::kOutputAddr); }
  uint64_t get_scratch_addr() override { return read_context<uint64_t>(*context_, llm_header::kScratchAddr); }
  uint64_t get_ks_addr() override { return read_context<uint64_t>(*context_, llm_header::kKsAddr); }
  uint64_t get_prompt_ip_size() override { return prompt_ip_size_; }
  uint64_t get_prompt_op_size() override { return not_implemented("get_op_size not implemented", 0); }
  uint64_t get_token_ip_size() override { return token_ip_size_; }
  uint64_t get_token_op_size() override { return not_implemented("get_op_size not implemented", 0); }

 private:
  uint64_t prompt_ip_size_;
  uint64_t token_ip_size_;
  uint64_t op_size_;
  uint32_t model_id_;
  uint32_t model_type_;
};

}  // namespace tvx::wox::proxy::model
