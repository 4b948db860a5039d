/*
 * Turns the last accepted tokens into the next ones with a single device request. token_processing
 * pads the ids to whole blocks, optionally adds embedding rows and scales from the prompt
 * application's tables, sends the buffer and then reads the answer in the layout it chose before
 * sending. The buffer set is sized by the first step and reused, so later steps are checked
 * against it. Stored draft tokens come from the shared ExpectedTokenState and change both the
 * input and the way the output rows are read.
 */
#include "llm/LLMTokenProcessingApp.hpp"

#include <algorithm>
#include <cstring>

#include "logger/Logger.hpp"
#include "mode/TokenSampling.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMTokenProcessingApp");

// Index of the largest of `count` values (the first on ties); 0 for none.
int32_t row_argmax(const int32_t* row, uint64_t count) {
  if (count == 0) return 0;
  return static_cast<int32_t>(std::max_element(row, row + count) - row);
}

}  // namespace

// ep_handles is copied into the member first and moved into borrow_from only in the body, so both
// this class and the base hold the handle map.
LLMTokenProcessingApp::LLMTokenProcessingApp(std::string name, config::ModelrunParameters* parameters,
                                             zt_session* session, std::shared_ptr<EpHandleMap> ep_handles,
                                             zt_shm_descriptor* shm_descriptor)
    : BaseApp(std::move(name), parameters),
      ep_handles_(ep_handles),
      session_(session),
      shm_descriptor_(shm_descriptor),
      buffers_(parameters, shm_descriptor) {
  L->trace("LLMTokenProcessingApp::LLMTokenProcessingApp");
  borrow_from(session, std::move(ep_handles), shm_descriptor);
}

LLMTokenProcessingApp::~LLMTokenProcessingApp() { L->trace("LLMTokenProcessingApp::~LLMTokenProcessingApp"); }

bool LLMTokenProcessingApp::init_buffers(zt_model* model, uint64_t input_size, uint64_t output_size) {
  return buffers_.init(model, input_size, output_size);
}

// Setting the pending flag makes the next step build a new buffer set, sized for that step.
void LLMTokenProcessingApp::free_buffers(zt_model* model) {
  if (model == nullptr) return;
  if (buffers_.model() == model) buffers_.free();
  init_buffers_pending_ = true;
}

// Checks the input at the model's own index but always output 0, the one output a token step uses.
bool LLMTokenProcessingApp::fits(int32_t input_index, uint64_t input_size, uint64_t output_size) const {
  const uint64_t have_in = buffers_.input_size(input_index);
  const uint64_t have_out = buffers_.output_size(0);
  if (input_size <= have_in && output_size <= have_out) return true;
  L->error("token step needs", input_size, "input and", output_size, "output bytes; the buffer set has", have_in,
           "and", have_out);
  return false;
}

// Where the next tokens come from is decided in a fixed order: the device's own ids, then
// speculative verification, then draft decoding, then sampling. An empty result means failure, so
// a full context is reported as a lone eos_token_id instead.
std::vector<int32_t> LLMTokenProcessingApp::token_processing(
    const std::shared_ptr<std::vector<uint8_t>>& llm_params, int32_t model_index, std::vector<int32_t> input_tokens,
    int32_t /*max_token_number*/, int32_t eos_token_id, bool token_pre_on_mcp, bool token_post_on_mcp,
    const std::shared_ptr<LLMPromptProcessingApp>& prompt_app, const std::vector<int32_t>& total_token_ids,
    int32_t pre_accepted_token_cnt, const std::vector<int64_t>& token_history) {
  L->trace("LLMTokenProcessingApp::token_processing");
  if (!llm_params || !prompt_app) {
    L->error("token step without a parameter header or a prompt application");
    return {};
  }
  const LlmParams p(llm_params.get());
  const auto shape = token_step_shape(p);
  if (!shape) return {};
  const uint64_t G = shape->ids_per_block;
  const uint64_t F = shape->rows;
  const uint64_t V = shape->vocab;

  ExpectedTokenState& drafts = expected_token_state();
  // Must run before n is taken, so that the padding and valid_tokens cover the draft ids too.
  if (!drafts.expected_tokens.empty()) input_tokens = build_draft_input(input_tokens);

  // Padding to whole input blocks.
  const uint64_t n = input_tokens.size();
  std::vector<int32_t> padded = input_tokens;
  // With blocks of 4, 5 ids grow to 8 and 4 ids stay 4; an empty list becomes one block of end
  // tokens. n keeps the unpadded count, which is what the device is told.
  if (n % G != 0) padded.resize(n + (G - n % G), eos_token_id);
  if (padded.empty()) padded.resize(G, eos_token_id);

  // Output layout.
  uint64_t H = 0;
  uint64_t D = 0;
  if (token_post_on_mcp) {
    L->debug("token_processing: post processing on mcp");
    // The device returns one 4-byte id per row here; on the host path each row is a full set of V
    // 4-byte logits.
    H = F * 4;
  } else {
    L->debug("token_processing: post processing on host");
    if (p.speculative() != 0) {
      L->debug("token_processing: post processing on host and speculative");
      // Room for three 4-byte draft ids, counted twice in output_size. They follow the logits,
      // which is why they are read from offset F * V below.
      D = 12;
    }
    H = F * V * 4;
  }
  const uint64_t output_size = H + 2 * D;

  // model_index selects both the model and its input slot, so it is checked against the number of
  // inputs before any buffer is touched.
  model_ = prompt_app->get_llm_model_handle(model_index);
  if (model_ == nullptr) return {};
  if (model_index < 0 || model_index >= model_->num_inputs || model_->num_outputs < 1) {
    L->error("model has no input", model_index, "or no output for the token step");
    return {};
  }

  // Input.
  std::vector<uint8_t> input;
  if (token_pre_on_mcp) {
    input.resize(padded.size() * 4);
    std::memcpy(input.data(), padded.data(), input.size());
  } else {
    const uint64_t K = G * 4;
    const uint64_t R = uint64_t{p.embedding_bits() / 8} * p.embedding_dim();
    const uint64_t Lb = R * G;
    // One scale byte goes with 64 embedding bytes. For 8-bit embeddings of dimension 4096 and
    // blocks of 4 ids: K = 16, R = 4096, Lb = 16384, M = 256, so 16656 bytes in all.
    const uint64_t M = Lb / 64;
    L->debug("token_processing: ip_tokens_size: ", K);
    L->debug("token_processing: emb_size: ", Lb);
    L->debug("token_processing: emb_scale_size: ", M);
    L->debug("token_processing: total_ip_size: ", K + Lb + M);
    // Scales stay zero when the model has none: nothing uninitialised leaves.
    input.assign(K + Lb + M, 0);
    std::memcpy(input.data(), padded.data(), K);
    const uint8_t* table = prompt_app->get_token_embeddings();
    const uint8_t* scales = prompt_app->get_token_embedding_scales();
    const uint64_t table_size = prompt_app->get_embedding_table_size();
    const uint64_t scale_size = prompt_app->get_embedding_scale_size();
    const uint64_t R64 = R / 64;
    for (uint64_t pos = 0; pos < G; ++pos) {
      const int64_t t = padded[pos];
      const uint64_t row = static_cast<uint64_t>(t) * R;
      // Nothing is read from the table before this test, and a negative id is caught by its first
      // part even though row has already wrapped. Padding ids in the block are looked up as well,
      // so eos_token_id needs a row of its own.
      if (t < 0 || static_cast<uint64_t>(t) >= V || row + R > table_size) {
        L->error("token id", t, "has no embedding row: vocab_size", V, ", table", table_size, "bytes");
        return {};
      }
      if (R != 0) std::memcpy(input.data() + K + pos * R, table + row, R);
      if (p.is_dynamic() != 0 && R64 != 0) {
        // The scale offset is the embedding offset divided by 64, on both sides. With R = 4096,
        // token 10 at position 2 reads 64 bytes from scale offset 640 and writes them 128 bytes
        // into the scale area.
        const uint64_t from = row / 64;
        if (from + R64 > scale_size) {
          L->error("token id", t, "has no embedding scales: scale table", scale_size, "bytes");
          return {};
        }
        std::memcpy(input.data() + K + Lb + (pos * R) / 64, scales + from, R64);
      }
    }
  }

  // The flag is cleared only on success, so a failed allocation is tried again by the next step.
  if (init_buffers_pending_) {
    L->info("initialising memory once");
    if (!init_buffers(model_, input.size(), output_size)) return {};
    init_buffers_pending_ = false;
  } else if (!fits(model_index, input.size(), output_size)) {
    return {};
  }
  if (!buffers_.write_input(model_index, input.data(), input.size())) return {};

  // Options.
  L->debug("pre_accepted_token_cnt: ", pre_accepted_token_cnt);
  const auto total = static_cast<int64_t>(total_token_ids.size());
  // For 105 total ids of which the last step accepted 4, this gives 101, or 104 with draft
  // decoding. The clamp below matters because the field is unsigned and a negative value would
  // wrap to a huge count.
  const int64_t active = p.draft_decoding() != 0 ? total - 1 : total - pre_accepted_token_cnt;
  zt_infer_options options{};
  options.reserved = 0;
  options.infer_type = ZT_INFER_TYPE_LLM_TOKEN_GENERATION;
  options.active_tokens = static_cast<uint64_t>(std::max<int64_t>(active, 0));
  options.valid_tokens = static_cast<uint32_t>(n);
  options.followup_tokens = 0;
  L->debug("infer_options.active_tokens: ", options.active_tokens, " total_token_ids.size(): ", total,
           " pre_accepted_token_cnt: ", pre_accepted_token_cnt);
  L->debug("infer_options.valid_tokens: ", options.valid_tokens);
  L->debug("num ip tkns= ", options.valid_tokens, " token_idx= ", options.active_tokens);

  const LlmRequestResult sent = send_llm_request(session_, ep_handles_.get(), buffers_, options, kStepTimeoutMs);
  infer_status_ = sent.status;
  // Adds up over steps, failed requests included, until reset_infer_time is called.
  infer_time_ms_ += sent.time_ms;
  // Tested before the general failure check, since this status is nonzero too but ends the prompt
  // normally.
  if (infer_status_ == kContextLimit) {
    L->warn("LLM Context limit reached. proceeding to next prompt.", infer_status_);
    return {eos_token_id};
  }
  if (infer_status_ != 0) {
    L->error("infer for token gen failed: ", infer_status_);
    return {};
  }

  // What this step uses of the output, never more than it holds.
  const std::vector<int32_t> values = read_token_values(buffers_, F, V, output_size);
  if (values.empty()) return {};

  std::vector<int32_t> result;
  if (token_post_on_mcp) {
    // The device's count is clamped to between 0 and F, so a bad count cannot run past the values
    // read.
    const uint64_t count = std::min<uint64_t>(static_cast<uint32_t>(std::max(sent.device_count, 0)), F);
    result.assign(values.begin(), values.begin() + static_cast<long>(count));
    return result;
  }
  if (p.speculative() != 0) {
    L->debug("token processing is speculative");
    const int32_t* draft = values.data() + F * V;
    // Keeps the host's choice for each row as long as the draft agreed with the row before.
    // Choices 7, 9, 5, 3 against drafts 7, 9, 6 give 7, 9, 5: the mismatching row still
    // contributes its own token. The j == 3 test comes first because there are only three draft
    // ids to compare.
    for (uint64_t j = 0; j < std::min<uint64_t>(F, 4); ++j) {
      const int32_t token = row_argmax(values.data() + j * V, V);
      L->debug("token_processing: current token id: ", token);
      result.push_back(token);
      if (j == 3 || token != draft[j]) break;
    }
    return result;
  }
  if (p.draft_decoding() != 0) {
    const bool with_drafts = !drafts.expected_tokens.empty();
    // With stored drafts the row count comes from the shared state; otherwise the device says how
    // many rows to use. Either is limited to the F rows present.
    const int64_t rows = with_drafts ? drafts.draft_row_count : sent.device_count;
    const uint64_t U = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(rows, 0)), F);
    for (uint64_t j = 0; j < U; ++j) result.push_back(row_argmax(values.data() + j * V, V));
    if (with_drafts) match_draft_tokens(result);
    return result;
  }
  L->debug("token_processing is not speculative");
  // The first row's logits alone: a token id is never past the vocabulary.
  std::vector<int32_t> logits(values.begin(), values.begin() + static_cast<long>(V));
  const int32_t token = sample_next_token(logits, token_history, eos_token_id);
  L->debug("token_processing: current token id: ", token);
  result.push_back(token);
  return result;
}

}  // namespace tvx::wox::modelrun::mode
