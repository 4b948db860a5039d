#pragma once
// The proxy's record of one parsed model, whatever its kind. Records are
// immutable after construction except for their latency statistics, and are
// shared through shared pointers by the maps, the flows and the bindings.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/proxy_enums.hpp"
#include "version/zt_version.h"

namespace tvx::wox::proxy::model {

class IModelBin;
struct model_context;

// Proxy model types as get_model_type answers them; callers treat 2, 3 and 4
// as LLM models and anything else as a CNN model.
inline constexpr uint32_t kModelTypeCnn = 1;
inline constexpr uint32_t kModelTypeLlm = 2;
inline constexpr uint32_t kModelTypeLlmDynamic = 3;
inline constexpr uint32_t kModelTypeLlmV2 = 4;

inline bool is_llm_model_type(uint32_t type) {
  return type == kModelTypeLlm || type == kModelTypeLlmDynamic || type == kModelTypeLlmV2;
}

// (byte offset, byte size) of one input or output tensor.
using OffsetSizePair = std::pair<uint32_t, uint32_t>;
using OffsetSizePairs = std::vector<OffsetSizePair>;
using ModelBins = std::vector<std::shared_ptr<IModelBin>>;
using ByteVector = std::vector<uint8_t>;

class IModel {
 public:
  virtual ~IModel() = default;

  // Host bytes the loaded model keeps for later requests, set by the load
  // that parsed it before the model is shared; every client holding the
  // model is charged that many while it holds it.
  uint64_t kept_host_bytes() const { return kept_host_bytes_.load(std::memory_order_acquire); }
  void set_kept_host_bytes(uint64_t bytes) { kept_host_bytes_.store(bytes, std::memory_order_release); }

  virtual std::string get_instance_name() = 0;
  // The model id every map, flow and response uses.
  virtual uint32_t get_crc32() = 0;
  virtual std::optional<zt_version> get_version() = 0;
  // Summed input and output bytes of one inference.
  virtual uint64_t get_ip_size() = 0;
  virtual uint64_t get_op_size() = 0;
  virtual uint32_t get_num_ip() = 0;
  virtual uint32_t get_num_op() = 0;
  virtual uint64_t get_scratch_size() = 0;
  virtual std::string get_name() = 0;
  // The payload the record was parsed from; empty for a mapped file.
  virtual std::shared_ptr<ByteVector> get_model_stream() = 0;
  // The loadable sections in section-id order.
  virtual std::shared_ptr<ModelBins> get_model_bins() = 0;
  virtual uint32_t get_cycles() = 0;
  virtual float get_ips() = 0;
  // The last command of the command stream.
  virtual uint32_t get_last_sg_qid() = 0;
  virtual uint32_t get_last_sg_pktid() = 0;
  virtual uint32_t get_last_sg_cmdid() = 0;
  virtual uint32_t get_device_type() = 0;
  virtual uint32_t get_model_type() = 0;
  // Sorted by offset, then size.
  virtual std::shared_ptr<OffsetSizePairs> get_ip_offset_size_pair_vec() = 0;
  virtual std::shared_ptr<OffsetSizePairs> get_op_offset_size_pair_vec() = 0;
  // The context record written to the device; LLM models only.
  virtual std::shared_ptr<model_context> get_proxy_model_metadata_ptr() = 0;
  // Mean latency recorded for an endpoint state able to run inferences.
  virtual std::optional<double> get_latency(ENDPOINT_STATE state) = 0;
  // 0 when recorded, 1 for a state that cannot run inferences.
  virtual uint32_t update_latency(ENDPOINT_STATE state, double latency) = 0;
  // Device addresses and sizes from an LLM header; 0 for other models.
  virtual uint64_t get_ip_addr() = 0;
  virtual uint64_t get_op_addr() = 0;
  virtual uint64_t get_scratch_addr() = 0;
  virtual uint64_t get_ks_addr() = 0;
  virtual uint64_t get_prompt_ip_size() = 0;
  virtual uint64_t get_prompt_op_size() = 0;
  virtual uint64_t get_token_ip_size() = 0;
  virtual uint64_t get_token_op_size() = 0;

 private:
  std::atomic<uint64_t> kept_host_bytes_{0};
};

}  // namespace tvx::wox::proxy::model
