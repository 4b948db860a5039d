/*
 * Checks and completes one model's record, lays command-line values over it and writes it out as
 * YAML. app_type steers all three, so it must be set before they are called: it decides which file
 * is the model, which counts matter and which keys are written. Command-line values have to be
 * merged before validate(), which replaces markers and zero counts with final values and builds
 * input_stream from the paths as they are then.
 */
#include "config/ModelParameters.hpp"

#include <filesystem>

#include "config/Overlay.hpp"
#include "config/PathCheck.hpp"
#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::config {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("model_parameters");

void require(bool condition, const std::string& message) {
  misc_utils::exit_on_failure(condition, "[model_parameters] " + message);
}

void require_positive(int32_t value, const char* field, const std::string& name) {
  require(value > 0, std::string("model ") + field + " : a non-zero positive number expected for model=" + name);
}

bool is_inflight_app(const std::string& app_type) { return app_type == "async_parallel" || app_type == "factory_test"; }
}  // namespace

// The two kept fields move into a new record, which then replaces this one. The name, the paths
// and the copied application flags are reset with the rest.
void ModelParameters::set_default() {
  ModelParameters fresh;
  fresh.app_type = std::move(app_type);
  fresh.input_stream = std::move(input_stream);
  *this = std::move(fresh);
}

void ModelParameters::validate() {
  require(!name.empty(), "expected a model name");

  const std::string& model_file = app_type == "llm" ? llm_model_path : path;
  const char* kind = app_type == "llm" ? "llm model" : "model";
  require(!model_file.empty(), std::string("undeclared ") + kind + " ztm path for model=" + name);
  require(path_exists(model_file), "incorrect model ztm path=" + model_file + " for model=" + name);

  if (run_once_and_for_all) {
    require(!input_path.empty(),
            "input_path for model=" + name + " cannot be empty, when run_once_and_for_all is true");
    require(path_exists(input_path), "input_path=" + input_path + " for model=" + name +
                                         "has to be an existing path, when run_once_and_for_all is true");
  }

  // Comes before the path checks below, or "<>" would be looked up on disk as if it were a path.
  for (std::string* p : {&input_path, &output_path, &golden_output_path})
    if (*p == kNoPath) p->clear();

  if (!input_path.empty()) {
    require(path_exists(input_path), "incorrect input_path=" + input_path + " for model=" + name);
  } else {
    L->info("empty input_path for model=", name, ", setting output_path and golden_output_path to none");
    // Outputs are dropped unseen when there is no input: input_path "<>" with output_path "out"
    // ends with both empty, and "out" is not looked up.
    output_path.clear();
    golden_output_path.clear();
  }
  if (!output_path.empty()) {
    require(path_exists(output_path), "incorrect output_path=" + output_path + " for model=" + name);
    // The dumps make sub-directories in it.
    require(std::filesystem::is_directory(output_path),
            "output_path=" + output_path + " for model=" + name + " has to be a directory");
  }
  if (!golden_output_path.empty())
    require(path_exists(golden_output_path),
            "incorrect golden_output_path=" + golden_output_path + " for model=" + name);
  require(!ep_list.empty(), "undeclared model ep_list for model=" + name);

  // Built once the paths are final and from copies of them, so a later change to input_path does
  // not reach the stream.
  input_stream = std::make_shared<DirectoryStream>(input_path, golden_output_path);

  // A count of 0 means not given and gets the application's default. A sync model read without
  // iterations arrives with 0 and ends with 32, while a record that was never decoded keeps its 1.
  if (app_type == "sync") {
    if (iterations == 0) iterations = 32;
  } else if (app_type == "async") {
    if (batch_size == 0) batch_size = 8;
    if (iterations == 0) iterations = 32;
  } else if (is_inflight_app(app_type)) {
    require_positive(duration, "duration", name);
    require_positive(inflight_request_threshold, "inflight_request_threshold", name);
    require_positive(inflight_req_sleep_time, "inflight_req_sleep_time", name);
  }
}

// This record's own app_type picks the counts to merge; the command line's is not looked at.
void ModelParameters::apply_cmdline(const ModelParameters& cmdline) {
  overlay_text(name, cmdline.name);
  overlay_text(path, cmdline.path);
  // Only the marker means not given, so an empty path from the command line counts and clears the
  // file's.
  if (cmdline.input_path != kNoPath) input_path = cmdline.input_path;
  if (cmdline.output_path != kNoPath) output_path = cmdline.output_path;
  if (cmdline.golden_output_path != kNoPath) golden_output_path = cmdline.golden_output_path;
  // Replaces the list as a whole: "0" and "1" in the file with "2" on the command line give "2"
  // alone.
  if (!cmdline.ep_list.empty()) ep_list = cmdline.ep_list;
  // The thermal limits apply to every kind of application.
  overlay_number(infer_thermal_runaway_sleep, cmdline.infer_thermal_runaway_sleep);
  overlay_number(infer_thermal_runaway_temp, cmdline.infer_thermal_runaway_temp);

  // The command-line record starts from the defaults, so only a change counts:
  // a model that the command line names for its path alone keeps the file's
  // counts. A count of 0 is never taken.
  const ModelParameters defaults;
  // With 100 iterations in the file, a given 5 wins, but a given 1 equals the default and leaves
  // 100.
  const auto changed = [](int32_t& field, int32_t given, int32_t by_default) {
    if (given != by_default) field = given;
  };
  if (app_type == "sync") {
    if (cmdline.iterations != 0) changed(iterations, cmdline.iterations, defaults.iterations);
  } else if (app_type == "async") {
    if (cmdline.batch_size != 0) changed(batch_size, cmdline.batch_size, defaults.batch_size);
    if (cmdline.iterations != 0) changed(iterations, cmdline.iterations, defaults.iterations);
  } else if (is_inflight_app(app_type)) {
    // A 0 is taken here, unlike above: duration 0 differs from 10, replaces the file's value and
    // then fails in validate().
    changed(duration, cmdline.duration, defaults.duration);
    changed(inflight_request_threshold, cmdline.inflight_request_threshold, defaults.inflight_request_threshold);
    changed(inflight_req_sleep_time, cmdline.inflight_req_sleep_time, defaults.inflight_req_sleep_time);
  }
}

}  // namespace tvx::wox::modelrun::config

namespace YAML {

// Writes the common keys and the counts that the application type uses. The application flags and
// the language-model settings are left out, so an llm model cannot be rebuilt from the result.
Node convert<tvx::wox::modelrun::config::ModelParameters>::encode(
    const tvx::wox::modelrun::config::ModelParameters& model) {
  Node node(NodeType::Map);
  node["name"] = model.name;
  node["path"] = model.path;
  node["input_path"] = model.input_path;
  node["golden_output_path"] = model.golden_output_path;
  node["output_path"] = model.output_path;
  node["infer_thermal_runaway_sleep"] = model.infer_thermal_runaway_sleep;
  node["infer_thermal_runaway_temp"] = model.infer_thermal_runaway_temp;
  if (model.app_type == "async_parallel" || model.app_type == "factory_test") {
    node["duration"] = model.duration;
    node["inflight_request_threshold"] = model.inflight_request_threshold;
    node["inflight_req_sleep_time"] = model.inflight_req_sleep_time;
  } else if (model.app_type == "async") {
    node["batch_size"] = model.batch_size;
    node["iterations"] = model.iterations;
  } else if (model.app_type == "sync") {
    node["iterations"] = model.iterations;
  }
  if (!model.ep_list.empty()) node["ep_list"] = model.ep_list;
  return node;
}

}  // namespace YAML
