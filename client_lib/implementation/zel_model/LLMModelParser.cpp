/*
 * Loads the parameter header of an LLM model file into a modelNode and derives the model's kind
 * from it. parse_model is the entry point: it resets most of the record, has the header read from
 * the path in the blob, checks the header's version and then has update_fields_using_llm_header
 * set the type and tensor counts. The header block is malloc'ed and belongs to the record once it
 * is stored in llm_params, until free_mem_model_param releases it. Tensor sizes and tensor arrays
 * stay zero for these models.
 */
#include "zel_model/LLMModelParser.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "version/VersionCompat.hpp"
#include "zel_model/ModelRecordHelpers.hpp"

namespace tvx::wox::client_lib::model {

namespace {

std::string hex(uint32_t value) {
  std::ostringstream os;
  os << "0x" << std::hex << value;
  return os.str();
}

// unique_ptr skips its deleter for a null pointer, so fclose is not reached when fopen fails.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

LLMModelParser::LLMModelParser(std::string instance_name)
    : instance_name_(std::move(instance_name)), logger_(logger::LoggerFactory::make("LLMModelParser")) {}

std::string LLMModelParser::get_instance_name() { return instance_name_; }

LLMModelParser::HeaderRead LLMModelParser::read_llm_header_from_model_file(const char* path) {
  // An empty HeaderRead already means failure: its member defaults are a null header and
  // ZT_MODEL_PARSE_FAILURE.
  if (path == nullptr) return {};
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) return {};
  // malloc pairs with the std::free in detail::release. The raw bytes can be read straight into
  // the struct because it is packed and its size is asserted to equal kLlmHeaderSize.
  auto* header = static_cast<llm_params_t*>(std::malloc(kLlmHeaderSize));
  if (header == nullptr) return {};
  // With an element size of 1, fread returns a byte count, so a file one byte short of the header
  // fails this comparison.
  if (std::fread(header, 1, kLlmHeaderSize, file.get()) == kLlmHeaderSize) {
    logger_->info("Successfully read llm_params_t from model file");
    return {header, ZT_SUCCESS};
  }
  logger_->error("Could not read llm_params_t from model file");
  std::free(header);
  return {nullptr, ZT_MODEL_PARSE_FAILURE};
}

zt_status_code LLMModelParser::parse_model(const std::shared_ptr<modelNode>& node, const zt_blob& blob) {
  if (!node) return ZT_INVALID_HOST_PTR;
  modelNode& record = *node;
  detail::copy_text(record.model_name, "llm_model");
  record.num_inputs = 0;
  record.num_outputs = 0;
  record.total_input_size = 0;
  record.declared_input_size = 0;
  record.total_output_size = 0;
  record.declared_output_size = 0;
  // The pointers are overwritten, not freed, so a record that still owns arrays has to be released
  // before it is parsed into again.
  record.input_sizes = nullptr;
  record.output_sizes = nullptr;
  record.ip_params = nullptr;
  record.op_params = nullptr;
  record.ip_layer_offsets = nullptr;
  record.op_layer_offsets = nullptr;
  record.ppa_config = nullptr;
  record.loaded_ep_mask = 0;
  record.model_id = 0;

  const HeaderRead read = read_llm_header_from_model_file(static_cast<const char*>(blob.data));
  // The record takes ownership before the version check, so a return for an unsupported version
  // leaves the header with it for free_mem_model_param.
  record.llm_params = read.header;
  if (record.llm_params == nullptr) {
    logger_->error("error reading llm header from model");
    return read.status;
  }
  const llm_params_t& header = *record.llm_params;

  const zt_version version{header.version[0], header.version[1], header.version[2], header.version[3]};
  logger_->trace("llm model version", std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                                          std::to_string(version.patch) + "." + std::to_string(version.patch_minor));
  // A header whose version bytes are all zero carries no version.
  if (version.major != 0 || version.minor != 0 || version.patch != 0 || version.patch_minor != 0) {
    versioning::SupportedVersionsMap supported;
    versioning::get_supported_versions(supported);
    const auto llm = supported.find("llm_model");
    // With no "llm_model" entry in the map, the version is checked against an empty list.
    if (!versioning::is_version_compatible(llm != supported.end() ? llm->second : std::vector<zt_version>{}, version))
      return ZT_MODEL_UNSUPPORTED_VERSION;
  }

  // Both causes of failure inside, a null node and a null header, are already ruled out at this
  // point.
  if (update_fields_using_llm_header(node.get()) != ZT_SUCCESS)
    logger_->error("model parsing failed, not able to update fields values from llm header");

  const std::string prefix = "model_node->llm_params->";
  logger_->trace("printing llm struct");
  logger_->trace(prefix + "num_layers", header.num_layers);
  logger_->trace(prefix + "num_tkn_levels", header.num_tkn_levels);
  logger_->trace(prefix + "prompt_step_size", header.prompt_step_size);
  logger_->trace(prefix + "token_min_size", header.token_min_size);
  logger_->trace(prefix + "token_step_size", header.token_step_size);
  logger_->trace(prefix + "token_max_size", header.token_max_size);
  logger_->trace(prefix + "input_addr", header.input_addr);
  logger_->trace(prefix + "input_addr_scale", header.input_addr_scale);
  logger_->trace(prefix + "output_addr", header.output_addr);
  logger_->trace(prefix + "output_addr_scale", header.output_addr_scale);
  logger_->trace(prefix + "scratch_addr", header.scratch_addr);
  logger_->trace(prefix + "final_output_addr", header.final_output_addr);
  logger_->trace(prefix + "final_output_addr_scale", header.final_output_addr_scale);
  logger_->trace(prefix + "k_addr", header.k_addr);
  logger_->trace(prefix + "v_addr", header.v_addr);
  logger_->trace(prefix + "ks_addr", header.ks_addr);
  logger_->trace(prefix + "vs_addr", header.vs_addr);
  logger_->trace(prefix + "l2m_pos_addr", header.l2m_pos_addr);
  logger_->trace(prefix + "rope_addr", header.rope_addr);
  logger_->trace(prefix + "is_dynamic", header.is_dynamic);
  return ZT_SUCCESS;
}

zt_status_code LLMModelParser::update_fields_using_llm_header(modelNode* node) {
  if (node == nullptr) {
    logger_->error("model node not found");
    return ZT_MODEL_PARSE_FAILURE;
  }
  if (node->llm_params == nullptr) {
    logger_->error("llm params not found");
    return ZT_MODEL_PARSE_FAILURE;
  }
  node->num_inputs = 1;
  node->num_outputs = 1;
  const uint32_t vermagic = node->llm_params->vermagic;
  logger_->debug("parsed model vermagic=", hex(vermagic), "checking against", hex(kLlmV2Vermagic));
  // The match is exact; every other vermagic is handled as a first-generation header.
  if (vermagic == kLlmV2Vermagic) {
    logger_->info("model found to be dyn quant v2 model");
    node->model_type = ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2;
  } else {
    logger_->info("model found to be dyn quant v1 model");
    // Of the first-generation models only those with the value 1 get a type and a second input
    // here; for other values model_type keeps what the caller put there.
    if (node->llm_params->v1_is_dynamic == 1) {
      node->model_type = ZT_MODEL_TYPE_ZEL2_LLM;
      node->num_inputs = 2;
      node->num_outputs = 1;
    }
  }
  return ZT_SUCCESS;
}

// release also nulls the pointer, so a second call does nothing.
void LLMModelParser::free_mem_model_param(modelNode& node) { detail::release(node.llm_params); }

}  // namespace tvx::wox::client_lib::model
