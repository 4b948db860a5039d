#pragma once
// Hands out the model readers: a new reader on every call.
#include <memory>

#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "zel_model/IModelParser.hpp"

namespace tvx::wox::client_lib::model {

class ModelParserFactory {
 public:
  static ModelParserFactory& get_instance();

  // Empty for a value outside the enumeration.
  std::shared_ptr<IModelParser> get_model_parser(ZelDeviceType device_type);
  std::shared_ptr<IModelParser> get_model_parser(ZelModelType model_type);

  ModelParserFactory(const ModelParserFactory&) = delete;
  ModelParserFactory& operator=(const ModelParserFactory&) = delete;

 private:
  ModelParserFactory();

  LibLogger logger_;
};

}  // namespace tvx::wox::client_lib::model
