#pragma once
// Readers of the two LLM model formats. A load request names the model file
// on the proxy's host; the file is mapped, not copied, and only its header
// is copied into the model's context record.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logger/Logger.hpp"
#include "model/IModelParser.hpp"
#include "model/ModelContext.hpp"
#include "utils/MemoryMappedFile.hpp"

namespace tvx::wox::proxy::model {

class LlmModelParserBase : public IModelParser {
 public:
  std::string get_instance_name() override { return instance_name_; }
  // The payload is the file's path, up to its first zero byte; a zero byte is
  // appended to the payload when it does not end in one.
  std::optional<std::shared_ptr<IModel>> parse_model(std::shared_ptr<std::vector<uint8_t>> payload) override;
  // A file the caller has mapped already (for instance through a descriptor
  // opened with the client's identity).
  std::optional<std::shared_ptr<IModel>> parse_mapped_model(std::shared_ptr<utils::MemoryMappedFile> file);

 protected:
  explicit LlmModelParserBase(std::string instance_name);

  virtual std::shared_ptr<IModel> build(std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context,
                                        std::shared_ptr<utils::MemoryMappedFile> file) = 0;

  std::string instance_name_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

class LLMModelParser final : public LlmModelParserBase {
 public:
  explicit LLMModelParser(std::string instance_name) : LlmModelParserBase(std::move(instance_name)) {}

 private:
  std::shared_ptr<IModel> build(std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context,
                                std::shared_ptr<utils::MemoryMappedFile> file) override;
};

class LLMv2ModelParser final : public LlmModelParserBase {
 public:
  explicit LLMv2ModelParser(std::string instance_name) : LlmModelParserBase(std::move(instance_name)) {}

  // Ids for which this answers true are skipped (the device manager holds
  // another model under them).
  void set_id_in_use(std::function<bool(uint32_t)> in_use) { id_in_use_ = std::move(in_use); }

 private:
  std::shared_ptr<IModel> build(std::shared_ptr<ModelBins> bins, std::shared_ptr<model_context> context,
                                std::shared_ptr<utils::MemoryMappedFile> file) override;

  std::function<bool(uint32_t)> id_in_use_;
};

}  // namespace tvx::wox::proxy::model
