/*
 * Turns finished inference requests into statistics records and renders those as CSV rows and JSON
 * text. CompletedInference::from first copies the needed figures out of a request;
 * PerInferenceStats::fill then makes one record of them, and BatchStats::add accumulates them into
 * running totals. SummaryStats keeps distributions of times and derives rates from their sums.
 * ModelStats queues the per-inference and batch records. CSV headers and rows are built
 * separately, so their column orders and form flags have to agree.
 */
#include "app/stats/StatRecords.hpp"

#include <cstring>
#include <sstream>
#include <vector>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::utils {

namespace {

// The same unit name is used by the periodic device and host records, so both log as one unit.
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("Stats");

// Copying the bytes avoids misaligned access and aliasing trouble when a number sits inside a byte
// block. T must be trivially copyable, and the caller must keep offset plus its size within the
// block.
template <typename T>
T read_bytes(const uint8_t* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

// seconds × 10^9 + nanoseconds, wrapping instead of overflowing.
int64_t to_ns(int64_t seconds, int64_t nanoseconds) {
  // The arithmetic is unsigned because signed overflow is undefined behaviour. 2 s and 5 ns give
  // 2000000005.
  return static_cast<int64_t>(static_cast<uint64_t>(seconds) * 1000000000ull + static_cast<uint64_t>(nanoseconds));
}

// Decides whether the summary leaves out its iteration, batch and application time entries.
bool parallel_form(const std::string& infer_type, const std::string& mode_type) {
  return infer_type == "async_parallel" || mode_type == "factory_test";
}

// Appends an object made of ready lines. The comma goes before every line but the first, so the
// last member has none after it, as JSON requires. The caller has already written whatever
// precedes the opening brace.
void join_lines(std::string& out, const std::vector<std::string>& lines, const char* indent, const char* close) {
  out += "{\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += ",\n";
    out += lines[i];
  }
  out += "\n";
  out += indent;
  out += close;
}

// The value is inserted as it is, so it must already be valid JSON: numbers come from print(),
// texts through json_string or hex32.
std::string line(const char* indent, const char* key, const std::string& value) {
  return std::string(indent) + "\"" + key + "\": " + value;
}

// Keeps the low 32 bits only: 0x100000010 comes out as "0x10". The quotes are part of the result,
// since JSON has no hexadecimal numbers; with them the longest text is 12 characters.
std::string hex32(uint64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "\"0x%x\"", static_cast<uint32_t>(value));
  return text;
}

}  // namespace

// Takes each part of the request only if its pointer is set and records that in a has_ flag. A
// request without statistics, endpoint or model is therefore accepted, and the fields of the
// absent part keep their defaults.
CompletedInference CompletedInference::from(const zt_infer_request& request) {
  CompletedInference out;
  if (const zt_infer_stats* s = request.stats) {
    // The proxy's record: input and output transfer times at the head of
    // block a, the three start times (seconds, nanoseconds) in block c, and
    // the two device addresses in the third and fourth counts.
    out.has_stats = true;
    out.input_transfer_us = read_bytes<float>(s->block_a, 0);
    out.output_transfer_us = read_bytes<float>(s->block_a, 4);
    out.hw_time_us = s->hw_time_us;
    // Each start time takes 16 bytes, seconds first: input at 0, output at 16, inference at 32.
    // Note that the inference comes last, although it runs between the two transfers.
    out.input_start_ns = to_ns(read_bytes<int64_t>(s->block_c, 0), read_bytes<int64_t>(s->block_c, 8));
    out.output_start_ns = to_ns(read_bytes<int64_t>(s->block_c, 16), read_bytes<int64_t>(s->block_c, 24));
    out.inference_start_ns = to_ns(read_bytes<int64_t>(s->block_c, 32), read_bytes<int64_t>(s->block_c, 40));
    out.input_addr = s->third_count;
    out.output_addr = s->fourth_count;
  }
  // The endpoint that ran the inference, whichever handle was submitted.
  if (const zt_endpoint* ep = request.done_endpoint != nullptr ? request.done_endpoint : request.endpoint) {
    out.has_endpoint = true;
    out.endpoint_id = ep->mask;
    // Every pointer on the way is tested before it is followed, and only the first detail entry is
    // consulted. If one is missing, the interface type keeps its default.
    if (ep->count > 0 && ep->details != nullptr && ep->details[0] != nullptr && ep->details[0]->iface != nullptr)
      out.interface_type = static_cast<uint32_t>(ep->details[0]->iface->type);
  }
  if (const zt_model* model = request.model) {
    out.has_model = true;
    // A null name must not reach the string assignment, so the field is left as it was.
    if (model->internal_name != nullptr) out.model_id = model->internal_name;
    if (model->name != nullptr) out.model_name = model->name;
    out.num_inputs = model->num_inputs;
    out.num_outputs = model->num_outputs;
  }
  return out;
}

namespace stats_text {

// Quotes a field only when it holds a comma, a quote or a line break, and doubles inner quotes.
// The text a,"b" becomes "a,""b""", while plain names pass through unchanged.
std::string csv_field(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Uses the stream default of six significant digits: 0.5 stays 0.5 and 1234567 becomes
// 1.23457e+06. FloatMetric::print would give fixed decimals instead.
std::string general(double value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

std::string json_string(const std::string& text) {
  // The replace handler puts a substitution character in place of invalid UTF-8. The default
  // handler would throw, and one odd byte in a name or host file would then stop the output.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace stats_text

using stats_text::csv_field;
using stats_text::general;
using stats_text::json_string;

// ---- per inference ----

void PerInferenceStats::fill(const CompletedInference& inference, uint64_t iteration, uint64_t input_bytes,
                             uint64_t output_bytes) {
  // A record stands for a single inference, so its batch is 1 whatever the model's batch size.
  Batch.value = 1;
  Iteration.value = iteration;
  InputSize.value = input_bytes;
  OutputSize.value = output_bytes;
  // Without statistics the sizes and iteration are still set, while times, rates, addresses and
  // stamps keep the values they had.
  if (inference.has_stats) {
    const float hw = inference.hw_time_us;
    HWInferenceTime.value = static_cast<uint64_t>(hw);
    // Microseconds to inferences per second: 2000 us is 2 ms, 1 / 2 is 0.5 per ms, times 1000 is
    // 500. The untruncated time is used, and the test prevents a division by zero.
    if (hw > 0) HWThroughput.value = (1.0f / (hw / 1000.0f)) * 1000.0f;
    // Bytes per microsecond, which equals megabytes per second: 600000 bytes in 300 us give 2000.
    if (inference.input_transfer_us > 0)
      InputBW.value = static_cast<float>(input_bytes) / inference.input_transfer_us;
    if (inference.output_transfer_us > 0)
      OutputBW.value = static_cast<float>(output_bytes) / inference.output_transfer_us;
    InputTransferTime.value = static_cast<uint64_t>(inference.input_transfer_us);
    OutputTransferTime.value = static_cast<uint64_t>(inference.output_transfer_us);
    InputDdrAddr.value = inference.input_addr;
    OutputDdrAddr.value = inference.output_addr;
    InputTransferStartTimeStamp.value = std::to_string(inference.input_start_ns);
    OutputTransferStartTimeStamp.value = std::to_string(inference.output_start_ns);
    InferenceStartTimeStamp.value = std::to_string(inference.inference_start_ns);
  }
  if (inference.has_endpoint) {
    EndpointID.value = std::to_string(inference.endpoint_id);
    // Only these two types have a text; with another one the column keeps its previous value.
    if (inference.interface_type == 1)
      Interface.value = "PCIe";
    else if (inference.interface_type == 2)
      Interface.value = "USB";
  }
  if (inference.has_model) {
    ModelID.value = inference.model_id;
    ModelName.value = inference.model_name;
  }
}

// Has to be called with the same flags as csv_row, and a column added here needs its value at the
// same place there. The short form has 14 columns and never a batch column, even with with_batch
// set; the long form has 19, or 20 with the batch.
std::string PerInferenceStats::csv_header(bool short_form, bool with_batch) {
  std::string out;
  if (!short_form) {
    out += "iteration,";
    if (with_batch) out += "batch,";
  }
  out +=
      "model_name,model_id,interface,endpoint_id,hw_inference_time,hw_throughput,ip_size,input_bw,"
      "input_transfer_time,output_size,output_bw,output_transfer,input_ddr_addr,output_ddr_addr";
  if (!short_form)
    out +=
        ",endpoint_queue_submission_time,input_transfer_start_time_stamp_in_nsec,"
        "output_transfer_start_time_stamp_in_nsec,inference_start_time_stamp_in_nsec";
  return out + "\n";
}

std::string PerInferenceStats::csv_row(bool short_form, bool with_batch) const {
  std::vector<std::string> f;
  if (!short_form) {
    f.push_back(Iteration.print());
    if (with_batch) f.push_back(Batch.print());
  }
  // Only the model name and id pass through csv_field, because they are free text. The other
  // values are numbers or the fixed interface words set by fill, which hold no separators.
  f.insert(f.end(), {csv_field(ModelName.value), csv_field(ModelID.value), Interface.value, EndpointID.value,
                     HWInferenceTime.print(), general(HWThroughput.value), InputSize.print(), general(InputBW.value),
                     InputTransferTime.print(), OutputSize.print(), general(OutputBW.value),
                     OutputTransferTime.print(), InputDdrAddr.print(), OutputDdrAddr.print()});
  if (!short_form)
    f.insert(f.end(), {general(EpQueueSubmissionTime.value), InputTransferStartTimeStamp.value,
                       OutputTransferStartTimeStamp.value, InferenceStartTimeStamp.value});
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i) out += ',';
    out += f[i];
  }
  return out + "\n";
}

// Appends the object to out, so the caller supplies the key before it. The short form drops only
// Batch and Iteration here; unlike the CSV short form it keeps the submission time and the start
// stamps.
void PerInferenceStats::write_per_infer_json(std::string& out, const std::string& infer_type) const {
  const bool long_form = !(infer_type == "async_parallel" || infer_type == "factory_test");
  const char* in = "        ";
  std::vector<std::string> lines;
  lines.push_back(line(in, "Interface", json_string(Interface.value)));
  lines.push_back(line(in, "IP Size", InputSize.print()));
  if (long_form) lines.push_back(line(in, "Batch", Batch.print()));
  lines.push_back(line(in, "Endpoint ID", json_string(EndpointID.value)));
  lines.push_back(line(in, "HW Inference Time", HWInferenceTime.print()));
  lines.push_back(line(in, "HW Throughput", HWThroughput.print()));
  lines.push_back(line(in, "Input BW", InputBW.print()));
  lines.push_back(line(in, "Input Transfer Time", InputTransferTime.print()));
  if (long_form) lines.push_back(line(in, "Iteration", Iteration.print()));
  lines.push_back(line(in, "Model ID", json_string(ModelID.value)));
  lines.push_back(line(in, "Model Name", json_string(ModelName.value)));
  lines.push_back(line(in, "Output BW", OutputBW.print()));
  lines.push_back(line(in, "Output Size", OutputSize.print()));
  lines.push_back(line(in, "Output Transfer Time", OutputTransferTime.print()));
  lines.push_back(line(in, "Input DDR address", hex32(InputDdrAddr.value)));
  lines.push_back(line(in, "Output DDR address", hex32(OutputDdrAddr.value)));
  lines.push_back(line(in, "Endpoint Queue Submission Time", EpQueueSubmissionTime.print()));
  lines.push_back(line("         ", "Input Transfer Start Time Stamp", json_string(InputTransferStartTimeStamp.value)));
  lines.push_back(line(in, "Output Transfer Start Time Stamp", json_string(OutputTransferStartTimeStamp.value)));
  lines.push_back(line(in, "Inference Start Time Stamp", json_string(InferenceStartTimeStamp.value)));
  join_lines(out, lines, "    ", "}");
}

// ---- batch ----

void BatchStats::add(const CompletedInference& inference, uint64_t input_bytes, uint64_t output_bytes,
                     double app_time_ms) {
  // Sizes count for every inference, even one that carries no statistics; the transfer and
  // hardware times grow only when it has them.
  TotalInputSize.value += input_bytes;
  TotalOutputSize.value += output_bytes;
  if (inference.has_stats) {
    input_transfer_us_ += inference.input_transfer_us;
    output_transfer_us_ += inference.output_transfer_us;
    hw_time_us_ += inference.hw_time_us;
  }
  // The running sums are separate from the printed columns and are cut to whole microseconds only
  // on this copy. Three times of 0.6 us thus show as 1, where adding already truncated values
  // would show 0.
  TotalInputTransferTime.value = static_cast<uint64_t>(input_transfer_us_);
  TotalOutputTransferTime.value = static_cast<uint64_t>(output_transfer_us_);
  TotalHWInferenceTime.value = static_cast<uint64_t>(hw_time_us_);
  // A zero time leaves an average as it was.
  if (input_transfer_us_ > 0)
    AvgInputBW.value = static_cast<float>(static_cast<double>(TotalInputSize.value) / input_transfer_us_);
  // An average is total bytes over total time, not the mean of single rates: 1000 bytes in 10 us
  // and 1000 in 30 us give 2000 / 40 = 50, while the mean of the two rates would be about 66.7.
  if (output_transfer_us_ > 0)
    AvgOutputBW.value = static_cast<float>(static_cast<double>(TotalOutputSize.value) / output_transfer_us_);
  // This figure is input bytes per microsecond of hardware time, unlike the inferences per second
  // of the per-inference record.
  if (hw_time_us_ > 0)
    AvgHWThroughput.value = static_cast<float>(static_cast<double>(TotalInputSize.value) / hw_time_us_);
  // A caller without an application time for this inference can pass 0, which leaves the total and
  // its average untouched. The average is input bytes per millisecond.
  if (app_time_ms > 0) {
    app_time_ms_ += app_time_ms;
    TotalAppInferenceTime.value = static_cast<uint64_t>(app_time_ms_);
    AvgAppThroughput.value = static_cast<float>(static_cast<double>(TotalInputSize.value) / app_time_ms_);
  }
}

// The with_batch flag must match the one given to csv_row, or the columns after iteration shift by
// one.
std::string BatchStats::csv_header(bool with_batch) {
  std::string out = "model_name,iteration,";
  if (with_batch) out += "batch,";
  out +=
      "total_ip_size,total_ip_transfer_time,avg_input_bw,total_op_size,total_op_transfer_time,avg_output_bw,"
      "total_hw_inference_time,avg_hw_throughput,total_app_inference_time,avg_app_throughput,";
  return out + "\n";
}

// The totals go out as whole numbers and the averages through general, so very large averages may
// appear in exponent form.
std::string BatchStats::csv_row(bool with_batch) const {
  std::string out = csv_field(ModelName.value) + "," + Iteration.print() + ",";
  if (with_batch) out += Batch.print() + ",";
  out += TotalInputSize.print() + "," + TotalInputTransferTime.print() + "," + general(AvgInputBW.value) + "," +
         TotalOutputSize.print() + "," + TotalOutputTransferTime.print() + "," + general(AvgOutputBW.value) + "," +
         TotalHWInferenceTime.print() + "," + general(AvgHWThroughput.value) + "," +
         TotalAppInferenceTime.print() + "," + general(AvgAppThroughput.value);
  return out + "\n";
}

// Appends the whole object to out without a trailing comma; separating several batches is left to
// the caller.
void BatchStats::write_batch_json(std::string& out) const {
  const char* in = "      ";
  join_lines(out,
             {line(in, "Iteration", Iteration.print()),
              line(in, "Batch Size", Batch.print()),
              line(in, "Total Input Size", TotalInputSize.print()),
              line(in, "Total Input Transfer Time", "\"" + TotalInputTransferTime.print() + "\""),
              line(in, "Average Input BW", AvgInputBW.print()),
              line(in, "Total Output Size", TotalOutputSize.print()),
              line(in, "Total Output Transfer Time", TotalOutputTransferTime.print()),
              line(in, "Average Output BW", AvgOutputBW.print()),
              line(in, "Total HW Inference Time", TotalHWInferenceTime.print()),
              line(in, "Avergae HW Throughput", AvgHWThroughput.print()),
              line(in, "Total App Inference Time", TotalAppInferenceTime.print()),
              line(in, "Avergae App Throughput", AvgAppThroughput.print()),
              line(in, "Avergae Endpoint Queue Submission Time", AvgEpQueueSubmissionTime.print()),
              line(in, "Model Name", json_string(ModelName.value))},
             "  ", "}");
}

// ---- summary ----

TimeDistribution::TimeDistribution(const std::string& name, const std::string& type_tag)
    : collector(std::make_shared<common::stats::MetricCollector>(name, std::vector<std::string>{"type", type_tag})) {}

// Feeds the collector and keeps its own extremes and sum beside it. The first sample sets both
// extremes, so their starting values never win: after 5 and 3 the minimum is 3, the maximum 5 and
// the mean 4.
void TimeDistribution::record(float sample) {
  collector->record_sample(sample);
  if (count_ == 0 || sample < min_) min_ = sample;
  if (count_ == 0 || sample > max_) max_ = sample;
  ++count_;
  sum_ += sample;
}

// With no samples the result is 0, which looks like a real measurement; to_json tells the two
// apart by writing null.
double TimeDistribution::max() const { return count_ ? max_ : 0.0; }
double TimeDistribution::min() const { return count_ ? min_ : 0.0; }
// Rounded to single precision like the collector's figures.
double TimeDistribution::mean() const { return count_ ? static_cast<float>(sum_ / static_cast<double>(count_)) : 0.0; }

// All three keys are present in either case, so a reader need not test for them, only for null.
nlohmann::json TimeDistribution::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  if (count_ == 0) {
    j["avg"] = nullptr;
    j["max"] = nullptr;
    j["min"] = nullptr;
  } else {
    j["avg"] = mean();
    j["max"] = max();
    j["min"] = min();
  }
  return j;
}

SummaryStats::SummaryStats()
    : HWInferenceTime("HWInferenceTime", "HWInferenceTime"),
      InputTransferTime("InputTransferTime", "IpTransferTime"),
      OutputTransferTime("OutputTransferTime", "OpTransferTime"),
      AppInferenceTime("AppInferenceTime", "AppInferenceTime"),
      EndpointQueueSubmissionTime("EndpointQueueSubmissionTime", "EndpointQueueSubmissionTime") {}

namespace {
// Inferences per second over the sum of their times, as the per-inference
// records give it for one.
float rate(uint64_t count, double total_ms) {
  // Milliseconds to a rate per second: 4 inferences in 20 ms give 4 * 1000 / 20 = 200. A total of
  // 0 gives 0 instead of a division by zero.
  return total_ms > 0 ? static_cast<float>(static_cast<double>(count) * 1000.0 / total_ms) : 0.0f;
}
}  // namespace

// Called after the time's own distribution has recorded it.
void SummaryStats::add_hw_time(double ms) {
  // The count comes from HWInferenceTime, not from a counter of its own. Calling this before that
  // distribution has recorded the time would divide a count that is one too low by the new sum.
  hw_time_ms_ += ms;
  HWThroughput.value = rate(HWInferenceTime.count(), hw_time_ms_);
}

// One time may cover several inferences, so their number is passed in and summed here rather than
// taken from the AppInferenceTime distribution. 8 inferences in 40 ms give 200 per second.
void SummaryStats::add_app_time(double ms, uint64_t inferences) {
  app_time_ms_ += ms;
  app_inferences_ += inferences;
  AppThroughput.value = rate(app_inferences_, app_time_ms_);
}

// Sets its keys in the object it is given, replacing equal ones and leaving others alone. A time
// without samples appears as an object of nulls, not as a missing key.
void SummaryStats::write_summary_record(nlohmann::json& out, const std::string& infer_type,
                                        const std::string& mode_type) const {
  const bool parallel = parallel_form(infer_type, mode_type);
  if (!parallel) {
    out["Iteration"] = Iteration.value;
    out["Batch"] = Batch.value;
    out["Num_Inferences"] = NumInferences.value;
  }
  out["Num IPs"] = NumInputs.value;
  out["Num OPs"] = NumOutputs.value;
  out["Total IP Size"] = TotalInputSize.value;
  out["Total OP Size"] = TotalOutputSize.value;
  out["HW Time"] = HWInferenceTime.to_json();
  out["IP Time"] = InputTransferTime.to_json();
  out["OP Time"] = OutputTransferTime.to_json();
  if (!parallel) {
    out["App Time"] = AppInferenceTime.to_json();
    out["Q Subtime"] = EndpointQueueSubmissionTime.to_json();
  }
  out["HW Throughput"] = static_cast<double>(HWThroughput.value);
  if (!parallel) out["App Throughput"] = static_cast<double>(AppThroughput.value);
}

// ---- model ----

ModelStats::ModelStats(std::string name_, int32_t batch_size_, bool batch_stats)
    : name(std::move(name_)), batch_size(batch_size_) {
  // The batch pointer stays empty when batch statistics are off, so it has to be tested before
  // use.
  if (batch_stats) batch = std::make_shared<BatchStats>();
}

// Moves the pointer on, so the record itself is not copied; a change made later through another
// holder of the pointer would show in the queued record too.
void ModelStats::add_inference_stats_to_queue(std::shared_ptr<PerInferenceStats> stats) {
  L->trace("ModelStats::add_inference_stats_to_queue");
  per_infer_queue->push(std::move(stats));
}

// Batch records have a queue of their own, so their order relative to the per-inference records is
// not kept.
void ModelStats::add_batch_stats_to_queue(std::shared_ptr<BatchStats> stats) {
  L->trace("ModelStats::add_batch_stats_to_queue");
  batch_queue->push(std::move(stats));
}

}  // namespace tvx::wox::modelrun::utils
