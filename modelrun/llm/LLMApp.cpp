/*
 * Connects the configured LLM models to the device proxy and drives prompt and token generation
 * over a single session. init copies the settings, opens the session and its endpoint groups,
 * creates the tokenizer client and the helper objects, loads the models and gathers the input
 * files; run and exit rely on what it leaves behind. run does not generate anything itself: it
 * packs the settings into a LlmRunLoop and passes this object along, and the short methods at the
 * end serve as steps for that loop. Those steps delegate to the prompt, token, llava or whisper
 * helper, which share the session, the endpoint handles and the shared memory descriptor. exit
 * unloads the models and only then closes the session.
 */
#include "llm/LLMApp.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "logger/Logger.hpp"
#include "protocol/proxy_proto.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

namespace fs = std::filesystem;

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMApp");

// Inner key under which exit looks up a model handle in the prompt helper's table. It has to match
// the key the helper stores under, or that lookup finds nothing and the handle is skipped.
const std::string kLlmModelKey = "llm_model_name";

}  // namespace

// A null model, or one without LLM parameters, yields a default-constructed info, so callers need
// no check of their own.
LlmModelInfo llm_model_info(const zt_model* model) {
  LlmModelInfo info;
  if (model == nullptr || model->llm_params == nullptr) return info;
  // The word before the three special ids is the largest token count.
  const zt_llm_params& p = *model->llm_params;
  info.max_token_count = static_cast<int32_t>(p.reserved0);
  info.pad_token_id = static_cast<int32_t>(p.special_token_ids[0]);
  info.eos_token_id = static_cast<int32_t>(p.special_token_ids[1]);
  info.bos_token_id = static_cast<int32_t>(p.special_token_ids[2]);
  return info;
}

zt_llm_cfg_params llm_cfg_params(const SamplingSettings& sampling, bool token_post_on_mcp, bool token_pre_on_mcp,
                                 bool prompt_post_on_mcp, bool prompt_pre_on_mcp) {
  zt_llm_cfg_upd_req_t record{};
  // Zero and negative values both become 0. Without the test, -1 would wrap to 4294967295 in the
  // unsigned field.
  record.top_k = sampling.top_k > 0 ? static_cast<uint32_t>(sampling.top_k) : 0;
  record.top_p = static_cast<float>(sampling.top_p);
  record.temperature = static_cast<float>(sampling.temperature);
  record.repeat_penalty = static_cast<float>(sampling.repeat_penalty);
  record.token_post_on_mcp = token_post_on_mcp ? 1 : 0;
  record.token_pre_on_mcp = token_pre_on_mcp ? 1 : 0;
  record.prompt_post_on_mcp = prompt_post_on_mcp ? 1 : 0;
  record.prompt_pre_on_mcp = prompt_pre_on_mcp ? 1 : 0;
  for (uint32_t& word : record.cfg_words) word = 1;
  // The library takes the settings as a plain byte block, so the typed record is filled first and
  // then copied over. The size check stops the build if the two layouts drift apart, since memcpy
  // would otherwise overrun the block or leave part of it unset.
  static_assert(sizeof(record) == sizeof(zt_llm_cfg_params));
  zt_llm_cfg_params params{};
  std::memcpy(params.bytes, &record, sizeof record);
  return params;
}

LLMApp::LLMApp(std::string name, config::ModelrunParameters* params) : BaseApp(std::move(name), params) {}

// The resets are explicit because members would otherwise be destroyed only after this body, in
// reverse order of declaration. For the shared pointers, a reset drops just this object's
// reference; a helper still held elsewhere lives on.
LLMApp::~LLMApp() {
  // The helpers borrow this application's session and groups: they go first.
  whisper_app_.reset();
  llava_app_.reset();
  prompt_request_.reset();
  token_app_.reset();
  prompt_app_.reset();
}

// Leaves the other members untouched when no model is configured; init detects that case by the
// empty models_.
void LLMApp::init_params() {
  L->trace("LLMApp::init");
  models_ = get_config()->mode.infer.llm.models;
  if (models_.empty()) return;
  // Only the first configured model supplies the run-wide settings below. Further entries in
  // models_ matter for their own paths and names when the models are loaded. The values are copied
  // into members, so they survive models_ being assigned again later.
  const config::ModelParameters& first = models_.begin()->second;
  iterations_ = first.iterations;
  L->info("LLMApp::init: iteration: ", iterations_);
  batch_size_ = first.batch_size;
  L->info("LLMApp::init: batch_size: ", batch_size_);
  L->info("LLMApp::init: first_model.second.name: ", first.name);
  model_name_ = first.name;
  L->info("LLMApp::init: model_name: ", model_name_);
  llm_model_path_ = first.llm_model_path;
  L->info("LLMApp::init: llm_model_path: ", llm_model_path_);
  cnn_model_path_ = first.path;
  L->info("LLMApp::init: cnn_model_path: ", cnn_model_path_);
  llm_input_path_ = first.llm_input_path;
  L->info("LLMApp::init: llm_input_path: ", llm_input_path_);
  llm_output_path_ = first.llm_output_path;
  L->info("LLMApp::init: llm_output_path: ", llm_output_path_);
  llm_golden_output_path_ = first.llm_golden_output_path;
  L->info("LLMApp::init: llm_golden_output_path: ", llm_golden_output_path_);
  max_token_number_ = first.max_token_number;
  L->info("LLMApp::init: max_token_number: ", max_token_number_);
  tokenizer_path_ = first.tokenizer_path;
  L->info("LLMApp::init: tokenizer_path: ", tokenizer_path_);
  tokenizer_ip_ = first.tokenizer_ip;
  L->info("LLMApp::init: tokenizer_ip: ", tokenizer_ip_);
  eos_token_id_ = first.eos_token_id;
  L->info("LLMApp::init: eos_token_id: ", eos_token_id_);
  bos_token_id_ = first.bos_token_id;
  L->info("LLMApp::init: bos_token_id: ", bos_token_id_);
  pad_token_id_ = first.pad_token_id;
  L->info("LLMApp::init: pad_token_id: ", pad_token_id_);
  llava_image_path_ = first.llava_image_path;
  L->info("LLMApp::init: llava_image_path: ", llava_image_path_);
  pre_post_on_mcp_ = first.pre_post_on_mcp;
  L->info("LLMApp::init: pre_post_on_mcp: ", pre_post_on_mcp_ ? 1 : 0);
  drafts_ref_path_ = first.drafts_ref_path;
  L->info("LLMApp::init: drafts_ref_path: ", drafts_ref_path_);
  whisper_audio_path_ = first.whisper_audio_path;
  L->info("LLMApp::init: whisper_audio_path: ", whisper_audio_path_);
  // True until batch_finished clears it, which happens for llava alone.
  first_prompt_ = true;
  dynamic_input_ = true;
  first_prompt_time_ms_ = 0.0;
  dump_summary_ = first.dump_summary;
  L->info("dump_summary: ", dump_summary_ ? 1 : 0);
  disable_chat_template_ = first.disable_chat_template;
  L->info("disable_chat_template: ", disable_chat_template_ ? 1 : 0);
  prompt_pre_on_mcp_ = first.prompt_pre_on_mcp;
  prompt_post_on_mcp_ = first.prompt_post_on_mcp;
  token_pre_on_mcp_ = first.token_pre_on_mcp;
  token_post_on_mcp_ = first.token_post_on_mcp;
}

// The order matters: the session exists only after connect, and the handles and the shared memory
// descriptor are fetched after the endpoint groups are created. Returns false when there is no
// session or the version query fails.
bool LLMApp::init_proxy() {
  connect();
  session_ = get_telvix_proxy_session();
  if (session_ == nullptr) {
    L->error("no session with the proxy: status", get_connect_status());
    return false;
  }
  if (!show_versions(*L)) return false;
  set_end_point_list();
  create_endpoint_group();
  ep_handles_ = get_ep_handle();
  shm_descriptor_ = get_shm_descriptor();
  return true;
}

// Needs the session and handles from init_proxy, and the tokenizer too, because the llava and
// whisper helpers receive it in their constructors.
bool LLMApp::set_up_helpers() {
  // A missing handle table counts as zero groups, so a single test covers both a null and an empty
  // table.
  const size_t groups = ep_handles_ ? ep_handles_->size() : 0;
  if (session_ == nullptr || groups == 0) {
    L->error("either session or ep_handles is empty. session: ", static_cast<const void*>(session_),
             " num of ep handles: ", groups);
    return false;
  }
  // Every request and temperature reading goes to the group of index 0.
  if (!ep_handles_->contains(0)) {
    L->error("no endpoint group under model index 0: the llm mode needs one (check ep_list of model 0)");
    return false;
  }
  L->info("init the prompt and token processing app");
  config::ModelrunParameters* params = get_config();
  prompt_app_ = std::make_shared<LLMPromptProcessingApp>("LLMPromptProcessingApp", params, session_, ep_handles_,
                                                         shm_descriptor_);
  token_app_ = std::make_shared<LLMTokenProcessingApp>("LLMTokenProcessingApp", params, session_, ep_handles_,
                                                       shm_descriptor_);
  prompt_request_ = std::make_unique<LlmPromptRequest>(*params, session_, ep_handles_, shm_descriptor_);

  if (model_name_ == "llava") {
    L->info("model name is llava");
    llava_app_ = std::make_shared<LLavaProcessingApp>("LLavaProcessingApp", params, session_, ep_handles_,
                                                      shm_descriptor_, tokenizer_);
    // The vision model is loaded only when the helper reports image input; a text-only llava run
    // skips it.
    if (llava_app_->has_image_input()) {
      L->info("loading the model for llava");
      llava_app_->load_model();
    }
    // Read again from the shared parameters after load_model, which works on the same object, so
    // the loop below sees their current state.
    models_ = params->mode.infer.llm.models;
    for (const auto& [index, model] : models_) {
      // An entry takes part only with both an image and a vision model path. Running the images
      // here, during set-up, means the embeddings are ready when prompt_processing asks for them.
      if (model.llava_image_path.empty() || model.path.empty()) continue;
      L->info("run the inference for llava");
      llava_app_->run_vision_model(static_cast<int32_t>(index), model);
    }
  } else if (model_name_ == "whisper") {
    L->info("model name is whisper");
    whisper_app_ = std::make_shared<WhisperPromptProcessingApp>("WhisperPromptProcessingApp", params, session_,
                                                                ep_handles_, shm_descriptor_, tokenizer_);
  }
  return true;
}

// Loads the models through the prompt helper, then settles the special token ids and the token
// budget from the model of index 0. The failure paths after the parameters are fetched reset
// llm_params_, which also makes run refuse to start.
bool LLMApp::load_llm_model() {
  L->info("for llama - model_params: ", models_.size());
  for (const auto& [index, model] : models_) {
    // Entries without an LLM path get no mapping or load options. Both are set before load_model
    // is called for the whole set.
    if (model.llm_model_path.empty()) continue;
    L->info("setting the embeddings for llm");
    prompt_app_->map_model_file(static_cast<int32_t>(index), model.llm_model_path);
    L->info("setting the model load options");
    prompt_app_->set_model_load_options(static_cast<int32_t>(index), model.name);
  }
  L->info("loading the model for llm");
  if (prompt_app_->load_model(models_) != 0) {
    L->error("failed to load llm model");
    return false;
  }
  L->info("getting the llm params");
  llm_params_ = prompt_app_->get_llm_params();
  L->info("llm model load successful");
  zt_model* model = prompt_app_->get_llm_model_handle(0);
  if (model == nullptr) {
    llm_params_.reset();
    return false;
  }
  // Unloaded by exit even when no prompt ever ran.
  model_handle_ = model;
  const LlmModelInfo info = llm_model_info(model);
  // -1 means "not configured", so a configured value wins over the model's own. For example,
  // max_token_number -1 with a model count of 2048 gives 2048, while a configured 512 stays 512. A
  // configured 0 is not replaced and is rejected by the check below.
  if (eos_token_id_ == -1) eos_token_id_ = info.eos_token_id;
  if (pad_token_id_ == -1) pad_token_id_ = info.pad_token_id;
  if (bos_token_id_ == -1) bos_token_id_ = info.bos_token_id;
  if (max_token_number_ == -1) max_token_number_ = info.max_token_count;
  if (max_token_number_ <= 0) {
    L->error("no token budget: max_token_number is", max_token_number_,
             "and the model gives none; set max_token_number");
    llm_params_.reset();
    return false;
  }
  zt_llm_cfg_params cfg = llm_cfg_params(sampling_settings(), token_post_on_mcp_, token_pre_on_mcp_,
                                         prompt_post_on_mcp_, prompt_pre_on_mcp_);
  const auto endpoint = ep_handles_->at(0);
  // A refusal here is logged but does not fail the load; init carries on.
  if (zt_model_set_llm_cfg_params(session_, endpoint.value_or(nullptr), model, &cfg) == ZT_SUCCESS)
    L->info("successfully set the llm_cfg_params");
  else
    L->error("failed to set the llm_cfg_params");
  return true;
}

// Fills input_files_ from a directory or a single path. An empty path is no error: it leaves the
// list empty, which selects dynamic input. A directory without a matching file is an error.
bool LLMApp::collect_input_files() {
  input_files_.clear();
  if (!llm_input_path_.empty()) {
    std::error_code ec;
    // With an error code, a path that does not exist gives false instead of throwing. It is then
    // taken as a single input file, and its existence is not checked here.
    if (fs::is_directory(llm_input_path_, ec)) {
      const bool whisper = model_name_ == "whisper";
      for (const auto& entry : fs::directory_iterator(llm_input_path_, ec)) {
        std::error_code kind;
        if (!entry.is_regular_file(kind)) continue;
        const std::string ext = entry.path().extension().string();
        // The comparison is case-sensitive, so "a.txt" is taken and "a.TXT" is skipped. Audio
        // files count only for whisper.
        if (ext == ".txt" || (whisper && (ext == ".wav" || ext == ".flac"))) input_files_.push_back(entry.path().string());
      }
      // The listing's own order differs between file systems; runs repeat.
      std::sort(input_files_.begin(), input_files_.end());
      if (input_files_.empty()) {
        L->error("no input files found in directory: ", llm_input_path_);
        return false;
      }
    } else {
      input_files_.push_back(llm_input_path_);
    }
  }
  dynamic_input_ = input_files_.empty();
  return true;
}

// Returns 0 on success and 1 at the first step that fails, except that input files are still
// collected after a failed model load, so both problems reach the log. set_up_ becomes true only
// at the very end.
int LLMApp::init() {
  L->info("init the params");
  init_params();
  if (models_.empty()) {
    L->error("no llm model configured (llm_app_parameters has no models)");
    return 1;
  }
  L->info("init the proxy");
  if (!init_proxy()) return 1;
  tokenizer_ = std::make_shared<utils::LLMPyClientTokenizer>(tokenizer_ip_, model_name_, tokenizer_path_);
  L->info("init the tokenizer");
  try {
    tokenizer_->init();
  } catch (const std::logic_error&) {
    // A port part that is no number (or too large for one).
    L->error("tokenizer_ip is no host:port address:", tokenizer_ip_);
    return 1;
  }
  if (!set_up_helpers()) return 1;
  const bool loaded = load_llm_model();
  if (!collect_input_files() || !loaded) return 1;
  set_up_ = true;
  return 0;
}

int LLMApp::run() {
  if (!set_up_ || !llm_params_) return 1;
  RunSettings settings;
  settings.iterations = iterations_;
  settings.batch_size = batch_size_;
  settings.model_name = model_name_;
  settings.input_files = input_files_;
  settings.dynamic_input = dynamic_input_;
  settings.whisper_audio_path = whisper_audio_path_;
  settings.max_token_number = max_token_number_;
  settings.eos_token_id = eos_token_id_;
  settings.bos_token_id = bos_token_id_;
  // Any nonzero draft decoding value in the model's parameters turns the mode on.
  settings.draft_decoding = LlmParams(llm_params_.get()).draft_decoding() != 0;
  settings.drafts_ref_path = drafts_ref_path_;
  settings.dump_summary = dump_summary_;
  settings.outputs = OutputPaths{llm_input_path_, llm_output_path_, llm_golden_output_path_};
  // The loop calls back into this object for encoding, prompt and token steps, timings and
  // temperature, so the helpers must stay alive until it returns.
  LlmRunLoop loop(std::move(settings), *this);
  return loop.run() ? 0 : 1;
}

int LLMApp::exit() {
  // The buffers are released first, while the model handle and the session are still valid.
  if (token_app_) token_app_->free_buffers(model_handle_);
  // Every LLM model init loaded, once each.
  std::set<zt_model*> loaded;
  if (model_handle_ != nullptr) loaded.insert(model_handle_);
  if (prompt_app_ && prompt_app_->get_llm_model_handles()) {
    for (const uint64_t key : prompt_app_->get_llm_model_handles()->keys()) {
      const auto named = prompt_app_->get_llm_model_handles()->at(key);
      if (!named) continue;
      if (auto found = named->find(kLlmModelKey); found != named->end() && found->second != nullptr)
        loaded.insert(found->second);
    }
  }
  for (zt_model* model : loaded) {
    // A refused unload leaves the record with the caller; the proxy drops
    // the model when the session closes below.
    const zt_status_code status = zt_model_unload(model);
    if (status != ZT_SUCCESS) {
      L->error("model unload failed: status", status);
      zt_model_free_parameters(model);
    }
  }
  model_handle_ = nullptr;
  // The kill request travels over the session, so it has to come before the close.
  if (session_ != nullptr && get_config()->kill_proxy_after_run && zt_kill_proxy(session_) != ZT_SUCCESS)
    L->error("zt_kill_proxy failed!");
  BaseApp::exit();
  if (session_ != nullptr && zt_session_close(session_) != ZT_SUCCESS) L->error("zt_session_close failed!");
  // Cleared so that a second call skips both the kill request and the close.
  session_ = nullptr;
  return 0;
}

// Gathers the embedding tables and settings for one prompt and hands them to prompt_request_.
// Without a llava helper the image tables stay empty.
std::vector<int32_t> LLMApp::prompt_processing(int32_t batch, const std::vector<int32_t>& tokens) {
  PromptTables tables;
  tables.tokens = ByteTable{prompt_app_->get_token_embeddings(), prompt_app_->get_embedding_table_size()};
  tables.token_scales = ByteTable{prompt_app_->get_token_embedding_scales(), prompt_app_->get_embedding_scale_size()};
  if (llava_app_) {
    tables.images = ByteTable{llava_app_->get_image_embeddings(), llava_app_->get_image_embedding_size()};
    tables.image_scales =
        ByteTable{llava_app_->get_image_embedding_scales(), llava_app_->get_image_embedding_scale_size()};
  }
  // Kept in the member as well, since exit passes it to free_buffers and includes it in the unload
  // set.
  model_handle_ = prompt_app_->get_llm_model_handle(batch);
  PromptRequestSettings settings;
  settings.max_token_number = max_token_number_;
  settings.eos_token_id = eos_token_id_;
  settings.prompt_pre_on_mcp = prompt_pre_on_mcp_;
  settings.prompt_post_on_mcp = prompt_post_on_mcp_;
  settings.llava = model_name_ == "llava";
  std::vector<int32_t> result = prompt_request_->run(batch, tokens, settings, llm_params_.get(), model_handle_,
                                                     tables, first_prompt_, *this, {});
  first_prompt_time_ms_ = prompt_request_->first_prompt_time_ms();
  return result;
}

std::vector<int32_t> LLMApp::generate_tokens(int32_t batch, const std::vector<int32_t>& tokens,
                                             const BatchState& state) {
  return token_app_->token_processing(llm_params_, batch, tokens, max_token_number_, eos_token_id_, token_pre_on_mcp_,
                                      token_post_on_mcp_, prompt_app_, state.total_token_ids,
                                      state.pre_accepted_token_cnt, state.token_history);
}

// Runs a tokenizer call and turns its exceptions into LlmStop, so the loop deals with one kind of
// stop. An LlmStop passes through unchanged and is not logged as a service failure. The return
// type follows the callable, which lets process_audio use it with a void call.
template <typename F>
auto LLMApp::with_tokenizer(F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const LlmStop&) {
    throw;
  } catch (const std::exception& e) {
    L->error("the tokenizer service at", tokenizer_ip_, "failed:", e.what());
    throw LlmStop(e.what());
  }
}

bool LLMApp::read_prompt_line(std::string& line) { return decode_wide_text(line); }

std::vector<int32_t> LLMApp::encode(const std::string& prompt) {
  return with_tokenizer([&] { return tokenizer_->encode(prompt, disable_chat_template_); });
}

std::string LLMApp::decode(const std::vector<int32_t>& tokens) {
  return with_tokenizer([&] { return tokenizer_->decode(tokens); });
}

void LLMApp::process_audio(const std::string& audio_path) {
  if (whisper_app_) with_tokenizer([&] { whisper_app_->process_audio(audio_path); });
}

// Reads the group of index 0 and reports 0.0 when the table has no handle for it, so 0.0 can also
// mean "no reading".
float LLMApp::read_temperature() {
  const auto endpoint = ep_handles_->at(0);
  return endpoint ? get_endpoint_temperature(*endpoint) : 0.0f;
}

void LLMApp::reset_token_time() { token_app_->reset_infer_time(); }

// Whisper takes its prompt from the audio handled by process_audio, so tokens goes unused on that
// path. Both paths update first_prompt_time_ms_ and work on index 0.
std::vector<int32_t> LLMApp::prompt_step(const std::vector<int32_t>& tokens) {
  if (whisper_app_) {
    std::vector<int32_t> result = whisper_app_->prompt_processing(0, prompt_app_);
    first_prompt_time_ms_ = whisper_app_->get_prompt_time_ms();
    return result;
  }
  return prompt_processing(0, tokens);
}

std::vector<int32_t> LLMApp::token_step(const std::vector<int32_t>& tokens, const BatchState& state) {
  return generate_tokens(0, tokens, state);
}

double LLMApp::token_time_ms() { return token_app_->get_infer_time_ms(); }

double LLMApp::model_load_ms() { return prompt_app_->get_model_load_time_ms(); }

bool LLMApp::dram_matches() { return prompt_app_->compare_dram_model_size(); }

// After the first llava batch, later prompts are passed on as not the first. For other models the
// flag stays true, so each prompt is handled as a first one.
void LLMApp::batch_finished() {
  if (model_name_ == "llava") first_prompt_ = false;
}

}  // namespace tvx::wox::modelrun::mode
