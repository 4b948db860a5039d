/*
 * Builds a model record from a file path or from a file already mapped. parse_model maps the path
 * read-only and passes the mapping to parse_mapped_model, which checks its length, copies the
 * header into a context record, makes the mapping the model's single section and calls the
 * subclass's build(). One subclass hands the mapping on to its model, while the other reads sizes
 * from the header and draws an id from a counter shared by the whole process.
 */
#include "model/LlmModelParsers.hpp"

#include <atomic>
#include <utility>

#include "model/LlmModels.hpp"
#include "model/ModelBin.hpp"
#include "utils/common_utils.hpp"

namespace tvx::wox::proxy::model {

namespace {

// Ids of LLM v2 models; never reused while the proxy runs.
std::atomic<uint32_t> next_llm_v2_id{0};

}  // namespace

LlmModelParserBase::LlmModelParserBase(std::string instance_name)
    : instance_name_(std::move(instance_name)), logger_(logger::LoggerFactory::make(instance_name_)) {}

std::optional<std::shared_ptr<IModel>> LlmModelParserBase::parse_model(std::shared_ptr<std::vector<uint8_t>> payload) {
  // A null payload is treated like an empty one: it becomes a single zero byte and so an empty
  // path.
  if (!payload) payload = std::make_shared<std::vector<uint8_t>>();
  // The string below is built by scanning for a zero byte, so without one the scan would run off
  // the vector. The vector is shared, so the caller sees the added byte too.
  if (payload->empty() || payload->back() != 0) payload->push_back(0);
  const std::string path(reinterpret_cast<const char*>(payload->data()));
  auto file = utils::MemoryMappedFile::map_at(path, -1, utils::MemoryMappedFile::READ,
                                              utils::MemoryMappedFile::SHARED, 0);
  if (!file) {
    logger_->error("mmap model file failed");
    return std::nullopt;
  }
  return parse_mapped_model(std::move(file));
}

std::optional<std::shared_ptr<IModel>> LlmModelParserBase::parse_mapped_model(
    std::shared_ptr<utils::MemoryMappedFile> file) {
  if (!file || file->data() == nullptr) {
    logger_->error("mmap model file failed");
    return std::nullopt;
  }
  // The header is copied whole; a shorter file is no model.
  const auto size = file->size() > 0 ? static_cast<uint64_t>(file->size()) : 0;
  // Has to come before the copy, which reads kLlmHeaderSize bytes from the mapping whatever its
  // length. A size of zero or below was turned into 0 above, so it ends here as well.
  if (size < kLlmHeaderSize) {
    logger_->error("llm model file shorter than its header, size:", size);
    return std::nullopt;
  }
  auto context = std::make_shared<model_context>();
  const auto status =
      common_utils::tvx_memcpy(context->bytes, kLlmHeaderSize, file->data(), kLlmHeaderSize, kLlmHeaderSize);
  if (status != ZT_SUCCESS)
    logger_->error("tvx_memcpy failed to copy llm_params to model_context zt_status_code: ",
                   static_cast<uint32_t>(status));
  auto bins = std::make_shared<ModelBins>();
  // The mapping is passed as a copy because build() below still needs it; only that last use may
  // move it.
  bins->push_back(std::make_shared<MMapModelBin>("llm_unified_bin", 0, kLlmBinTag, file, 0, 0));
  return build(std::move(bins), std::move(context), std::move(file));
}

std::shared_ptr<IModel> LLMModelParser::build(std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context,
                                              std::shared_ptr<utils::MemoryMappedFile> file) {
  return std::make_shared<LLMModel>(std::move(bins), std::move(context), std::move(file));
}

std::shared_ptr<IModel> LLMv2ModelParser::build(std::shared_ptr<ModelBins> bins,
                                                std::shared_ptr<model_context> context,
                                                std::shared_ptr<utils::MemoryMappedFile>) {
  const auto& header = *context;
  const auto prompt_ip_size = read_context<uint64_t>(header, llm_header::kPromptInputSize);
  const auto token_ip_size = read_context<uint64_t>(header, llm_header::kTokenInputSize);
  const auto op_size = read_context<uint64_t>(header, llm_header::kOutputSize);
  logger_->info(" p_ip_size: ", prompt_ip_size, " t_ip_size:", token_ip_size, " op_size:", op_size,
                " scratch_addr:", read_context<uint64_t>(header, llm_header::kScratchAddr),
                " ks_addr:", read_context<uint64_t>(header, llm_header::kKsAddr),
                " ip_addr:", read_context<uint64_t>(header, llm_header::kInputAddr),
                " op_addr:", read_context<uint64_t>(header, llm_header::kOutputAddr));
  // fetch_add returns the value before the increment, so ids start at 0 and loads running in
  // parallel draw different numbers. If id_in_use_ reports 0 and 1 as taken, the loop below
  // settles on 2.
  uint32_t id = next_llm_v2_id.fetch_add(1);
  // Bounded: a map cannot hold every id.
  for (uint32_t tries = 0; id_in_use_ && id_in_use_(id) && tries < 1u << 20; ++tries) id = next_llm_v2_id.fetch_add(1);
  return std::make_shared<LLMv2Model>(std::move(bins), std::move(context), kModelTypeLlmV2, prompt_ip_size,
                                      token_ip_size, op_size, id);
}

}  // namespace tvx::wox::proxy::model
