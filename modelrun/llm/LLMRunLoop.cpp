/*
 * Drives an LLM run from prompt to report: an outer loop picks or reads the prompt for each
 * iteration, and an inner one runs every batch over the same prompt tokens. A batch makes one
 * prompt request, then feeds the tokens of each step into the next until an end token or the token
 * budget. Batch progress lives in state_, which is rebuilt per batch, while the draft tokens sit
 * in the shared ExpectedTokenState that the token step also reads. A step that returns no tokens
 * raises LlmStop, which abandons all remaining batches and iterations.
 */
#include "llm/LLMRunLoop.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "logger/Logger.hpp"
#include "mode/BaseApp.hpp"
#include "mode/TokenSampling.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("LLMApp");

constexpr const char* kDefaultPrompt = "Tell me a story";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// outputs_ is built from settings_.outputs, not from the moved-from parameter, which relies on
// settings_ being declared before outputs_. steps_ is held by reference and must outlive the loop.
LlmRunLoop::LlmRunLoop(RunSettings settings, LlmRunSteps& steps)
    : settings_(std::move(settings)), steps_(steps), outputs_(settings_.outputs) {}

// Looks at the whole group, not just its last id, because one step can accept several tokens with
// the end token in the middle. The start token ends a batch as well.
bool LlmRunLoop::is_end_token(const std::vector<int32_t>& tokens) const {
  return std::any_of(tokens.begin(), tokens.end(), [this](int32_t t) {
    return t == settings_.eos_token_id || t == settings_.bos_token_id;
  });
}

// Keeps the three lists in step: the total also holds the prompt and is what the budget is
// measured on, while the other two hold accepted tokens only.
void LlmRunLoop::accept(const std::vector<int32_t>& tokens) {
  state_.total_token_ids.insert(state_.total_token_ids.end(), tokens.begin(), tokens.end());
  for (int32_t t : tokens) {
    state_.token_history.push_back(t);
    state_.generated_tokens.push_back(t);
  }
}

// Only LlmStop is turned into false here; any other exception passes through to the caller. A
// prompt file that cannot be opened merely skips its iteration and does not affect the result.
bool LlmRunLoop::run() {
  L->trace("LLMApp::running", settings_.iterations, " iterations");
  const bool whisper = settings_.model_name == "whisper";
  const size_t n = settings_.input_files.size();
  try {
    for (int32_t i = 1; i <= settings_.iterations; ++i) {
      // Files are reused in turn when there are more iterations than files: with 2 files,
      // iterations 1 to 5 take files 0, 1, 0, 1, 0. The test for n == 0 comes first, as the modulo
      // would otherwise divide by zero.
      const std::string* listed = n == 0 ? nullptr : &settings_.input_files[static_cast<size_t>(i - 1) % n];
      input_file_.clear();
      if (whisper) {
        L->info("Running whisper");
        prompt_text_.clear();
      } else if (settings_.dynamic_input || listed == nullptr) {
        L->info("Running iteration ", i, " using dynamic input");
        L->info("Enter input prompt: ");
        // At the end of input the previous prompt stays.
        steps_.read_prompt_line(prompt_text_);
        if (prompt_text_.empty()) prompt_text_ = kDefaultPrompt;
      } else {
        L->info("Running iteration ", i, " using input file: ", *listed);
        std::ifstream in(*listed, std::ios::binary);
        if (!in) {
          L->error("Could not open input file: ", *listed);
          continue;
        }
        prompt_text_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        input_file_ = *listed;
      }

      ExpectedTokenState& drafts = expected_token_state();
      // The lookup is by prompt text, so it has to follow the reading of the prompt. Finding
      // nothing marks the prompt as one whose generated tokens are to be stored later.
      if (settings_.draft_decoding) {
        drafts.expected_tokens = BaseApp::load_draft_tokens(settings_.drafts_ref_path, prompt_text_);
        if (!drafts.expected_tokens.empty()) L->info("Found expected token for given prompt");
        else L->warn("Couldnt find tokens for this prompt");
        drafts_to_store_ = drafts.expected_tokens.empty();
      }

      std::vector<int32_t> prompt_tokens;
      if (!whisper) {
        prompt_tokens = steps_.encode(prompt_text_);
        L->info("Input prompt is:\n", steps_.decode(prompt_tokens));
      } else {
        const std::string audio =
            settings_.dynamic_input || listed == nullptr ? settings_.whisper_audio_path : *listed;
        // The audio is prepared once per iteration and shared by its batches, whose prompt token
        // list stays empty.
        steps_.process_audio(audio);
        L->info("Running whisper, No prompt encode is required");
        input_file_ = audio;
      }
      for (int32_t b = 0; b < settings_.batch_size; ++b) run_batch(i, b, prompt_tokens);
    }
  } catch (const LlmStop&) {
    return false;
  }
  return true;
}

// Returns early, without outputs or a report, when the prompt request itself yields an end token;
// batch_finished is then not called either.
LlmRunLoop::BatchEnd LlmRunLoop::run_batch(int32_t iteration, int32_t batch,
                                           const std::vector<int32_t>& prompt_tokens) {
  const auto batch_start = std::chrono::steady_clock::now();
  state_ = BatchState{};
  ExpectedTokenState& drafts = expected_token_state();
  // The draft position and counts are shared state outside state_, so the reset of state_ does not
  // cover them and each batch must rewind them itself.
  drafts.expected_position = 0;
  drafts.accepted_count = 0;
  drafts.draft_row_count = 4;
  steps_.reset_token_time();
  L->info("Running (Batch ", batch + 1, " of ", settings_.batch_size, "): ");

  state_.total_token_ids = prompt_tokens;
  // Expansion comes before the count is taken, so the image rows are part of prompt_count and use
  // up token budget.
  if (settings_.model_name == "llava")
    BaseApp::expand_token(state_.total_token_ids, std::vector<int32_t>(kImageTokenRows, kImageToken), kImageToken);
  const auto prompt_count = static_cast<int32_t>(state_.total_token_ids.size());
  L->info("total token ids: ", prompt_count, " after encoding input prompt");
  L->debug("Prompt token count: ", prompt_count);

  // The maximum starts from a real reading rather than 0, so it is right even for readings below
  // zero.
  const float first_reading = steps_.read_temperature();
  state_.max_temperature = first_reading;
  state_.temperature_sum += first_reading;

  std::vector<int32_t> result = steps_.prompt_step(state_.total_token_ids);
  if (result.empty()) {
    L->error("the prompt request gave no token; the run stops");
    throw LlmStop("prompt request failed");
  }
  if (is_end_token(result)) {
    L->info("Found eos/bos token in prompt_gen, moving to next prompt.");
    return BatchEnd::early;
  }
  L->debug("accepted Prompt token count: ", result.size());
  if (settings_.draft_decoding && !drafts.expected_tokens.empty()) BaseApp::match_draft_tokens(result);
  // Tested again because the draft matching above works on result and may leave fewer tokens than
  // the request gave.
  if (!result.empty()) {
    state_.total_generated_tokens += static_cast<int64_t>(result.size());
    accept(result);
  }

  uint32_t steps = 0;
  bool ended_by_token = false;
  // The budget covers prompt plus generated tokens. With a limit of 128, a 100-token prompt and
  // one token per request, the prompt request brings the total to 101 and 27 steps follow. A step
  // with several tokens can end above the limit, and a negative limit counts as 0.
  while (state_.total_token_ids.size() < static_cast<size_t>(std::max(settings_.max_token_number, 0))) {
    const float reading = steps_.read_temperature();
    state_.max_temperature = std::max(state_.max_temperature, reading);
    state_.temperature_sum += reading;
    std::vector<int32_t> step = steps_.token_step(result, state_);
    L->debug("llm_app: token generation completed, tokens size: ", step.size());
    if (step.empty()) {
      L->error("the token-generation step gave no token; the run stops");
      throw LlmStop("token step failed");
    }
    const auto k = static_cast<int32_t>(step.size());
    // Set only after the step has returned, so the next token_step sees the size of the step
    // before it.
    state_.pre_accepted_token_cnt = k;
    drafts.draft_row_count = k;
    state_.total_generated_tokens += k;
    accept(step);
    ++steps;
    // The tokens were accepted before this test, so the end token is part of the generated tokens
    // that are decoded and stored.
    if (is_end_token(step)) {
      L->info("Found eos/bos token in token_gen, moving to next prompt.");
      if (state_.total_token_ids.size() >= static_cast<size_t>(std::max(settings_.max_token_number, 0)))
        L->info("Reached context limit in token_gen, moving to next prompt.");
      ended_by_token = true;
      break;
    }
    result = std::move(step);
  }
  if (!ended_by_token) L->info("Reached context limit in token_gen, moving to next prompt.");

  // Once per prompt: later batches and steps of the same prompt add nothing.
  if (settings_.draft_decoding && drafts_to_store_ && !settings_.drafts_ref_path.empty()) {
    BaseApp::store_draft_tokens(settings_.drafts_ref_path, prompt_text_, state_.generated_tokens);
    drafts_to_store_ = false;
  }

  BatchResult r;
  r.output_text = steps_.decode(state_.generated_tokens);
  // Average tokens per generation step, leaving out one token for the prompt request: 26 tokens
  // after 10 steps give 25 / 10 = 2.5. Without any step the value is fixed at 1 to avoid dividing
  // by zero.
  r.acceptance = steps == 0 ? 1.0f
                            : static_cast<float>(state_.total_generated_tokens - 1) / static_cast<float>(steps);
  // One reading was taken before the prompt request and one before each step, hence steps + 1
  // readings.
  r.average_temperature = state_.temperature_sum / static_cast<float>(steps + 1);
  r.max_temperature = state_.max_temperature;
  r.model_load_ms = steps_.model_load_ms();
  r.first_prompt_ms = steps_.first_prompt_ms();
  r.token_ms = steps_.token_time_ms();
  r.iteration = iteration - 1;
  r.batch = batch;
  r.input_file = input_file_;
  r.prompt_tokens = prompt_count;
  r.generated_tokens = state_.total_generated_tokens;
  r.prompt_text = prompt_text_;

  if (settings_.dump_summary) outputs_.write_summary(r);
  outputs_.dump_output(r.output_text, r.input_file, r.iteration, r.batch);
  outputs_.compare_golden_output(r.output_text, r.input_file);
  print_report(r);
  // The rate above counts the device requests only; the host's share of the
  // batch (tokenizer, temperature reads, outputs) is shown on its own.
  L->info("host time of the batch outside the device requests: ",
          std::max(0.0, ms_since(batch_start) - r.first_prompt_ms - r.token_ms), " ms");
  if (!steps_.dram_matches())
    L->warn("dram model occupancy size against model size, stats comparision failed");
  steps_.batch_finished();
  return BatchEnd::reported;
}

}  // namespace tvx::wox::modelrun::mode
