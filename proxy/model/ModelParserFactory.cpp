/*
 * Builds a new parser object on each request, chosen by the integer model type, so callers never
 * share one through the factory.
 */
#include "model/ModelParserFactory.hpp"

#include "model/LlmModelParsers.hpp"
#include "model/Zel2ModelParser.hpp"

namespace tvx::wox::proxy::model {

std::shared_ptr<ModelParserFactory> ModelParserFactory::get_instance() {
  // A function-local static is initialised once even if several threads make the first call
  // together; later calls return the same factory.
  static const auto instance = std::make_shared<ModelParserFactory>();
  instance->logger_->trace("get_model_parder");
  return instance;
}

std::shared_ptr<IModelParser> ModelParserFactory::get_model_parser(int32_t model_type) {
  switch (model_type) {
    case static_cast<int32_t>(kModelTypeCnn):
      logger_->debug("getting zel2 regular model parser");
      return std::make_shared<Zel2ModelParser>("Zel2ModelParser");
    case static_cast<int32_t>(kModelTypeLlm):
      logger_->debug("getting zel2 llm model parser");
      return std::make_shared<LLMModelParser>("LLMModelParser");
    case static_cast<int32_t>(kModelTypeLlmV2):
      return std::make_shared<LLMv2ModelParser>("LLMv2ModelParser");
    default:
      return {};
  }
}

}  // namespace tvx::wox::proxy::model
