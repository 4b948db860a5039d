#pragma once
// The process-wide source of model parsers, by proxy model type.
#include <cstdint>
#include <memory>

#include "logger/Logger.hpp"
#include "model/IModelParser.hpp"

namespace tvx::wox::proxy::model {

class ModelParserFactory final : public IModelParserFactory {
 public:
  static std::shared_ptr<ModelParserFactory> get_instance();

  // 1 Zel-2 CNN, 2 first LLM format, 4 LLM v2; empty for any other type.
  std::shared_ptr<IModelParser> get_model_parser(int32_t model_type) override;

 private:
  std::shared_ptr<logger::LoggerFacade> logger_ = logger::LoggerFactory::make("ModelParserFactory");
};

}  // namespace tvx::wox::proxy::model
