#pragma once
// Reader of the fixed parameter header of LLM model files. The proxy loads the
// model itself; the client only learns its kind and carries the header.
#include <memory>
#include <string>

#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "zel_model/IModelParser.hpp"

namespace tvx::wox::client_lib::model {

class LLMModelParser : public IModelParser {
 public:
  // The outcome of reading the header: the block (malloc'ed, the caller's) or
  // the reason there is none.
  struct HeaderRead {
    llm_params_t* header = nullptr;
    zt_status_code status = ZT_MODEL_PARSE_FAILURE;
  };

  explicit LLMModelParser(std::string instance_name);

  std::string get_instance_name() override;
  // The blob's data is the zero-terminated path of the model file.
  zt_status_code parse_model(const std::shared_ptr<modelNode>& node, const zt_blob& blob) override;
  // Releases llm_params only.
  void free_mem_model_param(modelNode& node) override;

  // The file's first 77100 bytes. A file that cannot be opened gives
  // ZT_MODEL_PARSE_FAILURE, one shorter than the header ZT_MODEL_INVALID_MODEL_FILE.
  HeaderRead read_llm_header_from_model_file(const char* path);
  zt_status_code update_fields_using_llm_header(modelNode* node);

 private:
  std::string instance_name_;
  LibLogger logger_;
};

}  // namespace tvx::wox::client_lib::model
