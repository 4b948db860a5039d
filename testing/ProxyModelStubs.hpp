#pragma once
// Stand-ins for the proxy's model records and devices where a test needs
// only their identity: a model with a CRC-32 and an input count, a device
// with an id (StubDevice, DeviceStub.hpp). Every other operation answers a
// neutral value. StubDeviceManager (DeviceManagerStub.hpp) does the same for
// the device manager.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "DeviceStub.hpp"
#include "model/IModel.hpp"

namespace zel::testing {

class StubModel : public tvx::wox::proxy::model::IModel {
 public:
  explicit StubModel(uint32_t crc, uint32_t num_ip = 1) : crc_(crc), num_ip_(num_ip) {}

  std::string get_instance_name() override { return "StubModel"; }
  uint32_t get_crc32() override { return crc_; }
  std::optional<zt_version> get_version() override { return zt_version{}; }
  uint64_t get_ip_size() override { return 0; }
  uint64_t get_op_size() override { return 0; }
  uint32_t get_num_ip() override { return num_ip_; }
  uint32_t get_num_op() override { return 1; }
  uint64_t get_scratch_size() override { return 0; }
  std::string get_name() override { return "unknown"; }
  std::shared_ptr<tvx::wox::proxy::model::ByteVector> get_model_stream() override { return {}; }
  std::shared_ptr<tvx::wox::proxy::model::ModelBins> get_model_bins() override { return {}; }
  uint32_t get_cycles() override { return 0; }
  float get_ips() override { return 0.0f; }
  uint32_t get_last_sg_qid() override { return 0; }
  uint32_t get_last_sg_pktid() override { return 0; }
  uint32_t get_last_sg_cmdid() override { return 0; }
  uint32_t get_device_type() override { return 1; }
  uint32_t get_model_type() override { return tvx::wox::proxy::model::kModelTypeCnn; }
  std::shared_ptr<tvx::wox::proxy::model::OffsetSizePairs> get_ip_offset_size_pair_vec() override { return {}; }
  std::shared_ptr<tvx::wox::proxy::model::OffsetSizePairs> get_op_offset_size_pair_vec() override { return {}; }
  std::shared_ptr<tvx::wox::proxy::model::model_context> get_proxy_model_metadata_ptr() override { return {}; }
  std::optional<double> get_latency(ENDPOINT_STATE) override { return std::nullopt; }
  uint32_t update_latency(ENDPOINT_STATE, double) override { return 0; }
  uint64_t get_ip_addr() override { return 0; }
  uint64_t get_op_addr() override { return 0; }
  uint64_t get_scratch_addr() override { return 0; }
  uint64_t get_ks_addr() override { return 0; }
  uint64_t get_prompt_ip_size() override { return 0; }
  uint64_t get_prompt_op_size() override { return 0; }
  uint64_t get_token_ip_size() override { return 0; }
  uint64_t get_token_op_size() override { return 0; }

 private:
  uint32_t crc_;
  uint32_t num_ip_;
};

}  // namespace zel::testing
