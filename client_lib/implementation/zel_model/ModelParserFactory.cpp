/*
 * Picks the model reader for a device generation or a model-file family and returns a fresh one on
 * each successful call. Both overloads build the same Zel-1 and Zel-2 readers, but the LLM reader
 * can be had only through the family overload.
 */
#include "zel_model/ModelParserFactory.hpp"

#include "zel_model/LLMModelParser.hpp"
#include "zel_model/Zel1ModelParser.hpp"
#include "zel_model/Zel2ModelParser.hpp"

namespace tvx::wox::client_lib::model {

ModelParserFactory::ModelParserFactory() : logger_(logger::LoggerFactory::make("ModelParserFactory")) {}

ModelParserFactory& ModelParserFactory::get_instance() {
  // Constructed once, at the first call, even if several threads arrive together.
  static ModelParserFactory factory;
  return factory;
}

std::shared_ptr<IModelParser> ModelParserFactory::get_model_parser(ZelDeviceType device_type) {
  switch (device_type) {
    case ZEL_DEVICE_ZEL1:
      return std::make_shared<Zel1ModelParser>("zel1_model_parser");
    case ZEL_DEVICE_ZEL2:
      return std::make_shared<Zel2ModelParser>("zel2_model_parser");
  }
  // Each enumerator returns above, so only a value cast from outside the enumeration gets here.
  logger_->error("specified device does not exist");
  return nullptr;
}

std::shared_ptr<IModelParser> ModelParserFactory::get_model_parser(ZelModelType model_type) {
  switch (model_type) {
    case ZEL_MODEL_ZEL1_CNN:
      return std::make_shared<Zel1ModelParser>("zel1_model_parser");
    case ZEL_MODEL_ZEL2_CNN:
      return std::make_shared<Zel2ModelParser>("zel2_model_parser");
    case ZEL_MODEL_LLM:
      return std::make_shared<LLMModelParser>("llm_model_parser");
  }
  logger_->error("specified device does not exist");
  return nullptr;
}

}  // namespace tvx::wox::client_lib::model
