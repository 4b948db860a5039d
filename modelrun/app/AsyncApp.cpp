/*
 * Runs batches of asynchronous inferences for several models and checks their outputs. init()
 * connects, loads the models and stores, per model id, the attributes and an empty vector of
 * buffer sets; run() then gives the models turns, each batch passing through load, submit, wait,
 * statistics and dump or compare. Within a batch one index ties together the buffer set, the input
 * name and the request in infer_request_map. A request that fails is missing from that map, which
 * is how the later steps skip it. wait() polls until run() is done, and exit() unloads the models
 * and closes an owned session.
 */
#include "app/AsyncApp.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "app/stats/Stats.hpp"
#include "logger/Logger.hpp"
#include "logger/RepeatedWarnings.hpp"

namespace tvx::wox::modelrun::mode {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("AsyncApp");

// Applies to one request at a time: 1500000 ms is 25 minutes, so a batch of 4 may block for up to
// 100 minutes in its waits.
constexpr unsigned kWaitTimeoutMs = 1500000;
// The request status that batch_wait_for_completion() accepts as success; any other state is
// reported as a failed inference.
constexpr uint32_t kCompleted = 2;

}  // namespace

AsyncApp::AsyncApp(std::string instance_name, config::ModelrunParameters* params)
    : BaseApp(std::move(instance_name), params) {}

AsyncApp::~AsyncApp() {
  L->trace("AsyncApp::~AsyncApp");
  model_attributes_map.reset();
  model_buffer_sets_map.reset();
  infer_request_map.reset();
}

// Sizing, allocating and freeing buffer sets all take their row from here, so the three agree on
// the layout for the configured connection.
BufferRow AsyncApp::row() const { return buffer_row(get_config()->connection, true); }

// Returns 1 only when the connection or the version display fails. A model that cannot be used is
// logged and skipped while the others go on, so 0 does not mean that every model is ready.
int AsyncApp::init() {
  L->trace("AsyncApp::init");
  connect();
  session = get_telvix_proxy_session();
  if (!connected(*this, *L)) return 1;
  if (!show_versions(*L)) return 1;
  set_end_point_list();
  create_endpoint_group();
  init_stats();
  load_models();
  // Created only after the early returns above, so exit() has to check the buffer set map for
  // null.
  infer_request_map = observed_map<RequestMap>("infer_request_map");
  model_buffer_sets_map = observed_map<BufferSetMap>("model_ip_op_blobs_map");
  model_attributes_map = observed_map<AttributesMap>("model_attributes_map");

  const config::ModelrunParameters& params = *get_config();
  const config::AsyncAppParameters& app = params.mode.infer.async;
  const std::shared_ptr<EpHandleMap> groups = get_ep_handle();
  const std::shared_ptr<ModelHandleMap> handles = get_model_handle();
  const std::shared_ptr<BlobNameMap> inputs = get_input_blob_names();
  const std::shared_ptr<BlobNameMap> outputs = get_output_blob_names();
  for (auto [key, model] : app.models) {
    if (model.batch_size < 1) {
      L->error("batch_size must be at least 1: model_id=", key, "name=", model.name, "batch_size=", model.batch_size);
      continue;
    }
    // A map that does not exist is treated like a map without this model: both give an empty
    // optional and lead to the skip below.
    const auto group = groups != nullptr ? groups->at(key) : std::nullopt;
    const auto handle = handles != nullptr ? handles->at(key) : std::nullopt;
    const auto input_names = inputs != nullptr ? inputs->at(key) : std::nullopt;
    const auto output_names = outputs != nullptr ? outputs->at(key) : std::nullopt;
    // A skipped model gets no entry in model_attributes_map, which is what makes run() pass over
    // it. It also leaves max_iterations untouched.
    if (!group || !handle || *handle == nullptr || !input_names || !output_names) {
      L->error("model is not loaded, skipped: model_id=", key, "name=", model.name);
      continue;
    }
    // A batch's sets are held at once; the models' batches follow each other.
    uint64_t reserved = 0;
    std::string reason;
    if (!shm_holds(*handle, row(), static_cast<uint64_t>(model.batch_size), reserved, reason)) {
      L->error("buffer set cannot be made, model skipped: model_id=", key, " name=", model.name, " reason: ", reason);
      continue;
    }
    // Builds a default directory per model: dump path "/tmp/d", tag "t" and key 3 give
    // "/tmp/d/t/model3". An empty dump path falls back to the working directory. Failing to create
    // it is only a warning, and the model still runs.
    if (model.output_path.empty()) {
      const std::string base =
          !params.log.dump_path.empty() ? params.log.dump_path : std::filesystem::current_path().string();
      model.output_path = base + "/" + params.log.tag + "/" + "model" + std::to_string(key);
      std::error_code failed;
      std::filesystem::create_directories(model.output_path, failed);
      if (failed) L->warn("cannot create output directory:", model.output_path, failed.message());
    }
    auto source =
        input_source::InputSourceFactory::create(model.input_stream, *input_names, *output_names, app.run_once_and_for_all);
    int32_t iterations = model.iterations;
    // Rounds up so that a partly filled last batch gets its own iteration: 10 input sets with
    // batch size 4 give (10 + 3) / 4 = 3. The division relies on the batch_size check above. No
    // source gives 0 iterations.
    if (app.run_once_and_for_all) {
      const uint64_t sets = source != nullptr ? source->count_input_sets() : 0;
      iterations = static_cast<int32_t>((sets + static_cast<uint64_t>(model.batch_size) - 1) /
                                        static_cast<uint64_t>(model.batch_size));
      model.iterations = iterations;
    }
    // The largest count of all models bounds the shared loop in run(); models with fewer
    // iterations sit out the later rounds.
    if (iterations > max_iterations) max_iterations = iterations;
    // Only the slots are made here. batch_load_input() allocates their memory for each batch and
    // run() frees it afterwards.
    model_buffer_sets_map->insert(key, std::make_shared<std::vector<BufferSet>>(model.batch_size));
    auto fs_utils = std::make_shared<utils::FsUtils>(*handle, params.connection);
    model_attributes_map->insert(key, std::make_shared<utils::ModelAttributes>(*group, *handle, *input_names,
                                                                             *output_names, source, model, fs_utils));
  }
  return 0;
}

// Interleaves the models: round 1 gives each usable model one batch before round 2 begins. A stop
// request is honoured between batches, not inside one, so a started batch still goes through all
// its steps.
int AsyncApp::run() {
  L->trace("AsyncApp::run");
  utils::Stats::get_instance().run();
  const config::ModelrunParameters& params = *get_config();
  const config::AsyncAppParameters& app = params.mode.infer.async;
  const config::ModelMap models = app.models;
  const auto [count, list] = get_active_endpoint_list();
  BusynessSamplers samplers(session, count, list, app.utilization_stats);
  for (int32_t r = 1; r <= max_iterations && !run_stopped(); ++r) {
    for (const auto& [key, model] : models) {
      if (run_stopped()) break;
      L->debug("thermal threshold: ", model.infer_thermal_runaway_temp);
      L->debug("time to sleep: ", model.infer_thermal_runaway_sleep);
      const auto attributes = model_attributes_map->at(key);
      // Passes over models that init() skipped, that were marked finished, or whose configured
      // iterations are used up: with 2 iterations a model takes part in rounds 1 and 2.
      if (!attributes || (*attributes)->is_finished() || model.iterations < r) continue;
      uint64_t n = 0;
      // n receives the number of sets to submit, which is below the batch size when the input
      // source runs out.
      const std::vector<std::string> files = batch_load_input(key, n);
      // Its buffer sets could not be made.
      if ((*attributes)->is_finished()) continue;
      // Requests go first, then the buffers they were submitted with. The lambda serves both the
      // normal path and the exception path, so a new resource tied to a batch belongs in here.
      const auto free_batch = [&] {
        free_batch_requests();
        if (auto sets = model_buffer_sets_map->at(key))
          for (BufferSet& set : **sets) free_buffer_set((*attributes)->get_model(), set, row());
      };
      // The error limit's exception leaves from inside the batch: its
      // requests and buffer sets are given back on that road too.
      try {
        const int64_t t0 = wall_ns();
        batch_submit_inferences(key, n, r, static_cast<int32_t>(model.infer_thermal_runaway_temp),
                                static_cast<int32_t>(model.infer_thermal_runaway_sleep));
        // The later steps read the status and output buffers of finished requests, so this wait
        // has to come before them. The measured time covers submission with its pauses as well as
        // the waiting.
        batch_wait_for_completion(key, n, files, r);
        const int64_t t1 = wall_ns();
        // Microsecond resolution: whole milliseconds make fast models report 0.
        const double app_time = static_cast<double>((t1 - t0) / 1000) / 1000.0;
        // For example, 2345678 ns is cut to 2345 µs and shown as 2.345 ms.
        L->debug("app time=", app_time);
        batch_update_stats(key, n, r, app_time);
        batch_dump_and_compare_outputs(key, n, r, files);
        L->info("completed iteration=", r);
      } catch (...) {
        free_batch();
        throw;
      }
      // Needed for an empty batch too, because batch_load_input() allocates all sets before it
      // looks for input.
      free_batch();
      // An empty batch with an input directory configured stops this model alone; the others keep
      // their turns.
      if (n == 0 && !model.input_path.empty()) {
        L->error("no complete input set in the input directory: model_id=", key, "name=", model.name,
                 "input_path=", model.input_path);
        (*attributes)->set_finished();
      }
    }
  }
  if (samplers.started()) {
    samplers.stop();
    samplers.report(*L);
  }
  // Set last, since wait() returns as soon as it sees this flag.
  run_done = true;
  return 0;
}

// Frees what is left in the map: normally the completed requests, and after an exception also
// those not yet waited for. Emptying the map lets the next batch, of whichever model, use the
// indexes from 0 again.
void AsyncApp::free_batch_requests() {
  for (uint64_t k : infer_request_map->keys()) {
    if (auto request = infer_request_map->at(k); request && *request != nullptr) zt_infer_free(*request);
    infer_request_map->erase(k);
  }
}

// Allocates all buffer sets of the model, then fills them from the input source. Without an input
// directory, count is the full batch and the returned list stays empty, so callers must not take
// the size of the list for the number of inferences.
std::vector<std::string> AsyncApp::batch_load_input(uint64_t key, uint64_t& count) {
  L->trace("AsyncApp::batch_load_input");
  count = 0;
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes_map->at(key);
  const config::ModelParameters model = attributes->get_model_parameters();
  std::vector<BufferSet>& sets = **model_buffer_sets_map->at(key);
  L->trace("AsyncApp::allocate_memory");
  for (BufferSet& set : sets) {
    std::string reason;
    if (allocate_buffer_set(attributes->get_model(), set, row(), get_shm_descriptor(), get_config()->connection,
                            reason))
      continue;
    L->error("buffer set cannot be made, model stopped: model_id=", key, " name=", model.name, " reason: ", reason);
    // Walks the whole vector, including sets that were never reached, so free_buffer_set() must
    // accept a set that was not made. Marking the model finished then tells run() that nothing is
    // left to free.
    for (BufferSet& made : sets) free_buffer_set(attributes->get_model(), made, row());
    attributes->set_finished();
    return {};
  }
  std::vector<std::string> files;
  if (model.input_path.empty()) {
    count = sets.size();
    return files;
  }
  const auto source = attributes->get_input_source();
  // Stops at the first empty answer of the source. With batch size 4 and 3 input sets left, count
  // becomes 3 and the fourth buffer set stays allocated but unused. Names are pushed in step with
  // i, so files[i] belongs to sets[i].
  for (size_t i = 0; i < sets.size() && source != nullptr; ++i) {
    const std::vector<std::string> set_files = source->get_next_ip_file();
    if (set_files.empty()) break;
    count = i + 1;
    // The sample's name: the golden tree and the dumps are keyed by it.
    files.push_back(input_set_name(set_files));
    const auto [loaded, name] = attributes->get_fs_utils()->load_int8pp_raw_image(set_files, sets[i].input_buffers);
    if (!loaded) L->error("image load failed: file=", name);
  }
  return files;
}

// Sends the first count buffer sets one by one without waiting for results. A submission that
// fails leaves a gap at its index, and the remaining ones are still sent unless the session is
// lost.
void AsyncApp::batch_submit_inferences(uint64_t key, uint64_t count, int32_t iteration, int32_t threshold,
                                       int32_t thermal_pause_us) {
  L->trace("AsyncApp::batch_submit_inferences");
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes_map->at(key);
  std::vector<BufferSet>& sets = **model_buffer_sets_map->at(key);
  const uint32_t pause_us = get_config()->mode.infer.async.sleep_between_infer_usec;
  for (uint64_t i = 0; i < count && i < sets.size(); ++i) {
    L->debug("submitting: inference=", i + 1, " iteration=", iteration, " model_id=", key);
    // A threshold of 0 or less switches the temperature reading off. A failed reading only warns
    // and does not hold back the inference.
    if (threshold > 0) {
      float temperature = 0.0f;
      if (read_temperature(session, attributes->get_endpoint(), temperature) != ZT_SUCCESS) {
        logger::repeated_warnings::warn(L, "zt_endpoint_get_statistics failed");
      } else if (thermal_pause_us > 0 && temperature >= static_cast<float>(threshold)) {
        L->info("thermal hit.. sleeping for a while");
        // Pauses once and then submits without reading the temperature again; the next inference
        // makes its own check. The comparison includes equality, so a threshold of 85 already
        // pauses at 85.0.
        sleep_us(thermal_pause_us);
      }
    }
    // Comes on top of a thermal pause, not instead of it.
    if (pause_us != 0) sleep_us(pause_us);
    zt_infer_request* request = nullptr;
    const zt_status_info status = zt_infer_async_s(session, attributes->get_endpoint(), attributes->get_model(),
                                                   sets[i].input_blobs, sets[i].output_blobs, 1, &request);
    if (status.status != ZT_SUCCESS) {
      // Once the session is lost, the rest of the batch is not tried; requests already stored stay
      // for the wait step to clear up.
      if (note_session_lost(static_cast<zt_status_code>(status.status))) break;
      L->error("submit failure: inference=", i + 1, " iteration=", iteration, " model_id=", key);
      continue;
    }
    attributes->count_submission();
    // Keyed by the position in the batch rather than a running count, because later steps use the
    // same k for sets[k] and files[k].
    infer_request_map->insert(i, request);
  }
}

// Waits for the requests in submission order, one at a time. On return the map holds only requests
// that completed, so their presence serves as the success flag for statistics, dump and compare.
void AsyncApp::batch_wait_for_completion(uint64_t key, uint64_t count, const std::vector<std::string>& files,
                                         int32_t iteration) {
  L->trace("AsyncApp::batch_wait_for_completion");
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes_map->at(key);
  const bool from_files = !attributes->get_model_parameters().input_path.empty();
  for (uint64_t p = 1; p <= count; ++p) {
    const uint64_t k = p - 1;
    const auto stored = infer_request_map->at(k);
    // No entry means the submission failed, which has already been handled there.
    if (!stored) continue;
    zt_infer_request* request = *stored;
    zt_infer_request* completed = nullptr;
    const zt_status_info status = zt_infer_wait_for_completion_s(session, &request, 1, kWaitTimeoutMs, &completed);
    L->debug("infer: status=", status.status, status.extended_code, status.category, status.severity,
             " model_id=", key, " iteration=", iteration, " inference=", p);
    const std::string file = from_files && k < files.size() ? files[k] : std::string();
    const bool waited = status.status == ZT_SUCCESS;
    const uint32_t state = waited && request != nullptr ? static_cast<uint32_t>(request->status) : 0;
    if (waited && state == kCompleted) {
      attributes->count_completion();
      // One line per inference belongs to DEBUG: a run of thousands would drown the report.
      if (from_files)
        L->debug("infer success: file=", file, " model_id=", key, " iteration=", iteration, " inference=", p);
      else
        L->debug("infer success: model_id=", key, " iteration=", iteration, " inference=", p);
      // The request stays in the map, as statistics and comparison still read it;
      // free_batch_requests() frees it after the batch.
      continue;
    }
    // A failed or timed-out wait is a failed inference as much as a request
    // that completed in another state: both count toward the exit status.
    if (!waited && note_session_lost(static_cast<zt_status_code>(status.status))) {
      zt_infer_free(request);
      infer_request_map->erase(k);
      continue;
    }
    // Shows the request's own state when the wait succeeded, otherwise the status of the wait.
    const uint32_t shown = waited ? state : status.status;
    if (from_files)
      L->error("infer failed: file=", file, " status=", shown, " model_id=", key, " iteration=", iteration,
               " inference=", p);
    else
      L->error("infer failed: status=", shown, " model_id=", key, " iteration=", iteration, " inference=", p);
    zt_infer_free(request);
    // Erasing goes with the free above: it keeps free_batch_requests() from freeing the request
    // twice and later steps from reading it.
    infer_request_map->erase(k);
  }
}

void AsyncApp::batch_update_stats(uint64_t key, uint64_t count, int32_t iteration, double app_time_ms) {
  L->trace("AsyncApp::batch_update_stats");
  // The batch closes on its last request that completed, counting only the
  // completed ones: a failed last element must not leave the batch open, its
  // inferences uncounted and its record carried into the next batch.
  std::vector<zt_infer_request*> completed;
  for (uint64_t k = 0; k < count; ++k)
    if (const auto request = infer_request_map->at(k)) completed.push_back(*request);
  for (size_t i = 0; i < completed.size(); ++i) {
    const bool last = i + 1 == completed.size();
    // With 4 requests of which index 2 failed, indexes 0, 1 and 3 are reported; the last of them
    // carries count 3 and the batch time, the others 0 and 0.0. When none completed, nothing is
    // reported for the batch.
    update_stats(key, completed[i], iteration, last, last ? static_cast<int32_t>(completed.size()) : 0,
                 last ? app_time_ms : 0.0);
  }
}

void AsyncApp::update_stats(uint64_t key, zt_infer_request* request, int32_t iteration, bool last, int32_t count,
                            double app_time_ms) {
  L->trace("AsyncApp::update_stats");
  utils::Stats::get_instance().update_model_stats(key, request, iteration, last, count, app_time_ms);
}

// Dumping and golden comparison are independent: either path may be empty. Without a golden
// directory, dump_only_errors leads to no dump at all, since only a failed comparison triggers
// one.
void AsyncApp::batch_dump_and_compare_outputs(uint64_t key, uint64_t count, int32_t iteration,
                                              const std::vector<std::string>& files) {
  L->trace("AsyncApp::batch_dump_and_compare_outputs");
  const std::shared_ptr<utils::ModelAttributes> attributes = *model_attributes_map->at(key);
  const config::ModelParameters model = attributes->get_model_parameters();
  if (model.input_path.empty()) {
    L->debug("unspecified input directory, so running on random inputs, no dump or compare: model_id=", key);
    return;
  }
  const auto fs_utils = attributes->get_fs_utils();
  const auto source = attributes->get_input_source();
  const std::vector<std::string> names = attributes->get_output_names();
  std::vector<BufferSet>& sets = **model_buffer_sets_map->at(key);
  const config::ModelrunParameters& params = *get_config();
  // The bound on files also limits the loop to samples that have a name, which both the dump and
  // the golden lookup need.
  for (uint64_t k = 0; k < count && k < files.size() && k < sets.size(); ++k) {
    const uint64_t p = k + 1;
    const std::string& file = files[k];
    const auto request = infer_request_map->at(k);
    auto dump = [&] {
      fs_utils->dump_output(model.output_path, file, names, sets[k].output_buffers, sets[k].output_blobs,
                            model.dump_with_timestamp);
    };
    if (model.output_path.empty())
      L->debug("unspecified dump output directory: model_id=", key);
    else if (!model.dump_only_errors && request)
      dump();
    if (model.golden_output_path.empty()) {
      L->debug("unspecified golden output directory: model_id=", key);
      continue;
    }
    const std::vector<std::string> golden =
        source != nullptr ? source->get_op_file(file) : std::vector<std::string>{};
    if (golden.empty()) {
      L->error("file not present in golden output directory: file=", file, " model_id=", key,
               " iteration=", iteration, " inference=", p);
      continue;
    }
    // Tested after the golden lookup, so a missing golden file is reported even when the inference
    // itself failed.
    if (!request) continue;
    if (fs_utils->compare_outputs(golden, sets[k].output_buffers, sets[k].output_blobs, params.log.dump_path,
                                  params.log.tag, *request)) {
      L->debug("golden output matches with inferred output: file=", file, " model_id=", key,
               " iteration=", iteration, " inference=", p);
      continue;
    }
    // Without dump_only_errors the output was already written before the comparison, so this dumps
    // each sample at most once.
    if (!model.output_path.empty() && model.dump_only_errors) dump();
    L->error("compare output check failed: file=", file, " model_id=", key, " iteration=", iteration,
             " inference=", p);
  }
}

// Polls run_done at the configured interval, so it may return up to one interval after run() has
// finished.
int AsyncApp::wait() {
  L->trace("AsyncApp::wait");
  while (!run_done.load()) sleep_ms(static_cast<int64_t>(get_config()->sleep.async_app_wait_sleep_time));
  return 0;
}

// The order matters: buffer sets are dropped before their models are unloaded, and calls that need
// the session come before it is closed. Failures are logged, and the result is 0 either way.
int AsyncApp::exit() {
  utils::Stats::get_instance().print_stats();
  const std::shared_ptr<ModelHandleMap> handles = get_model_handle();
  if (handles != nullptr && model_buffer_sets_map != nullptr)
    for (uint64_t key : handles->keys()) model_buffer_sets_map->erase(key);
  const auto kept = unload_models(handles, *L);
  BaseApp::exit();
  // Has to precede the close below, because it still uses the session.
  if (get_config()->kill_proxy_after_run && zt_kill_proxy(session) != ZT_SUCCESS) L->error("zt_kill_proxy failed!");
  if (owns_proxy_session()) {
    const int64_t before = wall_ns();
    const zt_status_code closed = zt_session_close(session);
    L->info("time for zt_session_close async_app: ", (wall_ns() - before) / 1000000, "milliseconds");
    // A failed close is expected once the session is lost, so it is reported only otherwise.
    if (closed != ZT_SUCCESS && !session_lost()) L->error("zt_session_close failed!");
    // Takes what unload_models() returned and runs only after the close, and only when this
    // application owns the session.
    free_kept_models(handles, kept);
  }
  return 0;
}

}  // namespace tvx::wox::modelrun::mode
