/*
 * Runs the opening of a speech transcription: pad ids, audio embeddings and their scales go to the
 * device as one prompt request, then the forced start tokens follow in token requests that grow by
 * one id each. process_audio has to fill audio_ first, since prompt_processing refuses a prompt
 * that the audio does not cover. Model handles and parameters come from the LLMPromptProcessingApp
 * passed in. The prompt and the token steps share buffers_, which is initialised, written, read
 * and freed in turn. A failure comes back as an empty vector.
 */
#include "llm/WhisperPromptProcessingApp.hpp"

#include <algorithm>
#include <cstring>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::mode {

namespace {
const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("WhisperPromptProcessingApp");
}  // namespace

WhisperPromptProcessingApp::WhisperPromptProcessingApp(std::string name, config::ModelrunParameters* parameters,
                                                       zt_session* session, std::shared_ptr<EpHandleMap> ep_handles,
                                                       zt_shm_descriptor* shm_descriptor,
                                                       std::shared_ptr<utils::ITokenizer> tokenizer)
    : BaseApp(std::move(name), parameters),
      tokenizer_(std::move(tokenizer)),
      ep_handles_(ep_handles),
      session_(session),
      buffers_(parameters, shm_descriptor) {
  L->trace("WhisperPromptProcessingApp::WhisperPromptProcessingApp");
  // ep_handles_ took its own copy of the shared pointer in the initialiser list, so the parameter
  // can be moved away here.
  borrow_from(session, std::move(ep_handles), shm_descriptor);
}

WhisperPromptProcessingApp::~WhisperPromptProcessingApp() {
  L->trace("WhisperPromptProcessingApp::~WhisperPromptProcessingApp");
}

void WhisperPromptProcessingApp::process_audio(const std::string& audio_path) {
  L->trace("WhisperPromptProcessingApp::process_audio");
  if (!tokenizer_) {
    L->error("tokenizer is null");
    return;
  }
  auto result = tokenizer_->process_audio(audio_path);
  // prompt_processing indexes audio_[0] and audio_[1] without asking for the count, so exactly two
  // parts are kept: missing ones become empty, further ones are dropped.
  result.resize(2);
  audio_ = std::move(result);
}

std::vector<int32_t> WhisperPromptProcessingApp::prompt_processing(
    int32_t model_index, const std::shared_ptr<LLMPromptProcessingApp>& prompt_app) {
  L->trace("WhisperPromptProcessingApp::prompt_processing");
  if (!prompt_app) return {};
  llm_params_ = prompt_app->get_llm_params();
  const LlmParams p(llm_params_.get());
  // Rounds the audio token count up to a multiple of 64: 1500 gives 1563 / 64 = 24 blocks, so
  // 1536. The 64-bit operand keeps the addition from wrapping.
  const uint64_t P = (uint64_t{p.audio_token_count()} + 63) / 64 * 64;
  const std::vector<int32_t> ids(P, p.audio_pad_token());
  // One byte per embedding value, and below one scale byte per 64 of them: P = 1536 with a
  // dimension of 512 gives 786432 and 12288 bytes.
  const uint64_t E = P * p.embedding_dim();
  // This size comes from the model's parameters and not from P, so it is checked against the 4 * P
  // bytes of ids before anything is copied.
  const uint64_t id_bytes = p.prompt_token_ids_size();
  // The service's answer and the header must fill the whole prompt input.
  if (id_bytes > 4 * P || audio_[0].size() < E || audio_[1].size() < E / 64) {
    L->error("audio prompt refused: token ids need", id_bytes, "of", 4 * P, "bytes, embeddings", E, "of",
             audio_[0].size(), "bytes, scales", E / 64, "of", audio_[1].size(), "bytes");
    return {};
  }
  std::vector<uint8_t> input(id_bytes + E + E / 64);
  // The input is laid out as ids, embeddings, scales. Empty parts are skipped because data() of an
  // empty vector may be null, which memcpy does not allow.
  if (id_bytes != 0) std::memcpy(input.data(), ids.data(), id_bytes);
  if (E != 0) std::memcpy(input.data() + id_bytes, audio_[0].data(), E);
  if (E / 64 != 0) std::memcpy(input.data() + id_bytes + E, audio_[1].data(), E / 64);

  zt_model* prompt_model = prompt_app->get_llm_model_handle(model_index);
  if (prompt_model == nullptr) return {};
  // The division cuts the output size down to whole 32-bit values, 18 bytes becoming 16.
  if (!buffers_.init(prompt_model, input.size(), p.token_output_size() / 4 * 4)) return {};
  if (!buffers_.write_input(model_index, input.data(), input.size())) return {};

  zt_infer_options options{};
  options.infer_type = ZT_INFER_TYPE_LLM_PROMPT_PROCESSING;
  L->info("active tokens: ", 0);
  L->info("valid tokens: ", 0);
  const LlmRequestResult sent = send_llm_request(session_, ep_handles_.get(), buffers_, options, kPromptTimeoutMs);
  // Assigned here and added to by the token steps, so each prompt starts the time anew.
  prompt_time_ms_ = sent.time_ms;
  if (sent.status != ZT_SUCCESS) {
    L->error("infer for prompt failed: ", sent.status);
    return {};
  }
  // token_processing initialises the same buffers_ with its own sizes, so the prompt's are
  // released first.
  buffers_.free();

  const config::ModelMap& models = get_config()->mode.infer.llm.models;
  const int32_t language = models.empty() ? 50259 : models.begin()->second.whisper_language_code;
  std::vector<int32_t> tokens;
  std::vector<int32_t> result;
  for (int32_t forced : kForcedStart) {
    // A 0 in kForcedStart marks the language slot. The list is passed by value, so the zeros a
    // step pads with do not get into the next step's tokens.
    tokens.push_back(forced == 0 ? language : forced);
    result = token_processing(0, tokens, prompt_app);
  }
  return result;
}

std::vector<int32_t> WhisperPromptProcessingApp::token_processing(
    int32_t model_index, std::vector<int32_t> tokens, const std::shared_ptr<LLMPromptProcessingApp>& prompt_app) {
  L->trace("WhisperPromptProcessingApp::token_processing");
  if (!prompt_app) return {};
  const LlmParams p(prompt_app->get_llm_params().get());
  const auto shape = token_step_shape(p);
  if (!shape) return {};
  const uint64_t G = shape->ids_per_block;
  const uint64_t F = shape->rows;
  const uint64_t V = shape->vocab;
  tokens.resize(tokens.size() + (G - tokens.size() % G), 0);

  zt_model* step_model = prompt_app->get_llm_model_handle(model_index);
  if (step_model == nullptr) return {};
  L->debug("initialising memory once");
  const uint64_t output_size = p.token_output_size() / 4 * 4;
  if (!buffers_.init(step_model, tokens.size() * 4, output_size)) return {};
  if (!buffers_.write_input(model_index, tokens.data(), tokens.size() * 4)) return {};

  zt_infer_options options{};
  options.infer_type = ZT_INFER_TYPE_LLM_TOKEN_GENERATION;
  options.valid_tokens = 1;
  const LlmRequestResult sent = send_llm_request(session_, ep_handles_.get(), buffers_, options, kStepTimeoutMs);
  infer_status_ = sent.status;
  // Added before the status is checked, so the time of a failed step counts as well.
  prompt_time_ms_ += sent.time_ms;
  if (infer_status_ != ZT_SUCCESS) {
    L->error("infer for token gen failed: ", infer_status_);
    return {};
  }
  // The values are copied out of the buffers, which has to happen before they are freed.
  const std::vector<int32_t> values = read_token_values(buffers_, F, V, output_size);
  buffers_.free();
  if (values.empty()) return {};
  return {values[0]};
}

}  // namespace tvx::wox::modelrun::mode
