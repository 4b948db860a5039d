/*
 * Runs inference one request at a time, model after model, and measures, dumps and compares the
 * results. init() connects, loads the models and fetches the maps of handles and blob names; run()
 * hands each model to run_model(), which allocates one buffer set, loops over the iterations and
 * gives the set back. The maps, the buffers, the input source and the iteration counter are
 * members that the steps share, so only one model can be in progress at a time. wait() watches the
 * flag that run() sets at its end, and exit() unloads the models and closes the session if this
 * object owns it.
 */
#include "app/SyncApp.hpp"

#include <chrono>
#include <filesystem>

#include "app/stats/Stats.hpp"
#include "common/printers.hpp"
#include "logger/Logger.hpp"
#include "logger/RepeatedWarnings.hpp"

namespace tvx::wox::modelrun::mode {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("SyncApp");
}  // namespace

SyncApp::SyncApp(std::string instance_name, config::ModelrunParameters* params)
    : BaseApp(std::move(instance_name), params) {}

SyncApp::~SyncApp() {
  L->trace("SyncApp::~SyncApp");
  output_blob_names_map.reset();
  input_blob_names_map.reset();
  model_handle_map.reset();
  ep_handle_map.reset();
  fs_utils.reset();
  input_source.reset();
}

int SyncApp::init() {
  L->trace("SyncApp::init");
  connect();
  session = get_telvix_proxy_session();
  // Checked before anything uses the session; a status of 1 leaves the models unloaded.
  if (!connected(*this, *L)) return 1;
  if (!show_versions(*L)) return 1;
  set_end_point_list();
  create_endpoint_group();
  init_stats();
  load_models();
  // The maps are fetched only after load_models(), as run_model() relies on them describing the
  // loaded models.
  ep_handle_map = get_ep_handle();
  model_handle_map = get_model_handle();
  input_blob_names_map = get_input_blob_names();
  output_blob_names_map = get_output_blob_names();
  return 0;
}

int SyncApp::run() {
  L->trace("SyncApp::run");
  utils::Stats::get_instance().run();
  const config::SyncAppParameters& app = get_config()->mode.infer.sync;
  // A copy, so the loop does not depend on the configuration's map staying unchanged.
  const config::ModelMap models = app.models;
  const auto [count, list] = get_active_endpoint_list();
  BusynessSamplers samplers(session, count, list, app.utilization_stats);
  if (model_handle_map != nullptr)
    for (const auto& [key, model] : models)
      if (!run_stopped()) run_model(key, model);
  if (samplers.started()) {
    samplers.stop();
    samplers.report(*L);
  }
  L->info("completed all inferences for all the models");
  // Set last, because wait() returns as soon as it sees the flag.
  run_done = true;
  return 0;
}

// Takes the model by value because it may overwrite the iteration count. False means that the
// model was skipped before its first inference; true does not promise that all iterations ran or
// succeeded.
bool SyncApp::run_model(uint64_t key, config::ModelParameters model) {
  iteration = 1;
  const config::SyncAppParameters& app = get_config()->mode.infer.sync;
  const config::ConnectionParameters& connection = get_config()->connection;
  const std::optional<zt_model*> handle = model_handle_map->at(key);
  const std::optional<zt_endpoint*> group = ep_handle_map != nullptr ? ep_handle_map->at(key) : std::nullopt;
  const auto input_names = input_blob_names_map != nullptr ? input_blob_names_map->at(key) : std::nullopt;
  const auto output_names = output_blob_names_map != nullptr ? output_blob_names_map->at(key) : std::nullopt;
  // Any missing entry skips this model alone; run() goes on with the next one.
  if (!handle || *handle == nullptr || !group || !input_names || !output_names) {
    L->error("model is not loaded, skipped: model_id=", key, "name=", model.name);
    return false;
  }
  const BufferRow row = buffer_row(connection, false);
  L->trace("SyncApp::allocate_memory");
  uint64_t reserved = 0;
  std::string reason;
  // The allocation is tried only if shm_holds() agrees, and the reason logged below comes from
  // whichever of the two refused.
  if (!shm_holds(*handle, row, 1, reserved, reason) ||
      !allocate_buffer_set(*handle, buffers, row, get_shm_descriptor(), connection, reason)) {
    L->error("buffer set cannot be made, model skipped: model_id=", key, " name=", model.name, " reason: ", reason);
    return false;
  }
  fs_utils = std::make_shared<utils::FsUtils>(*handle, connection);
  input_source =
      input_source::InputSourceFactory::create(model.input_stream, *input_names, *output_names, app.run_once_and_for_all);
  int32_t iterations = model.iterations;
  // The number of input sets replaces the configured count: with 12 sets the loop makes 12
  // iterations, whatever the model asks for. Without an input source the count is 0 and the loop
  // body does not run.
  if (app.run_once_and_for_all) {
    iterations = input_source != nullptr ? static_cast<int32_t>(input_source->count_input_sets()) : 0;
    model.iterations = iterations;
  }
  // Two empty answers in a row: the source went round without a set.
  int empty_answers = 0;
  // The error limit's exception leaves from inside the loop: the buffer set
  // and the request in hand are given back on that road too.
  zt_infer_request* request = nullptr;
  try {
    while (iteration <= iterations && !run_stopped()) {
      std::vector<std::string> files;
      // Without an input directory nothing is loaded here, and each iteration submits the buffers
      // as they are.
      if (!model.input_path.empty()) {
        if (input_source != nullptr) files = input_source->get_next_ip_file();
        if (files.empty()) {
          // The first empty answer asks again without advancing the iteration, so the end of a
          // round costs no inference. A second one in a row ends the loop, which is also how a
          // missing input source ends it.
          if (++empty_answers < 2) continue;
          L->error("no complete input set in the input directory: model_id=", key, "name=", model.name,
                   "input_path=", model.input_path);
          break;
        }
        empty_answers = 0;
        fs_utils->load_int8pp_raw_image(files, buffers.input_buffers);
      }
      // Must be null before anything below can throw, or the handler could free a request twice.
      request = nullptr;
      app_latency = 0.0;
      L->debug("thermal threshold: ", model.infer_thermal_runaway_temp);
      L->debug("time to sleep: ", model.infer_thermal_runaway_sleep);
      // A limit of 0 switches the check off.
      if (model.infer_thermal_runaway_temp > 0) thermal_check(*group, model);
      L->debug("submitting: iteration=", iteration, " model_id=", key);
      if (app.sleep_between_infer_usec != 0) {
        L->info("sleeping for ", app.sleep_between_infer_usec, " microseconds before sending inference");
        sleep_us(app.sleep_between_infer_usec);
      }
      // Taken after the thermal pause and the configured sleep, so neither counts as latency.
      start_time = wall_ns();
      zt_endpoint* endpoint = ep_handle_map->at(key).value_or(nullptr);
      zt_model* loaded = model_handle_map->at(key).value_or(nullptr);
      const zt_status_code status =
          zt_infer_sync(session, endpoint, loaded, buffers.input_blobs, buffers.output_blobs, -1, 1, &request);
      end_time = wall_ns();
      // From nanoseconds to milliseconds: 2500000 becomes 2500, then 2.5.
      app_latency = static_cast<double>((end_time - start_time) / 1000) / 1000.0;
      if (status != ZT_SUCCESS) {
        // A lost session ends the loop at once, as further submissions would fail too. The break
        // still reaches the release of the buffer set below.
        if (note_session_lost(status)) {
          if (request != nullptr) zt_infer_free(request);
          request = nullptr;
          break;
        }
        // Any other failure uses up its iteration: it is logged, left out of the statistics, and
        // the loop goes on.
        L->error("inference failed for iteration=", iteration, " model_id=", key, " input=", input_set_name(files),
                 " status: ", static_cast<int32_t>(status));
      } else {
        utils::Stats::get_instance().update_model_stats(key, request, iteration, false, 0, app_latency);
        for (int32_t i = 0; i < loaded->num_outputs && loaded->op_params != nullptr; ++i) {
          // The outputs are looked up by the layer of the source graph that made them.
          const char* source = loaded->op_params[i].src_graph_layer_name;
          const char* layer = source != nullptr ? source : "";
          zt_blob* outputs = nullptr;
          int output_count = 0;
          const zt_status_code fetched = zt_fetch_outputs_by_layer_name(request, layer, &outputs, &output_count);
          // A failed fetch is only a warning, and the remaining outputs are still tried.
          if (fetched != ZT_SUCCESS)
            logger::repeated_warnings::warn(L, "call to zt_fetch_outputs_by_layer_name failed for layer=", layer,
                                            "status=", to_cstring(fetched));
          else
            L->debug("call to zt_fetch_outputs_by_layer_name successful for src_op_layer_name=", layer);
        }
        // Has to come before the request is freed, since the comparison is given it.
        dump_and_compare_outputs(key, model, iteration, files, request);
      }
      if (request != nullptr) zt_infer_free(request);
      request = nullptr;
      ++iteration;
    }
  } catch (...) {
    if (request != nullptr) zt_infer_free(request);
    // The handle is looked up again, with the one found at the start as fallback.
    free_buffer_set(model_handle_map->at(key).value_or(*handle), buffers, row);
    throw;
  }
  L->trace("SyncApp::free_memory");
  free_buffer_set(model_handle_map->at(key).value_or(*handle), buffers, row);
  return true;
}

// Reads the temperature once and pauses at most once, without reading again afterwards. If the
// reading fails, the inference goes ahead without a pause.
void SyncApp::thermal_check(zt_endpoint* group, const config::ModelParameters& model) {
  float temperature = 0.0f;
  if (read_temperature(session, group, temperature) != ZT_SUCCESS) {
    logger::repeated_warnings::warn(L, "stats faield");
    return;
  }
  L->debug("temp value =", static_cast<double>(temperature));  // one per inference
  // The limit itself counts as a hit: with a limit of 85, a reading of 85.0 pauses and 84.9 does
  // not.
  if (static_cast<float>(model.infer_thermal_runaway_temp) <= temperature) {
    L->info("thermal hit.. sleeping for a while");
    sleep_us(model.infer_thermal_runaway_sleep);
  }
}

// Dumps and compares one input set. Normally the dump comes first and does not depend on the
// comparison; with dump_only_errors it waits until a comparison has failed. So without golden
// files, that setting produces no dump.
void SyncApp::dump_and_compare_outputs(uint64_t key, const config::ModelParameters& model, int32_t iteration_number,
                                       const std::vector<std::string>& files, const zt_infer_request* request) {
  L->trace("SyncApp::dump_and_compare_outputs");
  if (model.input_path.empty()) {
    L->debug("unspecified input directory, so running on random inputs, no dump or compare: model_id=", key);
    return;
  }
  const std::string input = input_set_name(files);
  const std::vector<std::string> names = output_blob_names_map->at(key).value_or(std::vector<std::string>{});
  auto dump = [&] {
    fs_utils->dump_output(model.output_path, input, names, buffers.output_buffers, buffers.output_blobs,
                          model.dump_with_timestamp);
  };
  if (!model.dump_only_errors && !model.output_path.empty())
    dump();
  else
    L->debug("unspecified dump output directory: model_id=", key);
  if (model.golden_output_path.empty()) {
    L->debug("unspecified golden output directory: model_id=", key);
    return;
  }
  const std::vector<std::string> golden =
      input_source != nullptr ? input_source->get_op_file(input) : std::vector<std::string>{};
  // One error per sample: there is nothing to compare with.
  if (golden.empty()) {
    L->error("file not present in output directory: file=", input, " model_id=", key, " iteration=", iteration_number);
    return;
  }
  const config::ModelrunParameters& params = *get_config();
  // The inferred outputs are read from the member buffers, so this must finish before the next
  // iteration submits into them.
  if (fs_utils->compare_outputs(golden, buffers.output_buffers, buffers.output_blobs, params.log.dump_path,
                                params.log.tag, request)) {
    L->debug("golden output matches with inferred output: file=", input, " model_id=", key);
    return;
  }
  L->error("compare output check failed: file=", input, " model_id=", key, " iteration=", iteration_number);
  // This condition and the one for the earlier dump exclude each other, so a set is dumped at most
  // once.
  if (!model.output_path.empty() && model.dump_only_errors) dump();
}

int SyncApp::wait() {
  L->trace("SyncApp::wait");
  while (!run_done.load()) sleep_ms(static_cast<int64_t>(get_config()->sleep.sync_app_wait_sleep_time));
  return 0;
}

int SyncApp::exit() {
  utils::Stats::get_instance().print_stats();
  // Models are unloaded while the session is still open. What unload_models() returns is kept for
  // free_kept_models(), which runs only after the session has been closed.
  const auto kept = unload_models(model_handle_map, *L);
  BaseApp::exit();
  // Needs the session, so it comes before the close.
  if (get_config()->kill_proxy_after_run && zt_kill_proxy(session) != ZT_SUCCESS) L->error("zt_kill_proxy failed!");
  if (owns_proxy_session()) {
    // If the session was already lost, a failing close is expected and not logged.
    if (zt_session_close(session) != ZT_SUCCESS && !session_lost()) L->error("zt_session_close failed!");
    free_kept_models(model_handle_map, kept);
  }
  return 0;
}

}  // namespace tvx::wox::modelrun::mode
