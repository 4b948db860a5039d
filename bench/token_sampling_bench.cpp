// sample_next_token at 32k and 128k logits with the repetition and n-gram
// penalties and fuzzy sampling (top-k 40, temperature, top-p) on, against
// the raw path in the same run: copying the logits and one max search.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "RatioBenchMain.hpp"
#include "mode/TokenSampling.hpp"

namespace {

using tvx::wox::modelrun::mode::SamplingSettings;
using tvx::wox::modelrun::mode::TokenSampler;

// Synthetic logits and a token history from fixed seeds feed the sampler, so every run works on
// the same input. Both benchmarks copy the logits into a work buffer on each iteration; one then
// searches for the maximum and the other calls the sampler. The reporter keeps the time per
// iteration by name and divides the two for each vocabulary size.
std::vector<int32_t> make_logits(size_t n) {
  std::mt19937 gen(7);
  std::normal_distribution<double> dist(0.0, 4000.0);
  std::vector<int32_t> out(n);
  for (auto& v : out) v = static_cast<int32_t>(dist(gen));
  return out;
}

// In every 64 tokens the first 48 are 0 to 15 three times over and the last 16 are random draws.
// The upper bound is vocab - 1 because the distribution includes both ends. A length of 512 gives
// eight such blocks.
std::vector<int64_t> make_history(size_t n, size_t vocab) {
  std::mt19937 gen(11);
  std::uniform_int_distribution<int64_t> dist(0, static_cast<int64_t>(vocab) - 1);
  std::vector<int64_t> out(n);
  // Repeating phrases so that the n-gram rule finds runs.
  for (size_t i = 0; i < n; ++i) out[i] = (i % 64 < 48) ? static_cast<int64_t>(i % 16) : dist(gen);
  return out;
}

void BM_RawPass(benchmark::State& state) {
  const auto logits = make_logits(static_cast<size_t>(state.range(0)));
  std::vector<int32_t> work(logits.size());
  for (auto _ : state) {
    std::memcpy(work.data(), logits.data(), logits.size() * sizeof(int32_t));
    benchmark::DoNotOptimize(std::max_element(work.begin(), work.end()));
  }
}

void BM_SampleNextToken(benchmark::State& state) {
  const auto vocab = static_cast<size_t>(state.range(0));
  const auto logits = make_logits(vocab);
  const auto history = make_history(512, vocab);
  SamplingSettings s;
  s.sampling_type = 2;
  s.top_k = 40;
  s.top_p = 0.9;
  s.temperature = 0.8;
  s.repeat_penalty = 1.1;
  s.repeat_last_n = 32;
  s.ngram_penalty = 2.0;
  s.seed = 42;
  const TokenSampler sampler(s);
  std::vector<int32_t> work(vocab);
  for (auto _ : state) {
    // Restores the logits each time, so whatever the sampler does to work cannot affect the next
    // iteration. The raw pass makes the same copy, so it is in both times.
    std::memcpy(work.data(), logits.data(), vocab * sizeof(int32_t));
    benchmark::DoNotOptimize(sampler.sample_next_token(work, history, 2));
  }
}

BENCHMARK(BM_RawPass)->Arg(32768)->Arg(131072)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleNextToken)->Arg(32768)->Arg(131072)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Failed runs are left out so that their times cannot enter a ratio.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        us_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    std::printf("\nsample_next_token against copy + max search of the same logits (same run)\n");
    // These strings repeat the registered arguments; a size missing here or there is skipped
    // without a message.
    for (const char* n : {"32768", "131072"}) {
      const auto raw = us_.find(std::string("BM_RawPass/") + n);
      const auto full = us_.find(std::string("BM_SampleNextToken/") + n);
      if (raw == us_.end() || full == us_.end() || raw->second <= 0) continue;
      std::printf("  %6s logits: %8.2f us, raw %7.2f us, ratio %.2f\n", n, full->second, raw->second,
                  full->second / raw->second);
    }
  }

 private:
  std::map<std::string, double> us_;
};

}  // namespace

int main(int argc, char** argv) { return run_benchmarks_then_ratios<RatioReporter>(argc, argv); }
