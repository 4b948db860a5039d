/*
 * Answers the proxy's questions about one compiled model from values that are set at construction
 * and not changed afterwards. Those getters therefore take no lock, and the ones that answer a
 * pointer share the stored object instead of copying it. Only the latency statistics change during
 * the record's life; their updates and reads go through one mutex. Questions that make sense for
 * LLM models alone are answered with 0 and a warning.
 */
#pragma once
// The record of a compiled Zel-2 CNN model, built by the Zel-2 parser.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "concurrent/Map.hpp"
#include "logger/Logger.hpp"
#include "model/IModel.hpp"
#include "stats/MetricCollector.hpp"

namespace tvx::wox::proxy::model {

class Model final : public IModel {
 public:
  // The last three numbers before the version, like several others here, share one type, so
  // swapped arguments compile without a complaint; keep calls in exactly this order.
  Model(std::string instance_name, uint64_t ip_size, uint32_t num_ip, uint64_t op_size, uint32_t num_op,
        int64_t scratch_size, std::shared_ptr<OffsetSizePairs> ip_pairs, float ips,
        std::shared_ptr<OffsetSizePairs> op_pairs, uint32_t crc32, std::string model_name,
        std::shared_ptr<ByteVector> model_stream, std::shared_ptr<ModelBins> model_bins, uint32_t cycles,
        uint32_t device_type, uint32_t last_sg_qid, uint32_t last_sg_pktid, uint32_t last_sg_cmdid,
        zt_version version);

  std::string get_instance_name() override { return instance_name_; }
  uint32_t get_crc32() override { return crc32_; }
  // The optional always holds a value here, because the version is a plain constructor argument.
  std::optional<zt_version> get_version() override { return version_; }
  uint64_t get_ip_size() override { return ip_size_; }
  uint64_t get_op_size() override { return op_size_; }
  uint32_t get_num_ip() override { return num_ip_; }
  uint32_t get_num_op() override { return num_op_; }
  uint64_t get_scratch_size() override { return static_cast<uint64_t>(scratch_size_); }
  std::string get_name() override { return model_name_; }
  std::shared_ptr<ByteVector> get_model_stream() override { return model_stream_; }
  std::shared_ptr<ModelBins> get_model_bins() override { return model_bins_; }
  uint32_t get_cycles() override { return cycles_; }
  float get_ips() override { return ips_; }
  uint32_t get_last_sg_qid() override { return last_sg_qid_; }
  uint32_t get_last_sg_pktid() override { return last_sg_pktid_; }
  uint32_t get_last_sg_cmdid() override { return last_sg_cmdid_; }
  uint32_t get_device_type() override { return device_type_; }
  // Follows from the device type: 0 gives model type 0, and any other device type, say 1, gives
  // kModelTypeCnn.
  uint32_t get_model_type() override { return device_type_ != 0 ? kModelTypeCnn : 0; }
  std::shared_ptr<OffsetSizePairs> get_ip_offset_size_pair_vec() override { return ip_pairs_; }
  std::shared_ptr<OffsetSizePairs> get_op_offset_size_pair_vec() override { return op_pairs_; }
  // Logs an error and answers a null pointer, so a caller that may hold this kind of record has to
  // test the result.
  std::shared_ptr<model_context> get_proxy_model_metadata_ptr() override;
  std::optional<double> get_latency(ENDPOINT_STATE state) override;
  // Answers 0 when the sample was recorded and 1 when the state cannot run inferences, in which
  // case nothing is stored.
  uint32_t update_latency(ENDPOINT_STATE state, double latency) override;
  // From here on, a 0 means that the model has no such value, not that the value is zero.
  uint64_t get_ip_addr() override { return not_implemented(); }
  uint64_t get_op_addr() override { return not_implemented(); }
  uint64_t get_scratch_addr() override { return not_implemented(); }
  uint64_t get_ks_addr() override { return not_implemented(); }
  uint64_t get_prompt_ip_size() override { return not_implemented(); }
  uint64_t get_prompt_op_size() override { return not_implemented(); }
  uint64_t get_token_ip_size() override { return not_implemented(); }
  uint64_t get_token_op_size() override { return not_implemented(); }

  // The statistics behind get_latency, with the collector's name; empty
  // while the state has no sample.
  std::optional<common::stats::MetricSnapshot> get_latency_snapshot(ENDPOINT_STATE state);

 private:
  using LatencyMap = concurrent::Map<ENDPOINT_STATE, std::shared_ptr<common::stats::MetricCollector>>;

  uint64_t not_implemented();

  std::string instance_name_;
  uint64_t ip_size_;
  uint64_t op_size_;
  uint32_t num_ip_;
  uint32_t num_op_;
  // Signed, while get_scratch_size answers unsigned: the cast keeps the number only when it is not
  // negative.
  int64_t scratch_size_;
  uint32_t cycles_;
  float ips_;
  std::shared_ptr<OffsetSizePairs> ip_pairs_;
  std::shared_ptr<OffsetSizePairs> op_pairs_;
  // Also serves as the model id in the latency log messages.
  uint32_t crc32_;
  zt_version version_;
  std::string model_name_;
  std::shared_ptr<ByteVector> model_stream_;
  std::shared_ptr<ModelBins> model_bins_;
  uint32_t last_sg_qid_;
  uint32_t last_sg_pktid_;
  uint32_t last_sg_cmdid_;
  uint32_t device_type_;
  // Has an entry only for states that have received a sample; read and changed with latency_mutex_
  // held.
  std::shared_ptr<LatencyMap> latency_map_;
  // Two first updates of one state must not both create its collector.
  std::mutex latency_mutex_;
  std::shared_ptr<logger::LoggerFacade> logger_;
};

// Whether an endpoint in this state can run inferences (and so has latencies).
bool is_inference_state(ENDPOINT_STATE state);

}  // namespace tvx::wox::proxy::model
