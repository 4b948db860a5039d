/*
 * Carries a run from connection to release: it takes its settings from the first language model
 * entry, groups the endpoints, loads models onto the groups and reports on devices, versions and
 * blobs. Groups, model handles and blob names sit in maps under the model's config key, so
 * load_models finds what create_endpoint_group stored. The working order is connect,
 * set_end_point_list, create_endpoint_group, load_models and finally exit. An application may
 * instead borrow the session, groups and shared memory of another before this; exit then leaves
 * the borrowed groups and memory to their lender.
 */
#include "mode/BaseApp.hpp"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/stats/Stats.hpp"
#include "concurrent/Monitor.hpp"
#include "logger/Logger.hpp"
#include "utils/MemoryManager.hpp"
#include "utils/connection_utils.hpp"
#include "utils/misc_utils.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("BaseApp");

// These are inner keys of the language model maps. The outer key is the model's config key; the
// inner one tells the language model's handle from the vision model's under that same key.
const std::string kLlmModelKey = "llm_model_name";
const std::string kVisionModelKey = "llava_vit_model";

// A pause that resumes after a signal for the time left.
void pause_for(long seconds, long nanoseconds) {
  timespec left{seconds, nanoseconds};
  // nanosleep writes the unslept time back into left, so a repeat does not start the whole pause
  // again. An error other than EINTR ends the pause early.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// A missing name text ends the entry where it would have begun.
bool append_name(std::string& out, const char* name) {
  // The result tells the caller whether to go on with the id that follows the name.
  if (name == nullptr) return false;
  out += name;
  return true;
}

}  // namespace

// Both flags are static, so the applications of a process share them. wait_enabled asks for a
// wait, and wait_armed lets its polling begin; wait_for_active_device clears the two together when
// polling ends.
std::atomic<bool> BaseApp::wait_armed{false};
std::atomic<bool> BaseApp::wait_enabled{false};

// The label becomes part of the map's name, so "ep_handles" gives "map_ep_handles". The monitor
// gets the map while it is still empty, before the caller fills it.
template <typename MapT>
std::shared_ptr<MapT> BaseApp::make_named_map(const std::string& label) {
  auto map = std::make_shared<MapT>("map_" + label);
  concurrent::Monitor::get_instance()->observe(map);
  return map;
}

// With null params or no language model configured, the settings keep their initial values. Only
// the llm section is read here, whatever the run's mode, and only its first entry counts.
// choose_models reads params_ unchecked, so grouping endpoints or loading models needs params that
// are not null.
BaseApp::BaseApp(std::string instance_name, config::ModelrunParameters* params)
    : instance_name_(std::move(instance_name)), params_(params) {
  L->trace("BaseApp::BaseApp");
  if (params_ == nullptr) return;
  // This is a local copy and first refers into it, so what is needed later has to be copied into
  // fields before the constructor ends.
  const config::ModelMap llm_models = params_->mode.infer.llm.models;
  if (llm_models.empty()) return;
  const config::ModelParameters& first = llm_models.begin()->second;
  const std::string& me = instance_name_;
  iterations_ = first.iterations;
  L->info(me, " : iteration: ", iterations_);
  batch_size_ = first.batch_size;
  L->info(me, " : batch_size: ", batch_size_);
  L->info(me, " : first_model.second.name: ", first.name);
  model_name_ = first.name;
  L->info(me, " : model_name: ", model_name_);
  llm_model_path_ = first.llm_model_path;
  L->info(me, " : llm_model_path: ", llm_model_path_);
  cnn_model_path_ = first.path;
  L->info(me, " : cnn_model_path: ", cnn_model_path_);
  llm_input_path_ = first.llm_input_path;
  L->info(me, " : llm_input_path: ", llm_input_path_);
  llm_output_path_ = first.llm_output_path;
  L->info(me, " : llm_output_path: ", llm_output_path_);
  llm_golden_output_path_ = first.llm_golden_output_path;
  L->info(me, " : llm_golden_output_path: ", llm_golden_output_path_);
  max_token_number_ = first.max_token_number;
  L->info(me, " : max_token_number: ", max_token_number_);
  tokenizer_path_ = first.tokenizer_path;
  L->info(me, " : tokenizer_path: ", tokenizer_path_);
  tokenizer_ip_ = first.tokenizer_ip;
  L->info(me, " : tokenizer_ip: ", tokenizer_ip_);
  eos_token_id_ = first.eos_token_id;
  L->info(me, " : eos_token_id: ", eos_token_id_);
  bos_token_id_ = first.bos_token_id;
  L->info(me, " : bos_token_id: ", bos_token_id_);
  pad_token_id_ = first.pad_token_id;
  L->info(me, " : pad_token_id: ", pad_token_id_);
  llava_image_path_ = first.llava_image_path;
  L->info(me, " : llava_image_path: ", llava_image_path_);
  pre_post_on_mcp_ = first.pre_post_on_mcp;
  L->info(me, " : pre_post_on_mcp: ", pre_post_on_mcp_ ? 1 : 0);
  prompt_pre_on_mcp_ = first.prompt_pre_on_mcp;
  prompt_post_on_mcp_ = first.prompt_post_on_mcp;
  token_pre_on_mcp_ = first.token_pre_on_mcp;
  token_post_on_mcp_ = first.token_post_on_mcp;

  sampling_.sampling_type = first.sampling_type;
  // Sampling keeps its configured type only if that is positive and top_k is not zero. Type 2 with
  // top_k 40 stays as it is; type 1 with 40 gets top_k 1; type 0 with 40, or type 2 with 0,
  // becomes type 1 with top_k 1. The values below are copied in any case.
  if (first.top_k != 0 && sampling_.sampling_type > 0) {
    sampling_.top_k = sampling_.sampling_type == 1 ? 1.0 : first.top_k;
  } else {
    sampling_.sampling_type = 1;
    sampling_.top_k = 1.0;
  }
  sampling_.top_p = first.top_p;
  sampling_.temperature = first.temperature;
  sampling_.repeat_penalty = first.repeat_penalty;
  sampling_.ngram_penalty = first.ngram_penalty;
  sampling_.repeat_last_n = first.repeat_last_n;
  sampling_.seed = first.seed;
  dump_summary_ = first.dump_summary;
  disable_chat_template_ = first.disable_chat_template;
  L->info("sampling_type: ", sampling_.sampling_type);
  L->info("top_k: ", sampling_.top_k);
  L->info("top_p: ", sampling_.top_p);
  L->info("temperature: ", sampling_.temperature);
  L->info("repeat_penalty: ", sampling_.repeat_penalty);
  L->info("ngram_penalty: ", sampling_.ngram_penalty);
  L->info("repeat_last_n: ", sampling_.repeat_last_n);
  L->info("seed: ", sampling_.seed);
  L->info("dump_summary: ", dump_summary_ ? 1 : 0);
  L->info("disable_chat_template: ", disable_chat_template_ ? 1 : 0);
}

// Only the endpoint list is given up here. Groups, member arrays and the shared memory
// registration are released by exit(), so that has to run while the object still lives.
BaseApp::~BaseApp() { utils::drop_active_ep_list(ep_list_); }

// A sampler is built from sampling_ for each call, so nothing it holds inside itself reaches the
// next token. That is why the caller hands over the history each time.
int32_t BaseApp::sample_next_token(std::vector<int32_t>& scores, std::vector<int64_t> history,
                                   int32_t eos_token_id) const {
  return TokenSampler(sampling_).sample_next_token(scores, std::move(history), eos_token_id);
}

// This and match_draft_tokens both work through expected_token_state(): one builds the batch to
// send, the other takes the tokens that came back.
std::vector<int32_t> BaseApp::build_draft_input(const std::vector<int32_t>& tokens) {
  return expected_token_state().build_token_batch(tokens);
}

void BaseApp::match_draft_tokens(std::vector<int32_t>& tokens) { expected_token_state().accept_matching_tokens(tokens); }

// replace_token wants the value before the replacement, the reverse of the order here.
void BaseApp::expand_token(std::vector<int32_t>& tokens, const std::vector<int32_t>& replacement, int32_t value) {
  replace_token(tokens, value, replacement);
}

// No conversion takes place here: target goes to read_console_line, whose result is passed back.
bool BaseApp::decode_wide_text(std::string& target) { return read_console_line(target); }

// load_models puts a new map in place, so a pointer fetched before it does not see the handles
// loaded later. The same goes for get_llm_model_handles.
std::shared_ptr<ModelHandleMap> BaseApp::get_model_handle() {
  L->trace("BaseApp::get_model_handle");
  return model_handles_;
}

std::shared_ptr<NamedModelHandleMap> BaseApp::get_llm_model_handles() {
  L->trace("BaseApp::get_model_handle");
  return model_handles_llm_;
}

zt_status_code BaseApp::connect() {
  L->trace("BaseApp::connect");
  const config::ModelrunParameters* params = get_config();
  // Shared memory is asked for only over a unix socket with a memory file configured. Otherwise
  // the call gets null in place of &shm_, so shm_ keeps its value, which may be a borrowed
  // descriptor.
  const bool with_shm = params->connection.type == "unix" && !params->connection.shm_mem_file_path.empty();
  connect_status_ = connection_utils::connect_to_proxy(*params, &session_, with_shm ? &shm_ : nullptr, with_shm,
                                                       [](zt_session* s) { utils::add_tvx_proxy_session(s); });
  return connect_status_;
}

// Answers whether the session is lost, now or since an earlier call. Any status but
// ZT_SESSION_INVALID_HANDLE just reads the flag, so a later success does not clear a loss.
bool BaseApp::note_session_lost(zt_status_code status) const {
  if (status != ZT_SESSION_INVALID_HANDLE) return session_lost_.load();
  // exchange hands the old value to one caller only, so when several threads meet the loss at once
  // the message is still logged a single time.
  if (!session_lost_.exchange(true)) {
    const config::ConnectionParameters& connection = get_config()->connection;
    const std::string address = connection.type == "tcp" ? connection.ip + ":" + std::to_string(connection.port)
                                                         : connection.sock_file;
    L->error("the session with the proxy at", address, "is lost: the run ends with the statistics so far");
  }
  return true;
}

// The flags decide the outcome. With neither set, the result is 1 at once; with only wait_armed
// set, it is ZT_ENDPOINT_NOT_AVAILABLE. With wait_enabled set, the call first sleeps in steps of a
// second until another thread sets wait_armed, and then polls the endpoint.
zt_status_code BaseApp::wait_for_active_device(zt_endpoint* endpoint) {
  L->trace("BaseApp::wait_for_active_device");
  if (!wait_armed.load(std::memory_order_acquire) && !wait_enabled.load(std::memory_order_acquire))
    return static_cast<zt_status_code>(1);
  if (!wait_enabled.load(std::memory_order_acquire)) return ZT_ENDPOINT_NOT_AVAILABLE;
  while (!wait_armed.load(std::memory_order_acquire)) pause_for(1, 0);
  // There is no time limit: only an active state or a failed status call ends the polling. Both
  // ways out clear both flags, so a further wait has to be requested anew.
  for (;;) {
    int state = 0;
    if (zt_endpoint_check_status(session_, endpoint, &state) != ZT_SUCCESS) {
      L->error("failed to get status");
      wait_armed.store(false, std::memory_order_release);
      wait_enabled.store(false, std::memory_order_release);
      return ZT_ENDPOINT_NOT_AVAILABLE;
    }
    // Running slowly counts as active. Other states, the thermal slow one among them, keep the
    // loop going.
    if (state == ZT_ENDPOINT_STATE_ACTIVE || state == ZT_ENDPOINT_STATE_ACTIVE_SLOW) {
      L->debug("Device is in active state, breaking wait loop");
      wait_armed.store(false, std::memory_order_release);
      wait_enabled.store(false, std::memory_order_release);
      return ZT_SUCCESS;
    }
    L->debug("Status is not active, sleeping for a while.. ", state);
    // A million nanoseconds, so the endpoint is asked about once per millisecond.
    pause_for(0, 1'000'000);
  }
}

void BaseApp::set_end_point_list() {
  L->trace("BaseApp::set_end_point_list");
  // The call fills locals, so a failure leaves ep_list_ and ep_count_ as they were.
  zt_endpoint* list = nullptr;
  int count = 0;
  const zt_status_code status = zt_endpoint_get_list(session_, &list, &count);
  if (status != ZT_SUCCESS) {
    L->error("failed to get list of endpoints: status=", status);
    return;
  }
  ep_list_ = list;
  ep_count_ = count;
  L->info("found endpoints: count=", ep_count_);
  // The list is noted as active here, and exit() and the destructor give it up again.
  utils::add_active_ep_list(ep_count_, ep_list_);
}

bool BaseApp::choose_models(config::ModelMap& models) const {
  const config::ModeParameters& mode = params_->mode;
  if (mode.type == "infer") {
    const std::string& type = mode.infer.type;
    if (type == "sync") models = mode.infer.sync.models;
    else if (type == "async") models = mode.infer.async.models;
    else if (type == "async_parallel") models = mode.infer.async_parallel.models;
    else if (type == "llm") models = mode.infer.llm.models;
    // True means that the mode works with models, not that some were found: an unknown infer type
    // leaves the caller's map as it came, which is empty in both callers.
    return true;
  }
  if (mode.type == "factory_test") {
    models = mode.factory_test.models;
    return true;
  }
  L->debug("creation of endpoint group is not needed: type=", mode.type);
  return false;
}

void BaseApp::create_endpoint_group() {
  L->trace("BaseApp::create_endpoint_group");
  config::ModelMap models;
  const bool needed = choose_models(models);
  // The three maps are made even when no group is needed, so later lookups meet an empty map and
  // not a null pointer.
  endpoint_group_ = make_named_map<EndpointGroupMap>("endpoint_group");
  ep_handles_ = make_named_map<EpHandleMap>("ep_handles");
  // The new map belongs to this application even if the one before it was borrowed, so exit() may
  // free the groups in it.
  ep_handles_lent_ = false;
  array_of_eps_ptr_ = make_named_map<EpArrayMap>("array_of_eps_ptr");
  if (!needed) return;

  for (const auto& [key, model] : models) {
    endpoint_group_->insert(key, {});
    const std::vector<std::string>& entries = model.ep_list;
    // A model without endpoint entries gets no handle, and load_models later logs and skips it.
    if (entries.empty()) continue;
    auto record_entry = [&](const std::string& entry) {
      endpoint_group_->update(key, [&](std::vector<std::string>& list) { list.push_back(entry); });
    };

    zt_endpoint* group = nullptr;
    zt_status_code status = ZT_SUCCESS;
    const std::string& first = entries.front();
    // -1 stands for an explicit list of indices. If the first entry is one of the three words, it
    // alone selects the group and the entries after it are not looked at.
    int default_kind = -1;
    if (first == "all") default_kind = ZT_ENDPOINT_DEFAULT_GROUP_ALL;
    else if (first == "pci") default_kind = ZT_ENDPOINT_DEFAULT_GROUP_PCIE;
    else if (first == "usb") default_kind = ZT_ENDPOINT_DEFAULT_GROUP_USB;
    if (default_kind >= 0) {
      record_entry(first);
      status = zt_endpoint_get_default_group(session_, default_kind, &group);
    } else {
      // exit() releases this array with std::free, so it has to come from the C allocator, not
      // from new.
      auto** members = static_cast<zt_endpoint**>(std::calloc(entries.size(), sizeof(zt_endpoint*)));
      for (size_t i = 0; members != nullptr && i < entries.size(); ++i) {
        record_entry(entries[i]);
        // The whole entry must be a decimal index: a plain conversion would
        // quietly take endpoint 0 for a word.
        const auto index = misc_utils::parse_leading_int(entries[i]);
        // For "3x" the number ends at position 1 while the text has length 2, so the entry is
        // refused; for "3" both are 1.
        if (index.status != misc_utils::LeadingInt::Status::ok || index.end != entries[i].size()) {
          L->error("ep_list entry is not an endpoint index: model=", model.name, "entry=", entries[i]);
          std::free(members);
          members = nullptr;
          break;
        }
        // With four endpoints the valid indices are 0 to 3. set_end_point_list has to run first,
        // as it supplies both the count and the list.
        if (index.value < 0 || index.value >= ep_count_) {
          // The entry, not its place in the list: that is what the user wrote.
          L->error("given ep doesn't fall in the valid range: endpoint=", index.value, "model=", model.name,
                   "endpoint count=", ep_count_);
          std::free(members);
          members = nullptr;
          break;
        }
        // The member points into ep_list_ and is not a copy, so the list has to stay valid while
        // the array is in use.
        members[i] = &ep_list_[index.value];
      }
      status = zt_endpoint_create_group(session_, members, static_cast<int>(entries.size()), &group);
      // The array is kept whether or not the group was created, and exit() finds it under this
      // key. A null one is not stored.
      if (members != nullptr) array_of_eps_ptr_->insert(key, members);
    }
    // One model's failure does not stop the others. It leaves no handle under its key, which is
    // how load_models learns of it.
    if (status != ZT_SUCCESS) {
      L->error("creation of endpoint failed: model=", model.name);
      continue;
    }
    L->info("creation of endpoint group successful: model=", model.name);
    ep_handles_->insert(key, group);
  }
}

void BaseApp::add_load_time() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(load_end_ - load_start_).count();
  // The integer division drops the part below a microsecond: 1,234,567 ns becomes 1234 µs and then
  // 1.234 ms. The time is added to the total, so several models sum up.
  model_load_time_ms_ += static_cast<double>(ns / 1000) / 1000.0;
}

zt_status_code BaseApp::load_llm(uint64_t key, const config::ModelParameters& model, zt_endpoint* group) {
  load_start_ = std::chrono::system_clock::now();
  L->info("Loading llm model");
  zt_model* handle = nullptr;
  const zt_status_code status = zt_model_load_from_file_with_options(
      session_, group, model.llm_model_path.c_str(), &handle, static_cast<zt_model_options*>(llm_context_));
  load_end_ = std::chrono::system_clock::now();
  // The time is added before the status is checked, so a failed load counts too.
  add_load_time();
  L->info("model time in ms: ", model_load_time_ms_);
  if (status != ZT_SUCCESS) return status;
  L->info("model load is successful");
  std::error_code ec;
  // The overload with an error code does not throw. An unreadable size is stored as 0, and
  // compare_dram_model_size then accepts any occupancy.
  const auto size = std::filesystem::file_size(model.llm_model_path, ec);
  model_file_size_ = ec ? 0 : size;
  L->info("model_file_size: ", model_file_size_);
  // The inner map is fetched, extended and put back, so that a vision handle under the same key is
  // kept. This counts on insert replacing the entry already there.
  auto named = model_handles_llm_->at(key).value_or(std::map<std::string, zt_model*>{});
  named[kLlmModelKey] = handle;
  model_handles_llm_->insert(key, std::move(named));
  return status;
}

// The model is loaded once, onto the given group, and its handle is then entered under the key of
// each configured model. With two models, both keys lead to the same handle, but the blob paths
// differ by each model's own directories.
zt_status_code BaseApp::load_vision(const config::ModelMap& models, const config::ModelParameters& model,
                                    zt_endpoint* group) {
  load_start_ = std::chrono::system_clock::now();
  zt_model* handle = nullptr;
  const zt_status_code status =
      zt_model_load_from_file(session_, group, model.path.c_str(), model.name.c_str(), ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &handle);
  load_end_ = std::chrono::system_clock::now();
  add_load_time();
  if (status != ZT_SUCCESS) return status;
  const auto outputs = initialize_output_blob_names(handle);
  const auto inputs = initialize_input_blob_names(handle);
  for (const auto& [key, each] : models) {
    // Joins a directory and a blob name: "out" and "conv-3-out-7" give "out/conv-3-out-7".
    auto placed = [](const std::string& dir, const std::vector<std::string>& names) {
      std::vector<std::string> paths;
      for (const auto& name : names) paths.push_back((std::filesystem::path(dir) / name).string());
      return paths;
    };
    auto named_handles = model_handles_llm_->at(key).value_or(std::map<std::string, zt_model*>{});
    named_handles[kVisionModelKey] = handle;
    model_handles_llm_->insert(key, std::move(named_handles));
    auto named_outputs = output_blob_names_llm_->at(key).value_or(std::map<std::string, std::vector<std::string>>{});
    named_outputs[kVisionModelKey] = placed(each.output_path, outputs);
    output_blob_names_llm_->insert(key, std::move(named_outputs));
    auto named_inputs = input_blob_names_llm_->at(key).value_or(std::map<std::string, std::vector<std::string>>{});
    named_inputs[kVisionModelKey] = placed(each.input_path, inputs);
    input_blob_names_llm_->insert(key, std::move(named_inputs));
  }
  return status;
}

zt_status_code BaseApp::load_cnn(uint64_t key, const config::ModelParameters& model, zt_endpoint* group, bool& stop) {
  load_start_ = std::chrono::system_clock::now();
  zt_model* handle = nullptr;
  const zt_status_code status =
      zt_model_load_from_file(session_, group, model.path.c_str(), model.name.c_str(), ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &handle);
  load_end_ = std::chrono::system_clock::now();
  add_load_time();
  // A partial success counts as loaded: the handle is stored and the caller gets the status to
  // judge for itself.
  if (status != ZT_SUCCESS && status != ZT_PARTIAL_SUCCESS) {
    L->error("model load failed: model=", model.name, " status=", status);
    // This makes load_models return at once. A failed language or vision model has no such signal,
    // so there the loop goes on to the next model.
    stop = true;
    return status;
  }
  L->info("model load successful, status = ", status, " model = ", model.name);
  model_handles_->insert(key, handle);
  // These are bare names without a directory, unlike the paths that load_vision stores.
  output_blob_names_->insert(key, initialize_output_blob_names(handle));
  input_blob_names_->insert(key, initialize_input_blob_names(handle));
  return status;
}

zt_status_code BaseApp::load_models() {
  L->trace("BaseApp::load_models");
  config::ModelMap models;
  const bool needed = choose_models(models);
  const bool llm = needed && params_->mode.type == "infer" && params_->mode.infer.type == "llm";
  if (llm) {
    llm_model_names_.push_back(kVisionModelKey);
    llm_model_names_.push_back(kLlmModelKey);
  }
  // The maps are replaced before the check on whether models are needed, so after any call the
  // getters give a map, if perhaps an empty one.
  model_handles_ = make_named_map<ModelHandleMap>("model_handles");
  model_handles_llm_ = make_named_map<NamedModelHandleMap>("model_handles_llm");
  output_blob_names_ = make_named_map<BlobNameMap>("output_blob_names");
  output_blob_names_llm_ = make_named_map<NamedBlobNameMap>("output_blob_names_llm");
  input_blob_names_ = make_named_map<BlobNameMap>("input_blob_names");
  input_blob_names_llm_ = make_named_map<NamedBlobNameMap>("input_blob_names_llm");
  if (!needed) return ZT_SUCCESS;

  zt_status_code status = ZT_SUCCESS;
  for (const auto& [key, model] : models) {
    // The group is missing if create_endpoint_group did not run, found no entries or failed for
    // this model. Skipping the model leaves status untouched.
    const auto group = ep_handles_ ? ep_handles_->at(key) : std::nullopt;
    if (!group) {
      L->error("no endpoint group for the model, not loaded: model=", model.name);
      continue;
    }
    // In an llm run the options in llm_context_ decide what is loaded: with them the language
    // model from llm_model_path, without them the vision model from path.
    if (llm && llm_context_ != nullptr) {
      status = load_llm(key, model, *group);
    } else if (llm) {
      status = load_vision(models, model, *group);
    } else {
      bool stop = false;
      status = load_cnn(key, model, *group, stop);
      if (stop) return status;
    }
  }
  // This is the status of the last model tried, or success if none was. A caller that needs to
  // know about each model has to look in the handle maps.
  return status;
}

void BaseApp::init_stats() {
  L->trace("BaseApp::init_stats");
  // models points into this copy further down, so the copy has to live until the registration loop
  // is done.
  const config::ModelrunParameters params = *get_config();
  utils::Stats::get_instance().init(params);
  const config::ModeParameters& mode = params.mode;
  const config::ModelMap* models = nullptr;
  if (mode.type == "infer") {
    const std::string& type = mode.infer.type;
    if (type == "sync") models = &mode.infer.sync.models;
    else if (type == "async") models = &mode.infer.async.models;
    else if (type == "async_parallel") models = &mode.infer.async_parallel.models;
  } else if (mode.type == "factory_test") {
    // The factory test reports per model like the other CNN modes.
    models = &mode.factory_test.models;
  } else {
    L->error("mentioned config type=", mode.type, " doesnt need stats");
  }
  // An llm run arrives here with null: the statistics are initialised, but no model is registered.
  if (models == nullptr) return;
  for (const auto& [key, model] : *models)
    utils::Stats::get_instance().register_model_for_stats_collection(key, model.name, model.batch_size);
}

// A parent "conv" with id 3 and a blob "out" with id 7 give "conv-3-out-7". Without the blob name
// the result is "conv-3-", and without the parent name it is empty.
std::vector<std::string> BaseApp::initialize_output_blob_names(const zt_model* model) {
  L->trace("BaseApp::initialize_output_blob_names");
  std::vector<std::string> names;
  if (model == nullptr) return names;
  for (int32_t i = 0; i < model->num_outputs && model->op_params != nullptr; ++i) {
    const zt_output_param& out = model->op_params[i];
    std::string name;
    if (append_name(name, out.fused_parent_name)) {
      name += "-" + std::to_string(out.fused_parent_id) + "-";
      if (append_name(name, out.blob_name)) name += "-" + std::to_string(out.blob_id);
    }
    // Even an empty name is added, so the position in the list stays equal to the output's index
    // in the model.
    names.push_back(std::move(name));
  }
  return names;
}

// Layer 2 with blob "data" and id 0 gives "layer2-data-0_input_zt.dat". Without a blob name only
// "layer2-" is left, and the entry still keeps its place.
std::vector<std::string> BaseApp::initialize_input_blob_names(const zt_model* model) {
  L->trace("BaseApp::initialize_input_blob_names");
  std::vector<std::string> names;
  if (model == nullptr) return names;
  for (int32_t i = 0; i < model->num_inputs && model->ip_params != nullptr; ++i) {
    const zt_input_param& in = model->ip_params[i];
    std::string name = "layer" + std::to_string(in.layer_id) + "-";
    if (append_name(name, in.blob_name)) name += "-" + std::to_string(in.blob_id) + "_input_zt.dat";
    names.push_back(std::move(name));
  }
  return names;
}

bool BaseApp::zt_shmfd_unregister(zt_shm_descriptor* descriptor) {
  L->info("calling zt_shmfd_unregister");
  // The leading :: picks the library function. Without it the name would find this method itself.
  const zt_status_code status = ::zt_shmfd_unregister(descriptor);
  L->trace("BaseApp::zt_shmfd_unregister");
  return status == ZT_SUCCESS;
}

bool BaseApp::shmfd_register() {
  L->info("calling zt_shmfd_register");
  auto* memory = utils::MemoryManager::get_instance();
  // The size is passed as 32 bits, so the shared memory has to be smaller than 4 GiB. The call
  // writes the descriptor straight into shm_, so an earlier one has to be released before.
  const zt_status_code status = zt_shmfd_register(session_, memory->get_fd(),
                                                  static_cast<uint32_t>(memory->get_size()), 0, 0, &shm_);
  L->trace("BaseApp::shmfd_register");
  return status == ZT_SUCCESS;
}

// Frees the descriptor's memory without an unregister call, and merely forgets a borrowed one. As
// shm_ is null afterwards, exit() does not try to unregister it.
void BaseApp::forget_closed_shm() {
  if (shm_ != nullptr && !shm_lent_) std::free(shm_);
  shm_ = nullptr;
}

// Releases the shared memory, the member arrays and the groups, and empties each as it goes, so a
// second call finds nothing left of them. The session is not closed here.
int BaseApp::exit() {
  if (shm_ != nullptr) {
    // Only this application's own registration is released here, once.
    if (!shm_lent_ && !zt_shmfd_unregister(shm_)) L->error("failed to unregister shm descriptor");
    shm_ = nullptr;
  }
  if (array_of_eps_ptr_) {
    // The loop walks the list of keys and not the map, because each round erases an entry. The
    // arrays are this application's own even when the groups are borrowed, so no lent flag is
    // checked.
    for (const uint64_t key : array_of_eps_ptr_->keys()) {
      if (auto members = array_of_eps_ptr_->at(key); members && *members != nullptr) std::free(*members);
      array_of_eps_ptr_->erase(key);
    }
  }
  // Borrowed groups are left alone, since freeing them would take them away from the lender, who
  // still has them.
  if (ep_handles_ && !ep_handles_lent_) {
    for (const uint64_t key : ep_handles_->keys()) {
      if (auto group = ep_handles_->at(key); group && *group != nullptr) zt_endpoint_free_group(*group);
      ep_handles_->erase(key);
    }
  }
  // The destructor passes the same pointer again, so drop_active_ep_list has to cope with a list
  // it has already dropped.
  utils::drop_active_ep_list(ep_list_);
  L->trace("BaseApp::exit");
  return 0;
}

namespace {
// A guard keeps a value already held; a value it takes stays its lender's.
template <typename T>
void take_lent(T& held, T value, bool& lent, const char* warning) {
  // Leaving early also leaves lent as it was, so a value this application made itself is still
  // released by exit().
  if (held) {
    L->warn(warning);
    return;
  }
  held = std::move(value);
  // A null offer does not count as borrowed, so a value obtained later is not mistaken for the
  // lender's.
  lent = static_cast<bool>(held);
}
}  // namespace

void BaseApp::set_proxy_session_guard(zt_session* session) {
  L->trace("BaseApp::set_proxy_session_guard");
  take_lent(session_, session, session_lent_, "proxy session is already active");
}

void BaseApp::set_ep_handles_guard(std::shared_ptr<EpHandleMap> ep_handles) {
  L->trace("BaseApp::set_ep_handles_guard");
  take_lent(ep_handles_, std::move(ep_handles), ep_handles_lent_, "ep_handles already exist");
}

void BaseApp::set_shm_descriptor_guard(zt_shm_descriptor* descriptor) {
  L->trace("BaseApp::set_shm_descriptor_guard");
  take_lent(shm_, descriptor, shm_lent_, "shm descriptor already exist");
}

// The three are taken independently: one that is already held stays, with a warning, while the
// others are still borrowed. To borrow the whole set, call this before connect() and
// create_endpoint_group().
void BaseApp::borrow_from(zt_session* session, std::shared_ptr<EpHandleMap> ep_handles,
                          zt_shm_descriptor* descriptor) {
  set_proxy_session_guard(session);
  set_ep_handles_guard(std::move(ep_handles));
  set_shm_descriptor_guard(descriptor);
}

bool BaseApp::compare_dram_model_size() {
  L->trace("BaseApp::compare_dram_model_size");
  // Only the group under key 0 is examined, so the check concerns the model with that config key.
  const auto group = ep_handles_ ? ep_handles_->at(0) : std::nullopt;
  if (!group) {
    L->error("no endpoint group for model 0: DRAM statistics not read");
    return false;
  }
  zt_endpoint_dram_statistics* stats = nullptr;
  int count = 0;
  const zt_status_code status = zt_endpoint_get_dram_statistics(session_, *group, &stats, &count);
  // A good status alone is not enough, because the first record is read below. A record that came
  // with a failure is freed before leaving.
  if (status != ZT_SUCCESS || stats == nullptr || count < 1) {
    if (status != ZT_SUCCESS) L->error("zt_endpoint_get_dram_statistics is failed with status code", status);
    else L->error("zt_endpoint_get_dram_statistics gave no record");
    if (stats != nullptr) zt_endpoint_free_dram_statistics(stats);
    return false;
  }
  // The value is copied out before the record is freed. For a file of 1000 bytes, an occupancy of
  // 1000 or 1200 passes and 900 fails. Only the first record counts, even if the group has several
  // endpoints.
  const uint64_t occupancy = stats->ep_total_model_occupancy_size;
  zt_endpoint_free_dram_statistics(stats);
  // The device holds the model's bytes and, for a language model, the
  // buffers it runs with (and other clients' models): only less than the
  // file means the model is not all there.
  if (occupancy >= model_file_size_) return true;
  L->warn("model_file_size =", model_file_size_, ", model_occupancy_size =", occupancy);
  return false;
}

// Gives the temperature from the first record of the group. A failure yields 0.0, which a caller
// cannot tell from a real reading of zero except by the log.
float BaseApp::get_endpoint_temperature(zt_endpoint* group) {
  L->trace("BaseApp::get_endpoint_temperature");
  zt_endpoint_statistics* stats = nullptr;
  int count = 0;
  const zt_status_code status = zt_endpoint_get_statistics(session_, group, &stats, &count);
  if (status != ZT_SUCCESS) {
    L->error("zt_endpoint_get_statistics failed with status code", status);
    return 0.0f;
  }
  if (stats == nullptr || count < 1) {
    L->error("zt_endpoint_get_statistics gave no record");
    if (stats != nullptr) zt_endpoint_free_statistics(stats, count);
    return 0.0f;
  }
  const float temperature = stats[0].temperature;
  L->info("ep temperature:", temperature, "ep status:", get_endpoint_state_name(static_cast<int32_t>(stats[0].state)));
  zt_endpoint_free_statistics(stats, count);
  return temperature;
}

// The numbers have to agree with the library's state constants, which wait_for_active_device
// compares by name. A number outside 0 to 5 is reported as inactive.
std::string BaseApp::get_endpoint_state_name(int32_t state) {
  switch (state) {
    case 0: return "ZT_ENDPOINT_STATE_INIT";
    case 1: return "ZT_ENDPOINT_STATE_IDLE";
    case 2: return "ZT_ENDPOINT_STATE_ACTIVE";
    case 3: return "ZT_ENDPOINT_STATE_ACTIVE_SLOW";
    case 4: return "ZT_ENDPOINT_STATE_THERMAL_ACTIVE_SLOW";
    case 5: return "ZT_ENDPOINT_STATE_FAIL_SAFE";
    default: return "ZT_ENDPOINT_STATE_INACTIVE";
  }
}

std::string BaseApp::get_version_component_name(int32_t component) {
  // The position is the component number, from 0 for "proxy" to 6 for "sysapi", so the order must
  // not change. The bounds check follows the array's size by itself.
  static const char* const names[] = {"proxy", "pci_driver", "firmware", "cnn_model", "llm_model", "client_lib",
                                      "sysapi"};
  if (component < 0 || component >= static_cast<int32_t>(std::size(names))) return "invalid_product";
  return names[component];
}

std::string BaseApp::version_text(const zt_version& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch) +
         "." + std::to_string(version.patch_minor);
}

// The title heads the second column. With null versions the table has a heading but no rows. The
// table sits in a member only during the call and is dropped once it is logged.
void BaseApp::print_version_table(const zt_product_version* versions, uint8_t count, const std::string& title) {
  L->trace("BaseApp::print_version_table");
  version_table_ = std::make_shared<table::DataTable>(std::vector<std::string>{"Product", title});
  for (uint8_t i = 0; versions != nullptr && i < count; ++i)
    version_table_->add_row({get_version_component_name(versions[i].product), version_text(versions[i].version)});
  // The leading newline puts the table's first row below the log prefix, so the columns line up.
  L->info("\n" + version_table_->tabulate());
  version_table_.reset();
}

// Runs two rounds of fetching, printing and freeing: first the current versions, then the
// supported ones. The first failure ends it, so a failed exchange or release means that the second
// table is not printed.
bool BaseApp::show_versions(logger::LoggerFacade& log) {
  void* details = nullptr;
  int8_t count = 0;
  if (zt_exchange_current_version_details(session_, &details, &count) != ZT_SUCCESS) {
    log.error("could not exchange version numbers");
    return false;
  }
  // The count is a one-byte type, which could be logged as a character without the cast.
  log.debug("zt_exchange_current_version_details api has got the result back, prod_count", static_cast<int>(count));
  print_version_table(static_cast<const zt_product_version*>(details), static_cast<uint8_t>(count), "Current Version");
  if (zt_free_version_details(details) != ZT_SUCCESS) {
    log.error("freeing version details object failed");
    return false;
  }
  // Cleared so that the second call does not receive a pointer to the details just freed.
  details = nullptr;
  if (zt_retrieve_version_details(session_, &details, &count) != ZT_SUCCESS) {
    log.error("could not fetch versions");
    return false;
  }
  print_version_table(static_cast<const zt_product_version*>(details), static_cast<uint8_t>(count),
                      "Supported Versions");
  if (zt_free_version_details(details) != ZT_SUCCESS) {
    log.error("freeing version details object failed");
    return false;
  }
  return true;
}

void BaseApp::print_model_info(const zt_model* model) {
  L->trace("BaseApp::print_model_info");
  if (model == nullptr) return;
  // Building a std::string from a null pointer is undefined, so a missing text is logged as an
  // empty one.
  auto text = [](const char* s) { return std::string(s != nullptr ? s : ""); };
  // The shape fields that input and output descriptions share.
  auto print_shape = [](const auto& p) {
    L->info("size: ", p.size);
    L->info("width: ", p.width);
    L->info("height: ", p.height);
    L->info("depth: ", p.depth);
    L->info("nch: ", p.channels);
    L->info("bpp: ", p.bpp);
  };
  zt_version version{model->version[0], model->version[1], model->version[2], model->version[3]};
  L->info("version: ", version_text(version));
  L->info("model name: ", text(model->name));
  L->info("model internal name: ", text(model->internal_name));
  L->info("num inputs: ", model->num_inputs);
  L->info("num outputs: ", model->num_outputs);
  L->info("priority: ", static_cast<int32_t>(model->priority));
  for (int32_t i = 0; i < model->num_inputs && model->ip_params != nullptr; ++i) {
    const zt_input_param& in = model->ip_params[i];
    L->info("Printing ip params at index: ", i);
    L->info("layer id: ", in.layer_id);
    L->info("blob id: ", in.blob_id);
    L->info("layer name: ", text(in.layer_name));
    L->info("blob name: ", text(in.blob_name));
    L->info("layer type: ", text(in.layer_type));
    L->info("layout: ", text(in.layout));
    print_shape(in);
    L->info("num: ", in.num);
    L->info("batch size: ", in.batch);
    // An input without preprocessing data ends here, and the loop goes on with the next input.
    if (in.preproc == nullptr) continue;
    const zt_input_preproc& pre = *in.preproc;
    L->info("qn: ", pre.qn);
    // Five values are read from each array whatever the channel count, so scale and mean need at
    // least five elements when they are present.
    if (in.channels <= 3 && pre.scale != nullptr && pre.mean != nullptr) {
      for (int k = 0; k < 5; ++k) {
        L->info("scale[", k, "]", pre.scale[k]);
        L->info("mean[", k, "]", pre.mean[k]);
      }
    }
    // The casts make the flags print as numbers, whatever small type they have.
    L->info("aspect size: ", static_cast<int>(pre.aspect_resize));
    L->info("mirror: ", static_cast<int>(pre.mirror));
    L->info("center crop: ", static_cast<int>(pre.center_crop));
    L->info("bgr to rbb: ", static_cast<int>(pre.bgr2rgb));
    L->info("interpolation: ", pre.interpolation);
    L->info("is signed: ", static_cast<int>(pre.is_signed));
    L->info("bpp: ", pre.bpp);
    L->info("output scale: ", pre.output_scale);
    L->info("aspect resize scale: ", pre.aspect_resize_scale);
  }
  for (int32_t i = 0; i < model->num_outputs && model->op_params != nullptr; ++i) {
    const zt_output_param& out = model->op_params[i];
    L->info("Printing op params at index: ", i);
    L->info("layer id: ", out.layer_id);
    L->info("blob id: ", out.blob_id);
    L->info("fused parent id: ", out.fused_parent_id);
    L->info("layer name: ", text(out.layer_name));
    L->info("blob name: ", text(out.blob_name));
    L->info("fused parent name: ", text(out.fused_parent_name));
    L->info("layer type: ", text(out.layer_type));
    L->info("layout: ", text(out.layout));
    print_shape(out);
    L->info("num classes: ", out.num_classes);
    L->info("layer output type: ", static_cast<uint32_t>(out.layer_output_type));
    L->info("num: ", out.batch);
    L->info("max dyn id: ", out.max_dynamic_id);
    // As with the inputs, a missing format skips only the fields that would be read from it.
    if (out.format == nullptr) continue;
    const zt_output_format& post = *out.format;
    L->info("qn: ", post.qn);
    L->info("struct format: ", static_cast<int>(post.is_struct_format));
    L->info("is float: ", static_cast<int>(post.is_output_float));
    L->info("is signed: ", static_cast<int>(post.is_signed));
    L->info("output scale: ", post.output_scale);
    L->info("offset: ", post.offset);
  }
}

}  // namespace tvx::wox::modelrun::mode
