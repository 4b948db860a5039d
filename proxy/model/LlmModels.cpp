/*
 * Implements what the LLM records share and the constructors of the two kinds. The base keeps the
 * sections and the header context, reads the version out of that context, and answers queries it
 * has no figures for with a log line and an empty or zero value. The two constructors differ in
 * their source: one derives its model type from the header, the other is given its type, sizes and
 * id.
 */
#include "model/LlmModels.hpp"

#include <utility>

#include "utils/common_utils.hpp"

namespace tvx::wox::proxy::model {

// Null arguments are replaced by empty objects, so the other methods can use context_ without a
// check.
LlmModelBase::LlmModelBase(std::string logger_name, std::shared_ptr<ModelBins> bins,
                           std::shared_ptr<model_context> context)
    : bins_(bins ? std::move(bins) : std::make_shared<ModelBins>()),
      context_(context ? std::move(context) : std::make_shared<model_context>()),
      logger_(logger::LoggerFactory::make(logger_name)) {}

// Hands value back unchanged, so a getter can log and return in one statement.
uint64_t LlmModelBase::not_implemented(const char* message, uint64_t value) {
  logger_->debug(get_instance_name(), message);
  return value;
}

uint64_t LlmModelBase::warn_not_implemented() {
  logger_->warn("not implemented");
  return 0;
}

std::optional<zt_version> LlmModelBase::get_version() {
  zt_version version{};
  // Copies the bytes out instead of casting the pointer, so the version's offset need not suit the
  // alignment of zt_version.
  const auto status = common_utils::tvx_memcpy(&version, sizeof(version), context_->bytes + llm_header::kVersion,
                                        sizeof(version), sizeof(version));
  if (status != ZT_SUCCESS) {
    logger_->error("tvx_memcpy failed coping llm_version zt_status_code: ", static_cast<uint32_t>(status));
    return std::nullopt;
  }
  return version;
}

std::shared_ptr<ByteVector> LlmModelBase::get_model_stream() {
  not_implemented(" get_model_stream not implemented", 0);
  return {};
}

float LlmModelBase::get_ips() {
  not_implemented("get_ips not implemented", 0);
  return 0.0f;
}

// Answers with an empty list and not a null pointer, so a caller can loop over the result;
// get_model_stream, in contrast, returns null.
std::shared_ptr<OffsetSizePairs> LlmModelBase::get_ip_offset_size_pair_vec() {
  not_implemented("get_ip_offset_size_pair_vec not implemented", 0);
  return std::make_shared<OffsetSizePairs>();
}

std::shared_ptr<OffsetSizePairs> LlmModelBase::get_op_offset_size_pair_vec() {
  not_implemented("get_op_offset_size_pair_vec not implemented", 0);
  return std::make_shared<OffsetSizePairs>();
}

// The type is read from context_ and not from the parameter, which the base constructor has
// already moved from. A nonzero word gives kModelTypeLlmDynamic (3), zero gives kModelTypeLlm (2).
LLMModel::LLMModel(std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context,
                   std::shared_ptr<utils::MemoryMappedFile> file)
    : LlmModelBase("LLMModel", std::move(bins), std::move(context)),
      model_type_(read_context<uint32_t>(*context_, llm_header::kDynamicWord) != 0 ? kModelTypeLlmDynamic
                                                                                     : kModelTypeLlm),
      file_(std::move(file)) {}

LLMv2Model::LLMv2Model(std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context, uint32_t model_type,
                       uint64_t prompt_ip_size, uint64_t token_ip_size, uint64_t op_size, uint32_t model_id)
    : LlmModelBase("LLMv2Model", std::move(bins), std::move(context)),
      prompt_ip_size_(prompt_ip_size),
      token_ip_size_(token_ip_size),
      op_size_(op_size),
      model_id_(model_id),
      model_type_(model_type) {}

}  // namespace tvx::wox::proxy::model
