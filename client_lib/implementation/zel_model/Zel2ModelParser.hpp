#pragma once
// Reader of Zel-2 network models: one flatbuffers buffer of the ZEL2_Model
// schema, from its first byte to its last.
#include <cstdint>
#include <memory>
#include <string>

#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "zel_model/IModelParser.hpp"

namespace ZEL2_Model {
struct Model;
}

namespace tvx::wox::client_lib::model {

class Zel2ModelParser : public IModelParser {
 public:
  explicit Zel2ModelParser(std::string instance_name);

  std::string get_instance_name() override;
  // The blob's data and size give the whole model file.
  zt_status_code parse_model(const std::shared_ptr<modelNode>& node, const zt_blob& blob) override;
  void free_mem_model_param(modelNode& node) override;

  zt_status_code parse_model_header(const uint8_t* data, uint64_t size, modelNode& node);
  // From the first input whose blob id matches; ZT_MODEL_PARSE_FAILURE when
  // none does or the input lacks a part the record needs.
  zt_status_code fill_model_ip_param(const ZEL2_Model::Model* root, ztModelIpTensorParam& param, int32_t blob_id);
  // From every output whose blob id matches, the last one winning.
  zt_status_code fill_model_op_param(const ZEL2_Model::Model* root, ztModelOpTensorParam& param, int32_t blob_id);

 private:
  std::string instance_name_;
  LibLogger logger_;
};

}  // namespace tvx::wox::client_lib::model
