// The "--override" language: entries "<index>.<field>=<value>" separated by
// ":", each setting one field of one model of the command-line tree.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "app/ModelrunArgs.hpp"
#include "logger/Logger.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::app {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("AppArgs");

using config::ModelParameters;

// Split as line reading does: an empty part between two separators counts,
// a separator at the very end adds none.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  // For example "0.b=4:" gives one part, while "0.b=4::" gives "0.b=4" and an empty one, which
  // apply_model_override() rejects. An empty text gives no parts at all.
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// Logs its arguments as one error and ends the process. Since it does not return, code after a
// failed check can rely on the condition checked, such as a split having exactly two parts.
template <typename... Args>
[[noreturn]] void fail(const Args&... args) {
  // The error limit is not set yet, but a throw must not stop the exit.
  try {
    L->error(args...);
  } catch (...) {
  }
  std::exit(1);
}

bool is_one_of(const std::string& type, std::initializer_list<const char*> types) {
  for (const char* t : types)
    if (type == t) return true;
  return false;
}

// A numeric field: the application types it is valid for (none listed: all)
// and the warning for the others; the smallest value accepted, and the
// message that ends the process for a smaller one or a text that is no integer.
struct NumericField {
  const char* name;
  // Null where the field has only its long name; find_numeric() tests for that before comparing.
  const char* short_name;
  // An initializer_list only points at its elements. They live as long as the table because the
  // table is a namespace-scope aggregate initialised in place; an entry built from a temporary
  // list would dangle.
  std::initializer_list<const char*> valid_for;
  // May be null only when valid_for is empty, since the warning is read just for a type that is
  // missing from a non-empty list.
  const char* warning;
  int32_t minimum;
  const char* message;
  // A plain function pointer, so the lambdas in the table must not capture anything.
  void (*store)(ModelParameters&, int32_t);
};

// To add an integer field, add an entry here; the parser needs no other change. The minimum is
// checked before the store function runs, which is why the casts to uint32_t below do not meet a
// negative number.
const NumericField kNumericFields[] = {
    {"batch_size",
     "b",
     {"async"},
     "batch_size override parameter is valid only for async mode",
     1,
     "invalid batch_size passed in the override argument. batch size should be greater than 0",
     [](ModelParameters& m, int32_t v) { m.batch_size = v; }},
    {"iterations",
     "i",
     {"sync", "async"},
     "iterations override parameter is valid only for sync and async mode",
     1,
     "invalid iterations passed in the override argument. iterations should be greater than 0",
     [](ModelParameters& m, int32_t v) { m.iterations = v; }},
    {"duration",
     nullptr,
     {"async_parallel", "factory_test"},
     "duration override parameter is valid only for async-parallel and factory-test mode",
     1,
     "invalid duration passed in the override argument. duration should be greater than 0",
     [](ModelParameters& m, int32_t v) { m.duration = v; }},
    {"inflight_request_threshold",
     nullptr,
     {"async_parallel", "factory_test"},
     "inflight_request_threshold override parameter is valid only for async-parallel and factory-test mode",
     1,
     "invalid inflight_request_threshold passed in the override argument. inflight_request_threshold should be greater "
     "than 0",
     [](ModelParameters& m, int32_t v) { m.inflight_request_threshold = v; }},
    {"inflight_req_sleep_time",
     nullptr,
     {"async_parallel", "factory_test"},
     "inflight_req_sleep_time override parameter is valid only for async-parallel and factory-test mode",
     1,
     "invalid inflight_req_sleep_time passed in the override argument. inflight_req_sleep_time should be greater than "
     "0",
     [](ModelParameters& m, int32_t v) { m.inflight_req_sleep_time = v; }},
    // 0 is the default of the thermal pause and limit: "none".
    {"infer_thermal_runaway_sleep",
     nullptr,
     {},
     nullptr,
     0,
     "invalid infer_thermal_runaway_sleep passed in the override argument. infer_thermal_runaway_sleep should be "
     "greater than 0",
     [](ModelParameters& m, int32_t v) { m.infer_thermal_runaway_sleep = static_cast<uint32_t>(v); }},
    {"infer_thermal_runaway_temp",
     nullptr,
     {},
     nullptr,
     0,
     "invalid infer_thermal_runaway_temp passed in the override argument. infer_thermal_runaway_temp should be greater "
     "than 0",
     [](ModelParameters& m, int32_t v) { m.infer_thermal_runaway_temp = static_cast<uint32_t>(v); }},
};

// Matches the whole long or short name, case-sensitively. Null sends the caller on to the endpoint
// list, the last kind of field tried.
const NumericField* find_numeric(const std::string& field) {
  for (const auto& f : kNumericFields)
    if (field == f.name || (f.short_name != nullptr && field == f.short_name)) return &f;
  return nullptr;
}

// The pointer leads into the model passed in, so assigning through it sets the field. It must not
// be kept beyond that model's life.
std::string* find_text(ModelParameters& model, const std::string& field) {
  if (field == "name") return &model.name;
  if (field == "path" || field == "m") return &model.path;
  if (field == "input_path") return &model.input_path;
  if (field == "output_path") return &model.output_path;
  if (field == "golden_output_path") return &model.golden_output_path;
  return nullptr;
}

// Replaces the list instead of adding to it, so of two such entries for one model the last wins.
// "0,2" gives the items "0" and "2", kept as text; the three words skip the number check.
void set_ep_list(ModelParameters& model, const std::string& value) {
  model.ep_list.clear();
  for (const std::string& item : split(value, ',')) {
    if (item != "all" && item != "usb" && item != "pci")
      // Endpoint 0 is the first device.
      misc_utils::exit_on_failure(misc_utils::str_to_int(item) >= 0,
                                  "invalid ep_list passed in the override argument, ep_list should be greater than 0");
    model.ep_list.push_back(item);
  }
}

}  // namespace

// Cuts the text three times: at ":" into entries, at "=" into key and value, at "." into index and
// field. With app_type "async", "0.path=/x:0.b=4" gives a single model 0 with path "/x" and batch
// size 4. The models gather in a local map, which reaches the command-line tree only after the
// last entry has passed.
void ModelrunArgs::apply_model_override(const std::string& app_type) {
  const std::vector<std::string> entries = split(override_text, ':');
  // Only an empty text gives no entries; a single entry needs no ":".
  if (entries.empty()) fail("incorrect override string ", override_text, " passed. No \":\" parsed");

  config::ModelMap models;
  for (const std::string& entry : entries) {
    if (entry.empty()) fail("invalid override string ", entry, " passed");
    const std::vector<std::string> key_value = split(entry, '=');
    // "0.b=" splits into just one part and ends here as a key without value, and so does
    // "0.path=a=b" with its three parts. A value can therefore hold neither an inner "=" nor a
    // ":", which has already split the entries.
    if (key_value.size() != 2)
      fail("no value passed for key ", key_value.empty() ? std::string() : key_value[0], " in the override argument");
    const std::string& key = key_value[0];
    const std::string& value = key_value[1];
    const std::vector<std::string> index_field = split(key, '.');
    if (index_field.size() != 2) fail("invalid override key ", key, " passed");
    const std::string& index_text = index_field[0];
    const std::string& field = index_field[1];

    const int32_t index_value = misc_utils::str_to_int(index_text);
    misc_utils::exit_on_failure(index_value >= 0, "invalid model_index passed in the override argument");
    const auto index = static_cast<uint64_t>(index_value);

    // Each entry works on a copy of what earlier entries set for this index, so several fields of
    // one model add up and their order matters only when a field is repeated.
    ModelParameters model;
    const auto found = models.find(index);
    if (found != models.end()) {
      L->trace("l1- found model_idx, idx=", index);
      model = found->second;
    } else {
      L->trace("l1- did not find model_idx, setting new obj to default, idx=", index);
      // A default name for a model first seen here; a "name" field in this or a later entry
      // replaces it.
      model.name = "model-" + std::to_string(index);
    }

    if (std::string* text = find_text(model, field)) {
      *text = value;
    } else if (const NumericField* numeric = find_numeric(field)) {
      // A field that does not suit the application type only draws a warning: its value is not
      // even parsed, yet the model itself is still entered in the map below.
      if (numeric->valid_for.size() == 0 || is_one_of(app_type, numeric->valid_for)) {
        const int32_t number = misc_utils::str_to_int(value);
        // With "0.b=0" in async mode the check is 0 >= 1, which fails and ends the process.
        misc_utils::exit_on_failure(number >= numeric->minimum, numeric->message);
        numeric->store(model, number);
      } else {
        L->warn(numeric->warning);
      }
    } else if (field == "ep_list" || field == "e") {
      set_ep_list(model, value);
    } else {
      fail("invalid ", app_type, " app model parameter = ", field, ". override string passed = ", index_text, ".",
           field);
    }

    if (found != models.end()) {
      L->trace("l2- found model_idx, idx=", index);
      // The iterator from the lookup is still valid, because nothing was inserted into the map
      // since.
      found->second = std::move(model);
    } else {
      L->trace("l2- did not find model_idx, inserting new obj to model_map, idx=", index);
      models.emplace(index, std::move(model));
    }
  }

  // The finished map replaces the section's models as a whole. For a type other than these four
  // the tree stays as it was.
  auto& mode = params.mode;
  if (app_type == "sync")
    mode.infer.sync.models = std::move(models);
  else if (app_type == "async")
    mode.infer.async.models = std::move(models);
  else if (app_type == "async_parallel")
    mode.infer.async_parallel.models = std::move(models);
  else if (app_type == "factory_test")
    mode.factory_test.models = std::move(models);
}

}  // namespace tvx::wox::modelrun::app
