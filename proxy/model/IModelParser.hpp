#pragma once
// Turns a model load request's payload into a model record.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/IModel.hpp"

namespace tvx::wox::proxy::model {

class IModelParser {
 public:
  virtual ~IModelParser() = default;
  virtual std::string get_instance_name() = 0;
  // Empty when the payload (or the file it names) is no model of the parser's kind.
  virtual std::optional<std::shared_ptr<IModel>> parse_model(std::shared_ptr<std::vector<uint8_t>> payload) = 0;
};

class IModelParserFactory {
 public:
  virtual ~IModelParserFactory() = default;
  // A new parser for a proxy model type; empty for a type without one.
  virtual std::shared_ptr<IModelParser> get_model_parser(int32_t model_type) = 0;
};

}  // namespace tvx::wox::proxy::model
