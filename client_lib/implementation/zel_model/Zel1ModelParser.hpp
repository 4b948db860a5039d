#pragma once
// Reader of Zel-1 network models: a JSON description in the first 64 KiB of
// the file, plain or enciphered with AES-128-ECB, then the binary sections.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "logger/Logger.hpp"
#include "logging/LibLogger.hpp"
#include "zel_model/IModelParser.hpp"

namespace tvx::wox::client_lib::model {

class Zel1ModelParser : public IModelParser {
 public:
  // Bytes of the description region at the start of the file.
  static constexpr uint64_t kDescriptionSize = 65536;

  explicit Zel1ModelParser(std::string instance_name);

  std::string get_instance_name() override;
  // The blob's data holds the model file's bytes, of which the first 64 KiB are
  // read; a blob whose size is smaller is refused.
  zt_status_code parse_model(const std::shared_ptr<modelNode>& node, const zt_blob& blob) override;
  void free_mem_model_param(modelNode& node) override;

  // `size` is the number of readable bytes at `data`.
  zt_status_code parse_model_header(const uint8_t* data, uint64_t size, modelNode& node);
  // network type, first output, first input, its shape and the checksum.
  static std::string construct_model_name(const nlohmann::json& description);
  zt_status_code allocate_ip_op_param(modelNode& node);
  zt_status_code parseIpOpLayerOffsets(const nlohmann::json& layer_offsets, modelNode& node);
  zt_status_code parse_op_params(const nlohmann::json& description, modelNode& node);
  zt_status_code parse_ip_params(const nlohmann::json& description, modelNode& node);
  zt_status_code parse_model_bins(const nlohmann::json& model_bins, ZtModelBinParams (&bins)[kModelBinCount],
                                  uint32_t scratch_size);
  zt_status_code set_ppa_config_info(const nlohmann::json& ppa, modelNode& node);

 private:
  std::string instance_name_;
  LibLogger logger_;
};

}  // namespace tvx::wox::client_lib::model
