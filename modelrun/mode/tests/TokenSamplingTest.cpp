// Host-side token choice and the token-list helpers of the LLM modes.
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CerrCapture.hpp"
#include "mode/TokenSampling.hpp"

namespace {

using namespace tvx::wox::modelrun::mode;
using zel::testing::CerrCapture;
using ::testing::HasSubstr;

// Type 1 takes the greedy path. A repeat_penalty of 1.0 switches the repeat step off, and the
// default zeros do the same for the n-gram step, so each test sees one penalty at a time.
SamplingSettings greedy_with(double repeat_penalty, double repeat_last_n = 0, double ngram_penalty = 0) {
  SamplingSettings s;
  s.sampling_type = 1;
  s.repeat_penalty = repeat_penalty;
  s.repeat_last_n = repeat_last_n;
  s.ngram_penalty = ngram_penalty;
  return s;
}

// Type 2 draws at random among the candidates. With top_p at 0 both candidates of a top-2 draw can
// still come out, as the seed test below shows.
SamplingSettings fuzzy_with(double top_k, double temperature) {
  SamplingSettings s;
  s.sampling_type = 2;
  s.repeat_penalty = 1.0;
  s.top_k = top_k;
  s.top_p = 0.0;
  s.temperature = temperature;
  return s;
}

TEST(RepeatPenalty, KeepsTokensAboveTheEndOfSequenceLogit) {
  // End-of-sequence id 0 with logit 10; token 5 is in the history.
  struct Case {
    int32_t before;
    int32_t after;
  };
  // With penalty 2, a token above the end-of-sequence logit is halved only if it does not fall
  // below it: 30 becomes 15, but 14 would become 7 and stays. Tokens at or below that logit are
  // always lowered: 10 gives 5, and 9 gives 4 after truncation. Negative logits are multiplied
  // instead, since halving -4 would raise it.
  for (const Case& c : {Case{30, 15}, Case{14, 14}, Case{-4, -8}, Case{9, 4}, Case{10, 5}}) {
    SCOPED_TRACE(c.before);
    // The sampler applies its penalties to the caller's vector, which is how these tests can see
    // them.
    std::vector<int32_t> logits{10, 0, 0, 0, 0, c.before};
    TokenSampler(greedy_with(2.0)).sample_next_token(logits, {5}, 0);
    EXPECT_EQ(logits[5], c.after);
    EXPECT_EQ(logits[0], 10);
  }
}

TEST(RepeatPenalty, OncePerDistinctTokenAndOnlyForIdsInRange) {
  std::vector<int32_t> logits{100, 40, 20};
  // Token 1 occurs three times but is halved once, 40 to 20; three times would give 5. The ids -3
  // and 7 lie outside the three logits and are ignored.
  TokenSampler(greedy_with(2.0)).sample_next_token(logits, {1, 1, 1, -3, 7, 2}, 0);
  EXPECT_EQ(logits, (std::vector<int32_t>{100, 20, 10}));
}

TEST(RepeatPenalty, OffAtOneOrBelowAndSkippedForAnEosOutOfRange) {
  struct Case {
    double penalty;
    int32_t eos;
    bool message;
  };
  // An end-of-sequence id of 99 or -1 goes unreported while the penalty is off, because the check
  // belongs to the penalty step. Id 3 is one past the last of the three logits, the nearest wrong
  // value.
  for (const Case& c : {Case{1.0, 99, false}, Case{0.5, -1, false}, Case{2.0, 3, true}, Case{2.0, -1, true}}) {
    SCOPED_TRACE(c.penalty);
    std::vector<int32_t> logits{8, 6, 4};
    CerrCapture err;
    TokenSampler(greedy_with(c.penalty)).sample_next_token(logits, {0, 1, 2}, c.eos);
    EXPECT_EQ(logits, (std::vector<int32_t>{8, 6, 4}));
    EXPECT_EQ(err.text(), c.message ? "Error: eos_token_id out of range!\n" : "");
  }
}

// Here last_n is the run length n. The last n - 1 tokens of the history are searched for earlier
// in it, and the token that followed them loses the whole part of the penalty. For n = 3 and
// history 1 2 3 1 2 the tail 1 2 was followed by 3, so logit 3 drops by 2 from 50 to 48.
TEST(NgramPenalty, LowersOnlyTheTokensThatRepeatAnEarlierRun) {
  struct Case {
    double last_n;
    double penalty;
    std::vector<int64_t> history;
    std::vector<int32_t> after;
  };
  const std::vector<int32_t> flat(6, 50);
  const Case cases[] = {
      {3, 2.5, {1, 2, 3, 1, 2}, {50, 50, 50, 48, 50, 50}},
      // Two earlier runs complete with 3 and 4; each token drops once.
      {2, 1.0, {2, 3, 2, 4, 2}, {50, 50, 50, 49, 49, 50}},
      // The run may not overlap the tail itself.
      {3, 5.0, {1, 1, 1}, flat},
      {1, 5.0, {1, 1, 1}, flat},
      {3, 0.4, {1, 2, 3, 1, 2}, flat},   // truncates to 0, nothing drops
      {3, 0.0, {1, 2, 3, 1, 2}, flat},
      {6, 2.0, {1, 2, 3, 1, 2}, flat},   // history shorter than n
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last_n);
    std::vector<int32_t> logits = flat;
    TokenSampler(greedy_with(1.0, c.last_n, c.penalty)).sample_next_token(logits, c.history, 0);
    EXPECT_EQ(logits, c.after);
  }
}

// The penalty of 1e12 does not fit into 32 bits, and the logit is only 1 above the minimum, so the
// result has to be clamped. With n = 2 the tail is the last 0, which an earlier 0 was followed by,
// so id 0 is the one lowered.
TEST(NgramPenalty, SaturatesInsteadOfOverflowing) {
  std::vector<int32_t> logits{INT32_MIN + 1, 0};
  TokenSampler(greedy_with(1.0, 2, 1e12)).sample_next_token(logits, {0, 0, 0}, 1);
  EXPECT_EQ(logits[0], INT32_MIN);
}

TEST(Greedy, LowestPositionOfTheLargestLogit) {
  struct Case {
    std::vector<int32_t> logits;
    int32_t token;
  };
  // Ties go to the lowest position, and an empty list gives 0, the same value as a real choice of
  // position 0.
  for (const Case& c : {Case{{3, 7, 7}, 1}, Case{{-5}, 0}, Case{{}, 0}, Case{{1, 2, 9, 9, 9}, 2}}) {
    std::vector<int32_t> logits = c.logits;
    EXPECT_EQ(TokenSampler(greedy_with(1.0)).sample_next_token(logits, {}, 0), c.token);
  }
}

TEST(Fuzzy, TopKKeepsTheLargestInOrderAndFallsBackToGreedy) {
  // With a single candidate left, the seed and even a temperature of 0 cannot change the result.
  SamplingSettings s = fuzzy_with(1, 0);
  std::vector<int32_t> logits{1, 5, 3};
  for (double seed : {1.0, 2.0, 99.0}) {
    s.seed = seed;
    EXPECT_EQ(TokenSampler(s).sample_next_token(logits, {}, 0), 1);
  }
  s.top_k = 0.5;  // nothing left to draw from
  // The tie shows that the fallback follows the greedy rule: position 1 wins over the equal logit
  // at 2.
  std::vector<int32_t> tie{2, 8, 8};
  EXPECT_EQ(TokenSampler(s).sample_next_token(tie, {}, 0), 1);
  std::vector<int32_t> none;
  EXPECT_EQ(TokenSampler(s).sample_next_token(none, {}, 0), 0);
  s.top_k = 0;  // all candidates
  EXPECT_EQ(TokenSampler(s).sample_next_token(none, {}, 0), 0);
}

TEST(Fuzzy, DrawsRepeatWithTheSameSeedAndFollowTheWeights) {
  SamplingSettings s = fuzzy_with(2, 1.0);
  std::vector<int32_t> base{1, 5, 3};
  std::vector<int> hits(3, 0);
  // Seeds start at 1 because seed 0 draws from the random device, and two draws with it need not
  // agree.
  for (int seed = 1; seed <= 400; ++seed) {
    s.seed = seed;
    // Each draw gets its own copy, since sampling may change the logits it is given.
    std::vector<int32_t> a = base;
    std::vector<int32_t> b = base;
    const int32_t first = TokenSampler(s).sample_next_token(a, {}, 0);
    EXPECT_EQ(first, TokenSampler(s).sample_next_token(b, {}, 0));
    ++hits[static_cast<size_t>(first)];
  }
  // Only ids 1 and 2 remain; exp(2) makes 1 about 7 times more likely.
  EXPECT_EQ(hits[0], 0);
  // The expected split of 400 draws is about 352 to 48, so a factor of 3 leaves ample room for
  // chance.
  EXPECT_GT(hits[1], 3 * hits[2]);
  EXPECT_GT(hits[2], 0);
}

TEST(Fuzzy, AWrongSamplingTypeLogsAndGivesTokenZero) {
  SamplingSettings s;
  s.sampling_type = 3;
  std::vector<int32_t> logits{1, 9};
  CerrCapture err;
  // The greedy choice would be 1, so the 0 shows that no sampling took place.
  EXPECT_EQ(TokenSampler(s).sample_next_token(logits, {}, 0), 0);
  EXPECT_THAT(err.text(), HasSubstr("wrong sampling type input in config file:  3"));
}

TEST(Helpers, SoftmaxAndScale) {
  // The weights are exp(0) = 1 and exp(log 3) = 3, which over their sum of 4 give 0.25 and 0.75.
  const auto p = TokenSampler::softmax_probabilities({0.0f, std::log(3.0f)});
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NEAR(p[0], 0.25, 1e-6);
  EXPECT_NEAR(p[1], 0.75, 1e-6);
  EXPECT_TRUE(TokenSampler::softmax_probabilities({}).empty());
  // Scaling divides by the temperature, so 0.5 doubles each logit.
  EXPECT_EQ(TokenSampler::scale_logits({2.0f, -4.0f}, 0.5f), (std::vector<float>{4.0f, -8.0f}));
}

TEST(Helpers, TopPKeepsTheMostProbableInTheirInitialOrder) {
  // Probabilities 0.1, 0.6, 0.3 at ids 10, 11, 12.
  const std::vector<float> values{std::log(0.1f), std::log(0.6f), std::log(0.3f)};
  const std::vector<int32_t> ids{10, 11, 12};
  struct Case {
    float top_p;
    std::vector<int32_t> kept;
  };
  // By probability the order is 11, 12, 10. At 0.5 the first alone exceeds the limit but is kept,
  // so the result is not empty. At 0.95 the first two add up to 0.9 and stay, while id 10 would
  // bring the sum to 1.0 and is dropped, as it is for limits of 1.0 and 2.0.
  for (const Case& c : {Case{0.5f, {11}}, Case{0.95f, {11, 12}}, Case{2.0f, {11, 12}}, Case{1.0f, {11, 12}}}) {
    SCOPED_TRACE(c.top_p);
    const Candidates out = TokenSampler::top_p_filter(values, ids, c.top_p);
    EXPECT_EQ(out.ids, c.kept);
    ASSERT_EQ(out.values.size(), c.kept.size());
  }
  EXPECT_TRUE(TokenSampler::top_p_filter({}, {}, 0.5f).ids.empty());
}

TEST(Helpers, SampleFromDistribution) {
  const std::vector<float> values{0.0f, 0.0f, 0.0f, 0.0f};
  const std::vector<int32_t> ids{4, 5, 6, 7};
  // Negative and largest seeds must repeat their draw as well.
  for (int32_t seed : {1, 7, -3, 2147483647}) {
    EXPECT_EQ(TokenSampler::sample_from_distribution(values, ids, seed),
              TokenSampler::sample_from_distribution(values, ids, seed));
  }
  EXPECT_EQ(TokenSampler::sample_from_distribution({3.0f}, {9}, 5), 9);
  EXPECT_EQ(TokenSampler::sample_from_distribution({}, {}, 5), 0);
  // Seed 0 draws from the random device; the id is still one of the candidates.
  EXPECT_GE(TokenSampler::sample_from_distribution(values, ids, 0), 4);
}

// Only the first occurrence is replaced, so the second 9 survives the first call. An empty
// replacement erases the token, and a missing token leaves the list as it is and logs a line.
TEST(Helpers, ReplaceToken) {
  std::vector<int32_t> tokens{1, 9, 2, 9};
  replace_token(tokens, 9, {7, 8});
  EXPECT_EQ(tokens, (std::vector<int32_t>{1, 7, 8, 2, 9}));
  replace_token(tokens, 9, {});
  EXPECT_EQ(tokens, (std::vector<int32_t>{1, 7, 8, 2}));
  CerrCapture err;
  replace_token(tokens, 5, {3});
  EXPECT_EQ(tokens, (std::vector<int32_t>{1, 7, 8, 2}));
  EXPECT_THAT(err.text(), HasSubstr("Value  5  not found in vector a"));
}

TEST(ExpectedTokens, BatchAndMatch) {
  ExpectedTokenState st;
  st.expected_tokens = {8, 9, 10, 11, 12};
  EXPECT_TRUE(st.build_token_batch({}).empty());
  // A batch is the last given token followed by up to three expected ones from the current
  // position.
  EXPECT_EQ(st.build_token_batch({3, 7}), (std::vector<int32_t>{7, 8, 9, 10}));
  EXPECT_EQ(st.expected_position, 0);

  std::vector<int32_t> produced{8, 9, 4};
  // Produced tokens are cut to the prefix that matches: 8 and 9 agree, 4 differs from 10.
  st.accept_matching_tokens(produced);
  EXPECT_EQ(produced, (std::vector<int32_t>{8, 9}));
  EXPECT_EQ(st.accepted_count, 2);
  // The next batch starts after the accepted ones and moves the position.
  EXPECT_EQ(st.build_token_batch({9}), (std::vector<int32_t>{9, 10, 11, 12}));
  EXPECT_EQ(st.expected_position, 2);

  std::vector<int32_t> one{10, 0};
  st.accept_matching_tokens(one);  // a one-token match counts
  EXPECT_EQ(one, (std::vector<int32_t>{10}));
  EXPECT_EQ(st.accepted_count, 1);
  // Only 11 and 12 remain after position 3, so the batch is shorter than four.
  EXPECT_EQ(st.build_token_batch({10}), (std::vector<int32_t>{10, 11, 12}));
  EXPECT_EQ(st.expected_position, 3);

  std::vector<int32_t> miss{5, 9};
  st.accept_matching_tokens(miss);
  // The first produced token stays even when it does not match, but it is not counted as accepted.
  EXPECT_EQ(miss, (std::vector<int32_t>{5}));
  EXPECT_EQ(st.accepted_count, 0);

  // Never longer than what remains of the expected tokens.
  std::vector<int32_t> past{11, 12, 13};
  st.accept_matching_tokens(past);
  EXPECT_EQ(past, (std::vector<int32_t>{11, 12}));
  // A position past the end must not be read from; it acts like a mismatch and keeps one token.
  st.expected_position = 99;
  std::vector<int32_t> beyond{1, 2};
  st.accept_matching_tokens(beyond);
  EXPECT_EQ(beyond, (std::vector<int32_t>{1}));
  std::vector<int32_t> empty;
  st.accept_matching_tokens(empty);
  EXPECT_TRUE(empty.empty());
  // Every call returns the same object, so its state is shared by all callers.
  EXPECT_EQ(&expected_token_state(), &expected_token_state());
}

// Surrogate pairs are joined even where wchar_t could hold the whole character. A line with a lone
// surrogate is passed over and the next good line is returned, so the caller sees false only at
// the end of the input. The last line needs no newline.
TEST(ConsoleLine, WideUnitsBecomeUtf8AndBadLinesAreSkipped) {
  std::wstring input;
  input += L"plain\n";
  input += wchar_t(0xe9);
  input += L"\n";
  input += wchar_t(0xd83d);  // surrogate pair for U+1F600
  input += wchar_t(0xde00);
  input += L"\n";
  input += wchar_t(0xd800);  // lone surrogate: skipped
  input += L"x\n";
  input += wchar_t(0xdc00);  // lone low surrogate: skipped
  input += L"\nlast";
  std::wistringstream in(input);
  std::string line = "kept";
  CerrCapture err;
  const std::vector<std::string> expected{"plain", "\xc3\xa9", "\xf0\x9f\x98\x80", "last"};
  for (const std::string& e : expected) {
    ASSERT_TRUE(read_console_line(in, line));
    EXPECT_EQ(line, e);
  }
  EXPECT_FALSE(read_console_line(in, line));
  // A failed read leaves the caller's string untouched.
  EXPECT_EQ(line, "last");
}

TEST(ConsoleLine, LinesFromAPipe) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string bytes = "hello world\n\nend\n";
  ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Without closing the write end, the last read would block instead of meeting the end of the
  // input.
  close(fds[1]);
  // The buffer takes over the read descriptor and closes it when destroyed.
  __gnu_cxx::stdio_filebuf<wchar_t> buf(fds[0], std::ios::in);
  std::wistream in(&buf);
  std::string line;
  ASSERT_TRUE(read_console_line(in, line));
  EXPECT_EQ(line, "hello world");
  // An empty line still counts as a line and returns true.
  ASSERT_TRUE(read_console_line(in, line));
  EXPECT_EQ(line, "");
  ASSERT_TRUE(read_console_line(in, line));
  EXPECT_EQ(line, "end");
  EXPECT_FALSE(read_console_line(in, line));
}

}  // namespace
