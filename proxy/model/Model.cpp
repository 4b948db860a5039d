/*
 * Keeps latency statistics for a model, one collector per endpoint state, next to the fixed values
 * set at construction. A sample enters through update_latency, which creates the state's collector
 * on first use; get_latency then answers the mean, and get_latency_snapshot the fuller figures.
 * These three hold the same mutex from start to finish, so a reader waits for an update in
 * progress. The other getters here only log and answer an empty or zero result.
 */
#include "model/Model.hpp"

#include <utility>
#include <vector>

namespace tvx::wox::proxy::model {

// Both recording and reading the mean test the state here, so a state added to this list gains
// statistics in both at once.
bool is_inference_state(ENDPOINT_STATE state) {
  return state == ENDPOINT_STATE_ACTIVE || state == ENDPOINT_STATE_ACTIVE_SLOW ||
         state == ENDPOINT_STATE_THERMAL_ACTIVE_SLOW;
}

// Null pair lists, stream or sections are replaced by empty ones, so the getters of these four do
// not answer a null pointer.
Model::Model(std::string instance_name, uint64_t ip_size, uint32_t num_ip, uint64_t op_size, uint32_t num_op,
             int64_t scratch_size, std::shared_ptr<OffsetSizePairs> ip_pairs, float ips,
             std::shared_ptr<OffsetSizePairs> op_pairs, uint32_t crc32, std::string model_name,
             std::shared_ptr<ByteVector> model_stream, std::shared_ptr<ModelBins> model_bins, uint32_t cycles,
             uint32_t device_type, uint32_t last_sg_qid, uint32_t last_sg_pktid, uint32_t last_sg_cmdid,
             zt_version version)
    : instance_name_(std::move(instance_name)),
      ip_size_(ip_size),
      op_size_(op_size),
      num_ip_(num_ip),
      num_op_(num_op),
      scratch_size_(scratch_size),
      cycles_(cycles),
      ips_(ips),
      ip_pairs_(ip_pairs ? std::move(ip_pairs) : std::make_shared<OffsetSizePairs>()),
      op_pairs_(op_pairs ? std::move(op_pairs) : std::make_shared<OffsetSizePairs>()),
      crc32_(crc32),
      version_(version),
      model_name_(std::move(model_name)),
      model_stream_(model_stream ? std::move(model_stream) : std::make_shared<ByteVector>()),
      model_bins_(model_bins ? std::move(model_bins) : std::make_shared<ModelBins>()),
      last_sg_qid_(last_sg_qid),
      last_sg_pktid_(last_sg_pktid),
      last_sg_cmdid_(last_sg_cmdid),
      device_type_(device_type),
      latency_map_(std::make_shared<LatencyMap>()),
      logger_(logger::LoggerFactory::make("Model")) {}

std::shared_ptr<model_context> Model::get_proxy_model_metadata_ptr() {
  logger_->error(instance_name_ + ": not implemented");
  return {};
}

uint64_t Model::not_implemented() {
  logger_->warn("not implemented");
  return 0;
}

std::optional<double> Model::get_latency(ENDPOINT_STATE state) {
  std::lock_guard<std::mutex> lock(latency_mutex_);
  if (!is_inference_state(state)) {
    logger_->error(instance_name_ + ": endpoint state not suitable for running inferences");
    return std::nullopt;
  }
  const auto collector = latency_map_->at(state);
  if (!collector || !*collector) {
    logger_->trace("no latency entry found corresponding to endpoint state:", static_cast<uint32_t>(state));
    return std::nullopt;
  }
  return static_cast<double>((*collector)->mean());
}

// Needs no state check: update_latency refuses samples for states that cannot infer, so those have
// no collector and answer empty here too, without an error in the log.
std::optional<common::stats::MetricSnapshot> Model::get_latency_snapshot(ENDPOINT_STATE state) {
  std::lock_guard<std::mutex> lock(latency_mutex_);
  const auto collector = latency_map_->at(state);
  if (!collector || !*collector) return std::nullopt;
  return (*collector)->snapshot();
}

uint32_t Model::update_latency(ENDPOINT_STATE state, double latency) {
  std::lock_guard<std::mutex> lock(latency_mutex_);
  if (!is_inference_state(state)) {
    logger_->error(instance_name_ + ": endpoint state, not suitable for running inferences");
    return 1;
  }
  if (const auto collector = latency_map_->at(state); collector && *collector) {
    (*collector)->record_sample(static_cast<float>(latency));
    logger_->debug(instance_name_ + ": updated latency for model id:", crc32_);
    return 0;
  }
  // The state's number ends the collector's name: a model named m in state 2 gives m_latency_2.
  auto collector = std::make_shared<common::stats::MetricCollector>(
      model_name_ + "_latency_" + std::to_string(static_cast<uint32_t>(state)), std::vector<std::string>{});
  // Recorded before the insert, so a collector found in the map has already been given a sample to
  // average.
  collector->record_sample(static_cast<float>(latency));
  latency_map_->insert(state, collector);
  logger_->debug(instance_name_ + ": recorded first latency for model id:", crc32_);
  return 0;
}

}  // namespace tvx::wox::proxy::model
