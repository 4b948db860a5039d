#pragma once
// The host-side choice of the next LLM token from the device's logits, and
// the token-list helpers the LLM applications use around it. The base
// application holds the settings and the process-wide expected-token state
// and forwards to these.
#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

namespace tvx::wox::modelrun::mode {

struct SamplingSettings {
  int32_t sampling_type = 1;  // 1 greedy, 2 fuzzy
  double top_k = 1.0;
  double top_p = 0.0;
  double temperature = 0.0;
  double repeat_penalty = 1.0;
  double repeat_last_n = 32.0;
  double ngram_penalty = 0.0;
  double seed = 42.0;
};

// Candidate values and their token ids, kept side by side.
struct Candidates {
  std::vector<float> values;
  std::vector<int32_t> ids;
};

class TokenSampler {
 public:
  explicit TokenSampler(SamplingSettings settings = {}) : settings_(settings) {}
  const SamplingSettings& settings() const { return settings_; }

  // Applies the repetition and n-gram penalties to `logits` in place, then
  // picks greedily or by a seeded draw among the top-k / top-p candidates.
  int32_t sample_next_token(std::vector<int32_t>& logits, std::vector<int64_t> history,
                            int32_t eos_token_id) const;

  static std::vector<double> softmax_probabilities(const std::vector<float>& values);
  static std::vector<float> scale_logits(const std::vector<float>& values, float temperature);
  // Keeps the most probable candidates up to `top_p`, in their initial order.
  static Candidates top_p_filter(const std::vector<float>& values, const std::vector<int32_t>& ids, float top_p);
  // Seed 0 draws from the system's random device; any other seed repeats.
  static int32_t sample_from_distribution(const std::vector<float>& values, const std::vector<int32_t>& ids,
                                          int32_t seed);

 private:
  void apply_repeat_penalty(std::vector<int32_t>& logits, const std::vector<int64_t>& history,
                            int32_t eos_token_id) const;
  void apply_ngram_penalty(std::vector<int32_t>& logits, const std::vector<int64_t>& history) const;

  SamplingSettings settings_;
};

// Greedy choice: the lowest position of the largest logit; 0 for none.
int32_t greedy_token(const std::vector<int32_t>& logits);

// Puts `replacement` where the first `token` stood; logs an error and changes
// nothing when the token is absent.
void replace_token(std::vector<int32_t>& tokens, int32_t token, const std::vector<int32_t>& replacement);

// Reads one line of wide characters and stores it UTF-8 encoded. Surrogate
// pairs join; a line that cannot be converted (a lone surrogate, a value
// past U+10FFFF) is skipped and the next one read. False at end of input.
bool read_console_line(std::wistream& in, std::string& out);
bool read_console_line(std::string& out);  // standard input

// The tokens expected for the current prompt and how far they were matched.
struct ExpectedTokenState {
  std::vector<int32_t> expected_tokens;
  int32_t expected_position = 0;
  int32_t accepted_count = 0;
  // Output rows a draft-decoding step reads: 4 at the start of a batch, then
  // the token count of the previous step (the run loop keeps it).
  int32_t draft_row_count = 4;

  // The last token of `tokens` followed by up to three expected tokens from
  // the position after the accepted ones; advances the position by them.
  std::vector<int32_t> build_token_batch(const std::vector<int32_t>& tokens);
  // Cuts `tokens` to its leading run equal to the expected tokens at the
  // position (at least its first token) and records the run's length.
  void accept_matching_tokens(std::vector<int32_t>& tokens);
};

// The one process-wide state the LLM applications share.
ExpectedTokenState& expected_token_state();

}  // namespace tvx::wox::modelrun::mode
