#pragma once
// The records that the statistics collector builds from completed inferences:
// one per inference, one running record per model and batch, and the model's
// summary over the whole run; with the text forms written to their files.
#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "app/stats/Metrics.hpp"
#include "concurrent/Queue.hpp"
#include "stats/MetricCollector.hpp"
#include "zelclient.h"

namespace tvx::wox::modelrun::utils {

// What the statistics read of one completed request, taken out of the public
// record (whose statistics fields carry the proxy's layout).
struct CompletedInference {
  bool has_stats = false;
  float input_transfer_us = 0;
  float output_transfer_us = 0;
  float hw_time_us = 0;
  int64_t input_start_ns = 0;
  int64_t output_start_ns = 0;
  int64_t inference_start_ns = 0;
  uint32_t input_addr = 0;
  uint32_t output_addr = 0;

  bool has_endpoint = false;
  uint64_t endpoint_id = 0;   // the identifier bit of the endpoint that ran it
  uint32_t interface_type = 0;  // 1 PCIe, 2 USB, 0 unknown

  bool has_model = false;
  std::string model_id;
  std::string model_name;
  int32_t num_inputs = 0;
  int32_t num_outputs = 0;

  static CompletedInference from(const zt_infer_request& request);
};

// Text helpers of the statistics files.
namespace stats_text {
// A CSV field: quoted (inner quotes doubled) when it holds a comma, a double
// quote or a line break; otherwise as it is.
std::string csv_field(const std::string& text);
// A float as a text stream writes it by default (six significant digits).
std::string general(double value);
// A text as a quoted, escaped JSON string.
std::string json_string(const std::string& text);
}  // namespace stats_text

class StatView {
 public:
  virtual ~StatView() = default;
  virtual std::string to_string() const { return {}; }
};

class PerInferenceStats : public StatView {
 public:
  IntMetric Iteration{"Iteration"};
  IntMetric Batch{"Batch"};
  IntMetric InputSize{"InputSize"};
  IntMetric InputTransferTime{"InputTransferTime"};
  FloatMetric InputBW{"InputBW", 1};
  IntMetric OutputSize{"OutputSize"};
  IntMetric OutputTransferTime{"OutputTransferTime"};
  FloatMetric OutputBW{"OutputBW", 1};
  StringMetric Interface{"Interface"};
  StringMetric ModelID{"ModelID"};
  StringMetric ModelName{"ModelName"};
  StringMetric EndpointID{"EndpointID"};
  IntMetric HWInferenceTime{"HWInferenceTime"};
  FloatMetric HWThroughput{"HWThroughput", 1};
  IntMetric InputDdrAddr{"InputDdrAddr"};
  IntMetric OutputDdrAddr{"OutputDdrAddr"};
  FloatMetric EpQueueSubmissionTime{"EpQueueSubmissionTime", 0};
  StringMetric InputTransferStartTimeStamp{"InputTransferStartTimeStamp"};
  StringMetric OutputTransferStartTimeStamp{"OutputTransferStartTimeStamp"};
  StringMetric InferenceStartTimeStamp{"InferenceStartTimeStamp"};

  // Fills the record from one inference and its byte counts.
  void fill(const CompletedInference& inference, uint64_t iteration, uint64_t input_bytes, uint64_t output_bytes);

  // The short form serves the parallel runs, the long one the others.
  static std::string csv_header(bool short_form, bool with_batch);
  std::string csv_row(bool short_form, bool with_batch) const;
  // One JSON record; the infer type alone picks the form.
  void write_per_infer_json(std::string& out, const std::string& infer_type) const;
};

class BatchStats : public StatView {
 public:
  StringMetric ModelName{"ModelName"};
  IntMetric Iteration{"Iteration"};
  IntMetric Batch{"Batch"};
  IntMetric TotalInputSize{"TotalInputSize"};
  IntMetric TotalInputTransferTime{"TotalInputTransferTime"};
  FloatMetric AvgInputBW{"AvgInputBW", 1};
  IntMetric TotalOutputSize{"TotalOutputSize"};
  IntMetric TotalOutputTransferTime{"TotalOutputTransferTime"};
  FloatMetric AvgOutputBW{"AvgOutputBW", 1};
  IntMetric TotalHWInferenceTime{"TotalHWInferenceTime"};
  FloatMetric AvgHWThroughput{"AvgHWThroughput", 1};
  IntMetric TotalAppInferenceTime{"TotalAppInferenceTime"};
  FloatMetric AvgAppThroughput{"AvgAppThroughput", 1};
  FloatMetric TotalEpQueueSubmissionTime{"TotalEpQueueSubmissionTime", 0};
  FloatMetric AvgEpQueueSubmissionTime{"AvgEpQueueSubmissionTime", 0};

  // Folds one inference in. The running sums stay exact; the integer and
  // float columns are set from them after each addition.
  void add(const CompletedInference& inference, uint64_t input_bytes, uint64_t output_bytes, double app_time_ms);

  static std::string csv_header(bool with_batch);
  std::string csv_row(bool with_batch) const;
  void write_batch_json(std::string& out) const;

 private:
  double input_transfer_us_ = 0;
  double output_transfer_us_ = 0;
  double hw_time_us_ = 0;
  double app_time_ms_ = 0;
};

// One time distribution of a summary: the collector of its samples and the
// exact sum for the mean (the collector sums in single precision).
class TimeDistribution {
 public:
  TimeDistribution(const std::string& name, const std::string& type_tag);

  void record(float sample);
  uint64_t count() const { return count_; }
  // 0 for each when there is no sample.
  double max() const;
  double min() const;
  double mean() const;
  // {"avg", "max", "min"}; null values when there is no sample.
  nlohmann::json to_json() const;

  std::shared_ptr<common::stats::MetricCollector> collector;

 private:
  uint64_t count_ = 0;
  double sum_ = 0;
  float min_ = 0;
  float max_ = 0;
};

class SummaryStats : public StatView {
 public:
  SummaryStats();

  StringMetric ModelName{"ModelName"};
  IntMetric Iteration{"Iteration"};
  IntMetric Batch{"Batch"};
  IntMetric NumInputs{"NumInputs"};
  IntMetric NumOutputs{"NumOutputs"};
  IntMetric TotalInputSize{"TotalInputSize"};
  IntMetric TotalOutputSize{"TotalOutputSize"};
  IntMetric NumInferences{"NumInferences"};
  FloatMetric SDKEstTime{"SDKEstTime", 1};
  TimeDistribution HWInferenceTime;
  TimeDistribution InputTransferTime;
  TimeDistribution OutputTransferTime;
  TimeDistribution AppInferenceTime;
  TimeDistribution EndpointQueueSubmissionTime;
  FloatMetric HWThroughput{"HWThroughput", 1};
  FloatMetric AppThroughput{"AppThroughput", 1};

  void add_hw_time(double ms);
  // One sample of the app time, covering that many inferences.
  void add_app_time(double ms, uint64_t inferences);
  // Inferences per second: the count of each distribution over these sums.
  double hw_time_total() const { return hw_time_ms_; }
  double app_time_total() const { return app_time_ms_; }

  void write_summary_record(nlohmann::json& out, const std::string& infer_type, const std::string& mode_type) const;

 private:
  double hw_time_ms_ = 0;
  double app_time_ms_ = 0;
  uint64_t app_inferences_ = 0;
};

class ModelStats {
 public:
  ModelStats(std::string name, int32_t batch_size, bool batch_stats);

  void add_inference_stats_to_queue(std::shared_ptr<PerInferenceStats> stats);
  void add_batch_stats_to_queue(std::shared_ptr<BatchStats> stats);

  std::string name;
  int32_t batch_size = 0;
  std::shared_ptr<concurrent::Queue<std::shared_ptr<PerInferenceStats>>> per_infer_queue;
  std::shared_ptr<concurrent::Queue<std::shared_ptr<BatchStats>>> batch_queue;
  std::shared_ptr<SummaryStats> summary;
  std::shared_ptr<BatchStats> batch;  // only when batch statistics are on
};

}  // namespace tvx::wox::modelrun::utils
