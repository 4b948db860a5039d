#pragma once
// The LLM run: per iteration a prompt (an input file, a line of standard
// input or an audio file), its tokens, and per batch one prompt request and
// token-generation steps until an end token or the token budget, then the
// outputs and the REPORT block. The device and tokenizer work sits behind
// LlmRunSteps, so the loop's control flow stands on its own.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "llm/LLMOutputs.hpp"

namespace tvx::wox::modelrun::mode {

// Thrown by a step after its error line: the run stops, the application's
// exit still runs and the process ends with status 1.
struct LlmStop : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What one batch has accepted so far; the token step reads it.
struct BatchState {
  std::vector<int32_t> total_token_ids;  // prompt tokens, then every accepted token
  std::vector<int64_t> token_history;    // accepted tokens, for the repeat penalties
  std::vector<int32_t> generated_tokens;
  int32_t pre_accepted_token_cnt = 0;  // tokens of the last generation step
  int64_t total_generated_tokens = 0;
  float temperature_sum = 0.0f;
  float max_temperature = 0.0f;
};

class LlmRunSteps {
 public:
  virtual ~LlmRunSteps() = default;
  // False at the end of input.
  virtual bool read_prompt_line(std::string& line) = 0;
  virtual std::vector<int32_t> encode(const std::string& prompt) = 0;
  virtual std::string decode(const std::vector<int32_t>& tokens) = 0;
  // Speech model: prepares the audio prompt of the iteration.
  virtual void process_audio(const std::string& audio_path) = 0;
  virtual float read_temperature() = 0;
  virtual void reset_token_time() = 0;
  // The tokens accepted by the prompt request; {eos} at the context limit,
  // empty after a logged failure.
  virtual std::vector<int32_t> prompt_step(const std::vector<int32_t>& tokens) = 0;
  virtual double first_prompt_ms() = 0;
  virtual std::vector<int32_t> token_step(const std::vector<int32_t>& tokens, const BatchState& state) = 0;
  virtual double token_time_ms() = 0;
  virtual double model_load_ms() = 0;
  virtual bool dram_matches() = 0;
  // After every batch that reached its report.
  virtual void batch_finished() = 0;
};

struct RunSettings {
  int32_t iterations = 0;
  int32_t batch_size = 0;
  std::string model_name;
  std::vector<std::string> input_files;
  bool dynamic_input = true;
  std::string whisper_audio_path;
  int32_t max_token_number = 0;
  int32_t eos_token_id = -1;
  int32_t bos_token_id = -1;
  bool draft_decoding = false;
  std::string drafts_ref_path;
  bool dump_summary = false;
  OutputPaths outputs;
};

inline constexpr int32_t kImageToken = 128256;
inline constexpr size_t kImageTokenRows = 576;

class LlmRunLoop {
 public:
  LlmRunLoop(RunSettings settings, LlmRunSteps& steps);

  // False when a step stopped the run (its error line is logged).
  bool run();

 private:
  enum class BatchEnd { reported, early };
  BatchEnd run_batch(int32_t iteration, int32_t batch, const std::vector<int32_t>& prompt_tokens);
  bool is_end_token(const std::vector<int32_t>& tokens) const;
  void accept(const std::vector<int32_t>& tokens);

  RunSettings settings_;
  LlmRunSteps& steps_;
  LlmOutputs outputs_;
  BatchState state_;
  std::string prompt_text_;
  std::string input_file_;
  // Draft decoding: the prompt had no stored tokens and this run has not
  // stored any for it yet.
  bool drafts_to_store_ = false;
};

}  // namespace tvx::wox::modelrun::mode
