/*
 * Collects statistics of completed inferences in one process-wide object and writes them out as
 * CSV, JSON and log lines. init fixes the paths and opens the outputs; models are registered
 * afterwards, since registration reads the batch switch that init sets. Each completed request
 * then passes through update_model_stats, which updates the counters and hands it to the
 * per-inference, batch and summary steps under one mutex. CSV text gathers in memory until the
 * report, while per-inference and batch JSON records are flushed as they come. print_stats writes
 * the report first and then ends the background device and host tasks.
 */
#include "app/stats/Stats.hpp"

#include <algorithm>
#include <vector>

#include "logger/Logger.hpp"
#include "table/FortTable.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::utils {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("Stats");

using stats_text::csv_field;
using stats_text::general;

std::string dump_json(const nlohmann::json& value) {
  // The replace handler puts U+FFFD in place of invalid UTF-8. With the default handler, a model
  // name holding a bad byte would make dump throw and cut the report short.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Negative values become 0. A plain cast would turn -1 into 18446744073709551615 and spoil the
// totals and products built from it.
uint64_t unsigned_of(int64_t value) { return value > 0 ? static_cast<uint64_t>(value) : 0; }

// Sums the sizes of the blobs that carry data; the others are errors.
uint64_t blob_bytes(const zt_blob* blobs, int32_t count, const char* what, const char* side) {
  // A null array logs one error for each expected blob and sums to 0. A count of zero or less
  // skips the loop, so the array is not touched then.
  uint64_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (blobs == nullptr || blobs[i].data == nullptr) {
      L->error(what, i, side);
      continue;
    }
    // Two blobs of 100 and 50 bytes with an empty one between them give 150 and one logged error
    // for index 1.
    total += blobs[i].size;
  }
  return total;
}

}  // namespace

Stats& Stats::get_instance() {
  // The language builds a function-local static once, on the first call, even when several threads
  // arrive together. Its destructor runs at normal program exit.
  static Stats instance;
  return instance;
}

Stats::Stats()
    : models_(std::make_shared<concurrent::Map<uint64_t, std::shared_ptr<ModelStats>, std::map>>("map_stats")) {}

Stats::~Stats() {
  // A task still running must not outlive the collector it was given; the
  // report has stopped and dropped the others.
  for (const auto& task : {device_stats_task_, host_stats_task_}) {
    if (!task) continue;
    // The abort has to come before the wait, or a task that runs until told to stop would block
    // the exit. A task without a valid completion has nothing to wait for and is passed over.
    auto completion = task->get_completion();
    if (!completion.valid()) continue;
    task->abort();
    completion.wait();
  }
}

std::string Stats::make_output_path(const std::string& dump_dir, const std::string& prefix, const std::string& tag,
                                    const std::string& stamp, const std::string& extension) {
  // The parts are joined as they stand, so dump_dir must be empty or already end with a slash;
  // init sees to that. Prefix "./batch_stats_", tag "a" and stamp "s" give
  // "./batch_stats_a_s.csv".
  return dump_dir + prefix + tag + "_" + stamp + extension;
}

bool Stats::parallel_variant() const {
  // Picks the short column sets and the Iteration times Batch count. Headers are written at
  // opening and rows much later, so both must get the same answer here; the configuration must not
  // change in between.
  return config_.mode.infer.type == "async_parallel" || config_.mode.type == "factory_test";
}

void Stats::init(const config::ModelrunParameters& params) {
  L->trace("Stats::init");
  // Held to the end of init. The open methods called below therefore must not lock mutex_
  // themselves, as a std::mutex cannot be taken twice by one thread.
  std::lock_guard<std::mutex> lock(mutex_);
  config_ = params;
  host_enabled_ = config_.stats.host_stats;
  device_enabled_ = config_.stats.device_stats;

  // With an empty folder the files land in the working directory. A folder "out" becomes "out/",
  // and the paths then begin with "out/./".
  if (!config_.log.dump_path.empty()) config_.log.dump_path += "/";
  const std::string& dir = config_.log.dump_path;
  const std::string& tag = config_.log.tag;
  auto path = [&](const char* prefix, const char* extension) {
    // The timestamp is read anew for each path, so the files of one run may carry slightly
    // different stamps and should not be matched by stamp alone.
    return make_output_path(dir, prefix, tag, misc_utils::get_timestamp(), extension);
  };
  paths_.per_infer_csv = path("./per_infer_stats_", ".csv");
  paths_.per_infer_json = path("./per_infer_output_", ".json");
  paths_.batch_csv = path("./batch_stats_", ".csv");
  paths_.batch_json = path("./batch_output_", ".json");
  paths_.summary_csv = path("./summary_stats_", ".csv");
  paths_.summary_json = path("./summary_output_", ".json");
  paths_.device_json = path("./device_stats_output_", ".json");
  paths_.host_json = path("./host_stats_output_", ".json");

  const std::string& mode = config_.mode.type;
  if (mode == "infer" || mode == "factory_test") {
    // Level 0 leaves only the summary, level 1 adds the batch records and level 2 adds the
    // per-inference ones as well. The sync type gets no batch records at any level.
    if (config_.stats.infer_stats == 2) per_infer_enabled_ = true;
    if (config_.stats.infer_stats != 0 && config_.mode.infer.type != "sync") batch_enabled_ = true;
    open_summary_outputs();
    if (per_infer_enabled_) open_per_infer_outputs();
    if (batch_enabled_) open_batch_outputs();
  }
  if (device_enabled_) {
    device_session_thread_ = config_.stats.device_stats_session_thread;
    open_device_stats();
  }
  if (host_enabled_) open_host_stats();
}

namespace {
// Opens a JSON record file and starts its array.
bool open_json_array(std::ofstream& file, const std::string& path) {
  file.open(path, std::ios::out | std::ios::trunc);
  if (!file.is_open()) return false;
  // Records follow as "{...}," lines and close_json_array ends the list with an empty object, so
  // the file is a complete JSON array only after closing.
  file << "[\n";
  file.flush();
  return true;
}
}  // namespace

void Stats::open_per_infer_outputs() {
  L->trace("Stats::open_per_infer_outputs");
  // The file is opened now but its rows go to the buffer. If opening fails, rows still gather
  // there and finish_csv drops them, because it writes only when the file was open.
  per_infer_csv_.file.open(paths_.per_infer_csv, std::ios::out | std::ios::trunc);
  if (per_infer_csv_.file.is_open())
    per_infer_csv_.buffer << PerInferenceStats::csv_header(parallel_variant(), config_.mode.infer.type == "async");
  else
    L->error("failed to open per infer stats csv file");
  if (!open_json_array(per_infer_json_, paths_.per_infer_json)) L->error("failed to open per infer output file");
}

void Stats::open_batch_outputs() {
  L->trace("Stats::open_batch_outputs");
  batch_csv_.file.open(paths_.batch_csv, std::ios::out | std::ios::trunc);
  // The batch column depends on the async type alone, and csv_row in update_batch_stats is given
  // the same condition. Change both together or the columns shift.
  if (batch_csv_.file.is_open())
    batch_csv_.buffer << BatchStats::csv_header(config_.mode.infer.type == "async");
  else
    L->error("failed to open batch stats csv file");
  if (!open_json_array(batch_json_, paths_.batch_json)) L->error("failed to open batch output file");
}

void Stats::open_summary_outputs() {
  L->trace("Stats::open_summary_outputs");
  summary_enabled_ = true;
  summary_csv_.file.open(paths_.summary_csv, std::ios::out | std::ios::trunc);
  if (!summary_csv_.file.is_open()) L->error("failed to open summary stats csv file");
  // These headers must follow the order in which write_summary_report puts out its values. The
  // short form has 15 columns: the name, five counts and three times of three figures each. The
  // long form has 22, or 23 with the batch column.
  if (parallel_variant()) {
    summary_csv_.buffer << "model_name,num_ip,num_op,total_ip_size,total_op_size,num_inferences,"
                           "hw_time_max(ms),hw_time_min(ms),hw_time_mean(ms),ip_time_max(ms),ip_time_min(ms),"
                           "ip_time_mean(ms),op_time_max(ms),op_time_min(ms),op_time_mean(ms),\n";
  } else {
    summary_csv_.buffer << "model_name,iteration,";
    if (config_.mode.infer.type == "async") summary_csv_.buffer << "batch,";
    summary_csv_.buffer << "num_ip,num_op,total_ip_size,total_op_size,num_inferences,"
                           "hw_time_max(ms),hw_time_min(ms),hw_time_mean(ms),ip_time_max(ms),ip_time_min(ms),"
                           "ip_time_mean(ms),op_time_max(ms),op_time_min(ms),op_time_mean(ms),"
                           "app_time_max(ms),app_time_min(ms),app_time_mean(ms),"
                           "q_subtime_max(ms),q_subtime_min(ms),q_subtime_mean(ms)\n";
  }
  summary_json_.open(paths_.summary_json, std::ios::out | std::ios::trunc);
  if (!summary_json_.is_open()) {
    L->error("failed to open summary output file");
    return;
  }
  // Created only when the file opened, so a null pointer tells the report to gather no JSON
  // records.
  summary_doc_ = std::make_shared<nlohmann::json>();
}

void Stats::open_device_stats() {
  L->trace("Stats::open_device_stats");
  if (!open_json_array(device_json_, paths_.device_json)) L->error("failed to open device stats output file");
  init_device_stats_task();
}

void Stats::open_host_stats() {
  L->trace("Stats::open_host_stats");
  if (!open_json_array(host_json_, paths_.host_json)) L->error("failed to open host stats output file");
  init_host_stats_task();
}

void Stats::init_device_stats_task() {
  L->trace("Stats::init_device_stats_task");
  // This only builds the task; it starts in run, so nothing is sampled between init and that call.
  device_stats_task_ = StatsTask::make("print_device_stats", &Stats::print_device_stats);
}

void Stats::init_host_stats_task() {
  L->trace("Stats::init_host_stats_task");
  host_stats_task_ = StatsTask::make("print_host_stats", &Stats::print_host_stats);
}

void Stats::register_model_for_stats_collection(uint64_t key, const std::string& name, int32_t batch_size) {
  L->trace("Stats::register_model_for_stats_collection");
  bool batch_on;
  {
    // The lock covers just the read of the switch. A model registered before init has turned batch
    // statistics on gets no batch record, and update_batch_stats then skips it for the whole run.
    std::lock_guard<std::mutex> lock(mutex_);
    batch_on = batch_enabled_;
  }
  auto model = std::make_shared<ModelStats>(name, batch_size, batch_on);
  model->summary = std::make_shared<SummaryStats>();
  model->per_infer_queue =
      concurrent::Queue<std::shared_ptr<PerInferenceStats>>::make("per_infer_stats_" + std::to_string(key));
  model->batch_queue = concurrent::Queue<std::shared_ptr<BatchStats>>::make("batch_stats_" + std::to_string(key));
  // The key must be the one the configuration uses for this model, because the report looks up the
  // printed name by it.
  models_->insert(key, std::move(model));
}

void Stats::add_tvx_proxy_session(zt_session* session) {
  L->trace("Stats::add_tvx_proxy_session");
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the pointer is kept and nothing here frees it; the session stays the caller's and has to
  // outlive its use through get_proxy_session.
  proxy_session_ = session;
}

zt_session* Stats::get_proxy_session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return proxy_session_;
}

void Stats::add_active_ep_list(int32_t count, zt_endpoint* list) {
  L->trace("Stats::add_active_ep_list");
  // A negative count or a missing list would be read as a list later.
  if (count <= 0 || list == nullptr) {
    L->error("no active endpoints");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  active_ep_count_ = static_cast<uint32_t>(count);
  // The list is kept by pointer, not copied. Its owner must keep it alive through the report,
  // which reads the masks, or call drop_active_ep_list before freeing it. A refused call leaves
  // the earlier list in place.
  active_ep_list_ = list;
}

std::pair<uint32_t, zt_endpoint*> Stats::get_active_ep_list() const {
  L->trace("Stats::get_active_ep_list");
  std::lock_guard<std::mutex> lock(mutex_);
  // Count and pointer are read under one lock, so a caller cannot get the count of one list with
  // the pointer of another.
  return {active_ep_count_, active_ep_list_};
}

void Stats::drop_active_ep_list(const zt_endpoint* list) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Clears only the list that is still current. If list B has replaced list A, a late drop of A
  // changes nothing.
  if (list == nullptr || list != active_ep_list_) return;
  active_ep_count_ = 0;
  active_ep_list_ = nullptr;
}

void Stats::run() {
  L->trace("Stats::run");
  // The tasks exist only after init has opened their outputs, so calling this earlier does
  // nothing. Each task receives this object and works on it from then on.
  if (host_enabled_ && host_stats_task_) host_stats_task_->run(this);
  if (device_enabled_ && device_stats_task_) device_stats_task_->run(this);
}

void Stats::set_combined_throughput(float ips) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Used by the report as the App IPS of parallel runs, where app times of single requests overlap
  // and their sum would not give the rate.
  combined_throughput_ = ips;
}

uint64_t Stats::get_inference_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inference_count_;
}

uint64_t Stats::get_endpoint_inference_count(uint64_t endpoint_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Uses find rather than indexing, so asking for an unknown endpoint returns 0 without adding an
  // entry.
  auto it = endpoint_counts_.find(endpoint_id);
  return it == endpoint_counts_.end() ? 0 : it->second;
}

void Stats::update_model_stats(uint64_t key, const zt_infer_request* request, int32_t iteration, bool end_of_batch,
                               int32_t batch_size, double app_time_ms) {
  L->debug("Stats::update_model_stats");
  auto found = models_->at(key);
  // An unknown key or a null request is dropped before the counters, so it does not appear in the
  // total or in the endpoint distribution.
  if (!found || !*found || request == nullptr) return;
  ModelStats& model = **found;

  const CompletedInference inference = CompletedInference::from(*request);
  // The request is read and its blobs are summed before the lock is taken, which keeps this work
  // from holding up other threads that report completions.
  const uint64_t input_bytes = blob_bytes(request->ip_blobs, inference.num_inputs, "ip blob is empty for ", " input");
  const uint64_t output_bytes =
      blob_bytes(request->op_blobs, inference.num_outputs, "op blob is empty for ", " output");

  // Guards the counters, the model's records and the output buffers together. The three update
  // steps below rely on it being held and do not lock.
  std::lock_guard<std::mutex> lock(mutex_);
  ++inference_count_;
  if (inference.has_endpoint) {
    // A new endpoint starts from 0, so its first inference gives 1. The report later finds these
    // counts by the endpoint's mask.
    const uint64_t count = ++endpoint_counts_[inference.endpoint_id];
    L->debug("ep_submitted:", request->done_endpoint != nullptr ? request->done_endpoint : request->endpoint,
             "; inf_count:", count);
  }
  if (per_infer_enabled_) update_per_infer_stats(model, inference, iteration, input_bytes, output_bytes);
  if (batch_enabled_)
    update_batch_stats(model, inference, iteration, end_of_batch, input_bytes, output_bytes, batch_size,
                       app_time_ms);
  if (summary_enabled_)
    update_summary_stats(model, inference, iteration, input_bytes, output_bytes, batch_size, app_time_ms);
}

void Stats::update_per_infer_stats(const ModelStats&, const CompletedInference& inference, int32_t iteration,
                                   uint64_t input_bytes, uint64_t output_bytes) {
  PerInferenceStats record;
  record.fill(inference, unsigned_of(iteration), input_bytes, output_bytes);
  per_infer_csv_.buffer << record.csv_row(parallel_variant(), config_.mode.infer.type == "async");
  std::string text;
  record.write_per_infer_json(text, config_.mode.infer.type);
  // Each record ends with a comma; the closing empty object makes the last comma valid. Flushing
  // per record keeps what was written so far if the process dies.
  text += ",\n";
  per_infer_json_ << text;
  per_infer_json_.flush();
}

void Stats::update_batch_stats(ModelStats& model, const CompletedInference& inference, int32_t iteration,
                               bool end_of_batch, uint64_t input_bytes, uint64_t output_bytes, int32_t batch_size,
                               double app_time_ms) {
  if (!model.batch) return;
  BatchStats& batch = *model.batch;
  const std::string& infer_type = config_.mode.infer.type;
  batch.Iteration.value = unsigned_of(iteration);
  // Async takes the batch size of this call, the parallel variants the size given at registration;
  // other types write 0.
  if (infer_type == "async")
    batch.Batch.value = unsigned_of(batch_size);
  else if (parallel_variant())
    batch.Batch.value = unsigned_of(model.batch_size);
  else
    batch.Batch.value = 0;
  batch.ModelName.value = inference.model_name;
  // Every inference is added, but a row is written only at the end of a batch. Nothing here resets
  // the record, so a row also covers the batches before it: with 1000 us per inference and batches
  // of two, the first row totals 2000 and the second 4000.
  batch.add(inference, input_bytes, output_bytes, app_time_ms);
  if (!end_of_batch) return;
  batch_csv_.buffer << batch.csv_row(infer_type == "async");
  std::string text;
  batch.write_batch_json(text);
  text += ",\n";
  batch_json_ << text;
  batch_json_.flush();
}

void Stats::update_summary_stats(ModelStats& model, const CompletedInference& inference, int32_t iteration,
                                 uint64_t input_bytes, uint64_t output_bytes, int32_t batch_size,
                                 double app_time_ms) {
  if (!model.summary) return;
  SummaryStats& s = *model.summary;
  const std::string& infer_type = config_.mode.infer.type;
  s.ModelName.value = inference.model_id;
  s.Iteration.value = unsigned_of(iteration);
  // Iteration and Batch are overwritten by each call while the byte totals grow. Both must be set
  // before the inference count below, which multiplies them.
  s.Batch.value = infer_type == "sync" ? 0 : unsigned_of(model.batch_size);
  s.NumInputs.value = unsigned_of(inference.num_inputs);
  s.NumOutputs.value = unsigned_of(inference.num_outputs);
  s.TotalInputSize.value += input_bytes;
  s.TotalOutputSize.value += output_bytes;
  if (inference.has_stats) {
    // Device times arrive in microseconds and are kept in milliseconds: 2500 becomes 2.5. Requests
    // without statistics add no sample, so they cannot pull the minimum to 0.
    const float hw_ms = inference.hw_time_us / 1000.0f;
    s.HWInferenceTime.record(hw_ms);
    s.InputTransferTime.record(inference.input_transfer_us / 1000.0f);
    s.OutputTransferTime.record(inference.output_transfer_us / 1000.0f);
    s.add_hw_time(hw_ms);
  }
  // A time of 0 means no measurement for this call, and recording it would distort the minimum and
  // the mean.
  if (app_time_ms > 0) {
    s.AppInferenceTime.record(static_cast<float>(app_time_ms));
    // Async times a whole batch at once: its inferences share the sample.
    const bool per_batch = infer_type == "async" && !parallel_variant();
    // An async batch of 8 taking 40 ms enters the distribution as one sample of 40 but counts for
    // 8 inferences.
    s.add_app_time(app_time_ms, per_batch && batch_size > 0 ? unsigned_of(batch_size) : 1);
  }
  // The parallel variants compute the count afresh, so iteration 10 with batch 4 gives 40. Async
  // adds the batch size passed with each call, and the remaining case takes the iteration number
  // itself.
  if (parallel_variant())
    s.NumInferences.value = s.Iteration.value * s.Batch.value;
  else if (infer_type == "async")
    s.NumInferences.value += unsigned_of(batch_size);
  else
    s.NumInferences.value = s.Iteration.value;
}

void Stats::close_json_array(std::ostream& out) {
  L->trace("Stats::close_json_array");
  // The empty object follows the comma of the last record. With no record at all the file still
  // holds a valid array with one empty object.
  out << "{}]\n";
}

void Stats::print_stats() {
  L->trace("Stats::print_stats");
  const std::string& mode = config_.mode.type;
  auto stop_tasks = [this] {
    if (device_enabled_) stop_task(device_stats_task_, device_json_, paths_.device_json);
    if (host_enabled_) stop_task(host_stats_task_, host_json_, paths_.host_json);
  };
  try {
    // The report releases mutex_ before the tasks are stopped. Waiting for a task while holding it
    // would deadlock if that task called a getter that locks.
    if (mode == "infer" || mode == "factory_test") write_summary_report();
  } catch (...) {
    // The report failed; the tasks are stopped all the same.
    stop_tasks();
    throw;
  }
  stop_tasks();
}

void Stats::stop_task(std::shared_ptr<StatsTask>& task, std::ofstream& file, const std::string& path) {
  if (!task) return;
  task->abort();
  auto completion = task->get_completion();
  if (completion.valid()) completion.wait();
  // Dropping the task makes a second stop return at once and leaves the destructor nothing to wait
  // for.
  task.reset();
  // Only now can no record follow the closing text.
  if (file.is_open()) {
    close_json_array(file);
    misc_utils::close_written_file(file, path);
  }
}

void Stats::finish_csv(CsvOutput& csv, const std::string& path) {
  if (!csv.file.is_open()) return;
  // Opened at the start to find an unusable folder early; written whole now.
  csv.file.close();
  // The empty file opened at the start is this run's own: it goes too.
  if (!misc_utils::write_whole_file(path, csv.buffer.str())) {
    // The error_code form of remove does not throw on a file system error, so the rest of the
    // report still gets written.
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
}

void Stats::write_summary_report() {
  // Held for the whole report, so the totals, the tables and the endpoint counts describe the same
  // moment.
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& infer_type = config_.mode.infer.type;
  const std::string& mode = config_.mode.type;
  const bool parallel = parallel_variant();
  const bool with_batch = !parallel && infer_type == "async";

  table::FortTable table;
  table.set_border_style(table::BorderStyle::Double2);
  std::vector<std::string> groups{"hw_time (ms)", "ip_time (ms)", "op_time (ms)"};
  if (!parallel) groups.push_back("app_time (ms)");
  std::vector<std::string> header{"Model"};
  std::vector<std::string> columns{""};
  for (const auto& group : groups) {
    header.insert(header.end(), {group, "", ""});
    columns.insert(columns.end(), {"max", "min", "mean"});
  }
  table.add_row(header, true);
  // Each group title spans the three columns max, min and mean. Four groups make 13 columns with
  // titles at 1, 4, 7 and 10; the parallel form stops at 7.
  for (size_t at = 1; at < header.size(); at += 3) {
    table.set_cell_span(0, at, 3);
    table.set_cell_align(0, at, table::Align::Center);
  }
  table.add_row(columns);

  // A copy, so that indexing it by key below cannot add entries to the configuration.
  config::ModelMap names;
  if (mode == "infer" && infer_type == "sync")
    names = config_.mode.infer.sync.models;
  else if (mode == "infer" && infer_type == "async")
    names = config_.mode.infer.async.models;
  else if (mode == "infer" && infer_type == "async_parallel")
    names = config_.mode.infer.async_parallel.models;
  else if (mode == "factory_test")
    names = config_.mode.factory_test.models;

  std::ostringstream log_lines;
  double total_app = 0;
  double total_hw = 0;
  for (uint64_t key : models_->keys()) {
    auto found = models_->at(key);
    if (!found || !*found || !(*found)->summary) continue;
    const SummaryStats& s = *(*found)->summary;

    nlohmann::json record;
    s.write_summary_record(record, infer_type, mode);
    // An unsigned key makes the library treat "models" as an array and fill skipped places with
    // null. With key 2 alone the result is two nulls followed by a list holding the record.
    if (summary_doc_) (*summary_doc_)["summary"]["models"][key].push_back(std::move(record));

    const std::string name = names[key].name;
    log_lines << " model_name=" << name;
    if (!parallel) {
      log_lines << " iteration=" << s.Iteration.value;
      if (with_batch) log_lines << " batch_size=" << s.Batch.value;
    }
    log_lines << " num_ip=" << s.NumInputs.value << " num_op=" << s.NumOutputs.value
              << " total_ip_size=" << s.TotalInputSize.value << " total_op_size=" << s.TotalOutputSize.value;
    if (!parallel) log_lines << " num_inferences=" << s.NumInferences.value;

    // One list feeds both the table and the CSV row. The queue submission time is appended only
    // after the table row is built, so it reaches the CSV but not the table.
    std::vector<const TimeDistribution*> times{&s.HWInferenceTime, &s.InputTransferTime, &s.OutputTransferTime};
    if (!parallel) times.push_back(&s.AppInferenceTime);
    std::vector<std::string> row{name};
    for (const TimeDistribution* t : times) row.insert(row.end(), {general(t->max()), general(t->min()), general(t->mean())});
    table.add_row(row);

    std::ostringstream& csv = summary_csv_.buffer;
    csv << csv_field(name);
    if (!parallel) {
      csv << ',' << s.Iteration.value;
      if (with_batch) csv << ',' << s.Batch.value;
    }
    csv << ',' << s.NumInputs.value << ',' << s.NumOutputs.value << ',' << s.TotalInputSize.value << ','
        << s.TotalOutputSize.value << ',' << s.NumInferences.value;
    if (!parallel) times.push_back(&s.EndpointQueueSubmissionTime);
    for (const TimeDistribution* t : times)
      csv << ',' << general(t->max()) << ',' << general(t->min()) << ',' << general(t->mean());
    csv << '\n';

    total_app += s.app_time_total();
    total_hw += s.hw_time_total();
    log_lines << '\n';
  }
  L->debug("total app time: ", total_app);
  L->debug("total hw time: ", total_hw);
  L->info("summary stats \n", table.to_string(), "\n", log_lines.str());

  finish_csv(summary_csv_, paths_.summary_csv);
  if (summary_json_.is_open()) {
    if (summary_doc_) summary_json_ << dump_json(*summary_doc_);
    misc_utils::close_written_file(summary_json_, paths_.summary_json);
  }

  if (batch_enabled_) {
    finish_csv(batch_csv_, paths_.batch_csv);
    if (batch_json_.is_open()) {
      close_json_array(batch_json_);
      misc_utils::close_written_file(batch_json_, paths_.batch_json);
    }
  }
  if (per_infer_enabled_) {
    finish_csv(per_infer_csv_, paths_.per_infer_csv);
    if (per_infer_json_.is_open()) {
      close_json_array(per_infer_json_);
      misc_utils::close_written_file(per_infer_json_, paths_.per_infer_json);
    }
  }

  std::ostringstream distribution;
  uint32_t used = 0;
  for (uint32_t i = 0; i < active_ep_count_; ++i) {
    // The number printed is the position in the active list, while the count is found by mask.
    // Counts of 5, 0 and 3 print as "[0,5] [1,0] [2,3]" and leave used at 2.
    const uint64_t count = endpoint_counts_[active_ep_list_[i].mask];
    distribution << "[" << i << "," << count << "] ";
    if (count > 0) ++used;
  }
  L->info("endpoint load distribution: ", distribution.str());
  L->info("total number of inferences: ", inference_count_);

  const uint64_t n = inference_count_;
  // Without inferences there is no mean time to divide by, so no performance line is logged.
  if (n == 0) return;
  float app_ips = 0;
  if (parallel)
    app_ips = combined_throughput_;
  else if (total_app > 0)
    app_ips = static_cast<float>(1000.0 / (total_app / static_cast<double>(n)));
  if (total_hw > 0) {
    // Multiplying by used assumes that the endpoints work side by side: 1000 ms over 100
    // inferences on 2 endpoints is 10 ms each, or 200 per second. If the active list was dropped
    // earlier, used is 0 and so is this rate.
    const float hw_ips = static_cast<float>(used * 1000.0 / (total_hw / static_cast<double>(n)));
    L->info("Performance: HW IPS=", hw_ips, " App IPS=", app_ips);
  }
}

// These free functions pass each call to the single collector, so callers need not hold the object
// themselves.
void add_active_ep_list(int32_t count, zt_endpoint* list) { Stats::get_instance().add_active_ep_list(count, list); }
void add_tvx_proxy_session(zt_session* session) { Stats::get_instance().add_tvx_proxy_session(session); }
void run() { Stats::get_instance().run(); }
void print_stats() { Stats::get_instance().print_stats(); }
void update_model_stats(uint64_t key, const zt_infer_request* request, int32_t iteration, bool end_of_batch,
                        int32_t batch_size, double app_time_ms) {
  Stats::get_instance().update_model_stats(key, request, iteration, end_of_batch, batch_size, app_time_ms);
}
void drop_active_ep_list(const zt_endpoint* list) { Stats::get_instance().drop_active_ep_list(list); }
void get_active_ep_list(uint32_t& count, zt_endpoint*& list) {
  // Both outputs are set from one locked read; a null list with count 0 means that none is
  // registered.
  std::tie(count, list) = Stats::get_instance().get_active_ep_list();
}

}  // namespace tvx::wox::modelrun::utils
