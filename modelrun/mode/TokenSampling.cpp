/*
 * Picks the next token from integer logits and checks generated tokens against an expected
 * sequence. Sampling first lowers the logits of repeated tokens in the caller's vector, then
 * either takes the largest or narrows the candidates by top-k, temperature and top-p before a
 * weighted random draw. Values and ids travel as parallel arrays, so each filter must keep both in
 * step. The expected-token state alternates between building a batch and accepting matches: the
 * accepted count of one step moves the position in the next. The rest splices tokens and reads
 * console lines as UTF-8.
 */
#include "mode/TokenSampling.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>

#include "logger/Logger.hpp"

namespace tvx::wox::modelrun::mode {

namespace {

const std::shared_ptr<logger::LoggerFacade> L = logger::LoggerFactory::make("BaseApp");

// Truncation toward zero that saturates instead of leaving the 32-bit range
// (converting an out-of-range double is undefined).
int32_t to_i32(double value) {
  // NaN fails both range checks below and would reach the undefined cast.
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

int32_t clamp_i32(int64_t value) {
  // Takes 64 bits so that callers can do the arithmetic first and saturate afterwards.
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// The k largest logits, largest first, in one pass: a min-heap of k.
Candidates top_k_candidates(const std::vector<int32_t>& logits, size_t k) {
  using Entry = std::pair<int32_t, int32_t>;  // value, id
  // The inverted order puts the smallest kept logit at the front, where one comparison decides
  // whether a new one gets in. It needs k of at least 1, as front() is read without a check.
  const auto greater = [](const Entry& a, const Entry& b) { return a.first > b.first; };
  std::vector<Entry> heap;
  heap.reserve(k);
  const size_t n = logits.size();
  size_t i = 0;
  for (; i < n && heap.size() < k; ++i) heap.emplace_back(logits[i], static_cast<int32_t>(i));
  std::make_heap(heap.begin(), heap.end(), greater);
  for (; i < n; ++i) {
    // With logits 5, 1, 9, 7 and k = 2 the heap starts as 5 and 1; 9 pushes out 1, then 7 pushes
    // out 5, leaving ids 2 and 3. A tie does not displace the entry already held.
    if (logits[i] > heap.front().first) {
      std::pop_heap(heap.begin(), heap.end(), greater);
      heap.back() = {logits[i], static_cast<int32_t>(i)};
      std::push_heap(heap.begin(), heap.end(), greater);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), greater);
  Candidates out;
  out.values.reserve(heap.size());
  out.ids.reserve(heap.size());
  for (const Entry& e : heap) {
    // Ranking is finished on integers before this conversion, so rounding of large values to float
    // cannot change which ones were chosen.
    out.values.push_back(static_cast<float>(e.first));
    out.ids.push_back(e.second);
  }
  return out;
}

// Two successive generator outputs as a uniform double in [0, 1).
double uniform_draw(std::minstd_rand& gen) {
  constexpr double range = static_cast<double>(std::minstd_rand::max() - std::minstd_rand::min()) + 1.0;
  const double d1 = static_cast<double>(gen() - std::minstd_rand::min());
  const double d2 = static_cast<double>(gen() - std::minstd_rand::min());
  // The draws act as two digits in base range, the second being the high one. The quotient can
  // still round up to 1.0, which the next line pulls back below 1.
  double u = (d1 + d2 * range) / (range * range);
  if (u >= 1.0) u = std::nextafter(1.0, 0.0);
  return u;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    // U+20AC, for example, becomes the bytes e2 82 ac.
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

// Wide characters as UTF-16 code units (a wider wchar_t may also carry a
// whole code point); false for a lone surrogate or a value past U+10FFFF.
bool wide_to_utf8(const std::wstring& line, std::string& out) {
  std::string text;
  for (size_t i = 0; i < line.size(); ++i) {
    const auto unit = static_cast<uint32_t>(line[i]);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      if (i + 1 >= line.size()) return false;
      const auto low = static_cast<uint32_t>(line[i + 1]);
      if (low < 0xdc00 || low > 0xdfff) return false;
      // The pair d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600. The extra increment then
      // skips the low half, which would otherwise be rejected as a lone surrogate.
      append_utf8(text, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
      ++i;
    } else if ((unit >= 0xdc00 && unit <= 0xdfff) || unit > 0x10ffff) {
      return false;
    } else {
      append_utf8(text, unit);
    }
  }
  // The caller's string changes only when the whole line converted.
  out = std::move(text);
  return true;
}

}  // namespace

int32_t greedy_token(const std::vector<int32_t>& logits) {
  if (logits.empty()) return 0;
  // On a tie the lowest id wins, because max_element returns the first maximum.
  return static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
}

void TokenSampler::apply_repeat_penalty(std::vector<int32_t>& logits, const std::vector<int64_t>& history,
                                        int32_t eos_token_id) const {
  const auto count = static_cast<int64_t>(logits.size());
  if (eos_token_id < 0 || eos_token_id >= count) {
    std::cerr << "Error: eos_token_id out of range!\n";
    return;
  }
  // Read before the loop, so the threshold stays fixed even when the end-of-sequence token is
  // itself in the history and gets penalised.
  const int32_t eos_logit = logits[static_cast<size_t>(eos_token_id)];
  const double shrink = 1.0 / settings_.repeat_penalty;
  // The source is const, so this copies; the n-gram step later still finds the history in its
  // original order.
  std::vector<int64_t> ids = std::move(history);
  std::sort(ids.begin(), ids.end());
  // Each id is penalised once, however often it occurred.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (int64_t id : ids) {
    if (id < 0 || id >= count) continue;
    int32_t& logit = logits[static_cast<size_t>(id)];
    const int32_t v = logit;
    // Dividing a negative logit would raise it, so negatives are multiplied instead: with a
    // penalty of 2, 100 becomes 50 and -100 becomes -200. With an end-of-sequence logit of 60, 140
    // drops to 70, but 100 stays at 100 because 50 would land below 60.
    const int32_t penalised = to_i32(static_cast<double>(v) * (v >= 0 ? shrink : settings_.repeat_penalty));
    // A penalised token never falls from above the end-of-sequence logit.
    if (v <= eos_logit || penalised > eos_logit) logit = penalised;
  }
}

void TokenSampler::apply_ngram_penalty(std::vector<int32_t>& logits, const std::vector<int64_t>& history) const {
  const int32_t n = to_i32(settings_.repeat_last_n);
  if (n <= 1 || static_cast<float>(settings_.ngram_penalty) == 0.0f) return;
  const size_t h = history.size();
  const auto len = static_cast<size_t>(n);
  if (h < len) return;
  // The tail is the last n - 1 tokens, the beginning of the n-gram that the next token would
  // complete.
  const size_t tail_len = len - 1;
  const auto tail = history.end() - static_cast<std::ptrdiff_t>(tail_len);
  // Only runs wholly inside the history without its tail count; each run
  // that starts with the tail names the token that completes it.
  const size_t searched = h - tail_len;
  std::vector<int64_t> completing;
  // For history 1 2 3 1 2 and n = 3 the tail is 1 2 and searched is 3. The run at 0 matches, so
  // token 3, which would repeat 1 2 3, is penalised.
  for (size_t start = 0; start + len <= searched; ++start) {
    if (std::equal(tail, history.end(), history.begin() + static_cast<std::ptrdiff_t>(start))) {
      completing.push_back(history[start + tail_len]);
    }
  }
  std::sort(completing.begin(), completing.end());
  completing.erase(std::unique(completing.begin(), completing.end()), completing.end());
  const int32_t penalty = to_i32(settings_.ngram_penalty);
  for (int64_t id : completing) {
    if (id < 0 || id >= static_cast<int64_t>(logits.size())) continue;
    int32_t& logit = logits[static_cast<size_t>(id)];
    // Subtracting in 64 bits keeps a logit near the lower limit from wrapping round to a large
    // positive value.
    logit = clamp_i32(static_cast<int64_t>(logit) - penalty);
  }
}

int32_t TokenSampler::sample_next_token(std::vector<int32_t>& logits, std::vector<int64_t> history,
                                        int32_t eos_token_id) const {
  // Both penalties come before the mode is chosen, so they affect greedy sampling too.
  if (settings_.repeat_penalty > 1.0) apply_repeat_penalty(logits, history, eos_token_id);
  apply_ngram_penalty(logits, history);

  if (settings_.sampling_type == 1) {
    L->debug("processing tokens with greedy sampling");
    return greedy_token(logits);
  }
  if (settings_.sampling_type != 2) {
    L->error("wrong sampling type input in config file: ", settings_.sampling_type);
    return 0;
  }
  L->debug("processing tokens with fuzzy sampling");
  Candidates candidates;
  if (settings_.top_k > 0) {
    // The cap bounds the double before its conversion to an integer, then the logit count limits
    // k: a top_k of 40 over 10 logits gives 10, and 0.5 gives 0.
    const size_t k = std::min(static_cast<size_t>(std::min(settings_.top_k, 4294967295.0)), logits.size());
    // top_k below 1 (or no logits) leaves nothing to draw from.
    if (k == 0) return greedy_token(logits);
    candidates = top_k_candidates(logits, k);
  } else {
    if (logits.empty()) return 0;
    candidates.values.assign(logits.begin(), logits.end());
    candidates.ids.resize(logits.size());
    std::iota(candidates.ids.begin(), candidates.ids.end(), 0);
  }
  if (settings_.temperature > 0) {
    candidates.values = scale_logits(candidates.values, static_cast<float>(settings_.temperature));
  }
  // Runs after the temperature, so the cumulative bound applies to the scaled distribution.
  if (settings_.top_p > 0) {
    candidates = top_p_filter(candidates.values, candidates.ids, static_cast<float>(settings_.top_p));
  }
  return sample_from_distribution(candidates.values, candidates.ids, to_i32(settings_.seed));
}

std::vector<double> TokenSampler::softmax_probabilities(const std::vector<float>& values) {
  std::vector<double> out;
  if (values.empty()) return out;
  const float m = *std::max_element(values.begin(), values.end());
  out.reserve(values.size());
  double sum = 0.0;
  for (float v : values) {
    // Subtracting the maximum makes the largest term exp(0) = 1, so large logits cannot overflow
    // and the sum is not zero.
    out.push_back(static_cast<double>(std::exp(v - m)));
    sum += out.back();
  }
  for (double& p : out) p /= sum;
  return out;
}

std::vector<float> TokenSampler::scale_logits(const std::vector<float>& values, float temperature) {
  // A temperature of 0.5 doubles the gaps between logits and sharpens the distribution; 2 halves
  // them. The caller skips this step unless the temperature is positive.
  const float r = 1.0f / temperature;
  std::vector<float> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), [r](float v) { return v * r; });
  return out;
}

Candidates TokenSampler::top_p_filter(const std::vector<float>& values, const std::vector<int32_t>& ids,
                                      float top_p) {
  std::vector<size_t> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorts positions rather than values, so the kept entries can be traced back to their ids.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] > values[b]; });
  std::vector<float> sorted(order.size());
  for (size_t i = 0; i < order.size(); ++i) sorted[i] = values[order[i]];
  const std::vector<double> probs = softmax_probabilities(sorted);
  const double bound = std::min(top_p, 1.0f);
  std::vector<size_t> kept;
  double running = 0.0;
  for (size_t i = 0; i < order.size(); ++i) {
    running += probs[i];
    // The candidate that reaches the bound is left out unless it is the first: probabilities 0.5,
    // 0.3, 0.2 with top_p 0.7 keep only the first, as the second brings the sum to 0.8. There is
    // thus at least one survivor for nonempty input.
    if (running < bound || i == 0) kept.push_back(order[i]);
    if (running >= bound) break;
  }
  // Positions in ascending order give the survivors back in the order they came in.
  std::sort(kept.begin(), kept.end());
  Candidates out;
  for (size_t pos : kept) {
    out.values.push_back(values[pos]);
    out.ids.push_back(ids[pos]);
  }
  return out;
}

int32_t TokenSampler::sample_from_distribution(const std::vector<float>& values, const std::vector<int32_t>& ids,
                                               int32_t seed) {
  if (ids.empty()) return 0;
  const std::vector<double> probs = softmax_probabilities(values);
  std::vector<double> cumulative;
  if (probs.size() >= 2) {
    const double sum = std::accumulate(probs.begin(), probs.end(), 0.0);
    cumulative.resize(probs.size());
    double running = 0.0;
    for (size_t i = 0; i < probs.size(); ++i) cumulative[i] = (running += probs[i] / sum);
    // Rounding could leave the last sum slightly below 1 and a draw beyond it; the exact 1.0
    // closes that gap.
    cumulative.back() = 1.0;
  }
  auto state = static_cast<std::minstd_rand::result_type>(seed);
  // Seed 0 asks for a fresh random state. Any other seed repeats the same draw on each call,
  // because the generator is built anew here.
  if (seed == 0) state = std::random_device{}();
  std::minstd_rand gen(state);
  const double u = uniform_draw(gen);
  // Takes the first cumulative value not below u: with 0.5, 0.8, 1.0 and u = 0.6 that is position
  // 1. A single candidate has no table and is taken directly.
  const size_t pos =
      cumulative.empty() ? 0 : static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), u) - cumulative.begin());
  return ids[std::min(pos, ids.size() - 1)];
}

// Only the first occurrence is replaced: 1 9 2 with 9 replaced by 7 8 becomes 1 7 8 2, and an
// empty replacement just removes the token. The replacement must not be the tokens vector itself,
// which is modified before it is read.
void replace_token(std::vector<int32_t>& tokens, int32_t token, const std::vector<int32_t>& replacement) {
  auto it = std::find(tokens.begin(), tokens.end(), token);
  if (it == tokens.end()) {
    L->error("Value ", token, " not found in vector a");
    return;
  }
  it = tokens.erase(it);
  tokens.insert(it, replacement.begin(), replacement.end());
}

bool read_console_line(std::wistream& in, std::string& out) {
  std::wstring line;
  // Invalid lines are skipped until one converts; false means the input ended, with out unchanged.
  // An empty line counts as valid.
  while (std::getline(in, line)) {
    if (wide_to_utf8(line, out)) return true;
    L->warn("console line skipped: it is no valid text");
  }
  return false;
}

bool read_console_line(std::string& out) { return read_console_line(std::wcin, out); }

// Starts with the last token and adds up to three expected ones. With expected 10 11 12 13 14 at
// position 0, tokens ending in 7 give 7 10 11 12; once 10 and 11 are accepted, the next batch is
// 11 12 13 14.
std::vector<int32_t> ExpectedTokenState::build_token_batch(const std::vector<int32_t>& tokens) {
  std::vector<int32_t> batch;
  if (tokens.empty()) return batch;
  batch.push_back(tokens.back());
  const int64_t start = static_cast<int64_t>(expected_position) + accepted_count;
  for (int64_t pos = std::max<int64_t>(start, 0);
       pos < static_cast<int64_t>(expected_tokens.size()) && batch.size() <= 3; ++pos) {
    batch.push_back(expected_tokens[static_cast<size_t>(pos)]);
  }
  // Moves past the tokens accepted last time, so accept_matching_tokens must run between two
  // batches; otherwise the same count is added twice.
  expected_position += accepted_count;
  return batch;
}

void ExpectedTokenState::accept_matching_tokens(std::vector<int32_t>& tokens) {
  accepted_count = 0;
  if (tokens.empty()) return;
  size_t run = 0;
  if (expected_position >= 0) {
    const auto from = static_cast<size_t>(expected_position);
    const size_t remaining = from < expected_tokens.size() ? expected_tokens.size() - from : 0;
    const size_t limit = std::min(tokens.size(), remaining);
    while (run < limit && tokens[run] == expected_tokens[from + run]) ++run;
  }
  // At least one token stays even without a match, so generation still advances. As run never
  // exceeds the size, this only shortens the vector.
  tokens.resize(std::max<size_t>(run, 1));
  accepted_count = static_cast<int32_t>(run);
}

// One state serves the whole process, so interleaved generations would move each other's position.
ExpectedTokenState& expected_token_state() {
  static ExpectedTokenState state;
  return state;
}

}  // namespace tvx::wox::modelrun::mode
