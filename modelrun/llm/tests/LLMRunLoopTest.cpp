// The LLM run loop's control flow over scripted steps: prompts from files
// and standard input, the end of a batch, the token budget, acceptance,
// temperatures and the drafts file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <map>

#include "CerrCapture.hpp"
#include "TempDir.hpp"
#include "llm/LLMRunLoop.hpp"
#include "logger/Logger.hpp"
#include "mode/BaseApp.hpp"
#include "mode/TokenSampling.hpp"

namespace {

namespace fs = std::filesystem;
using tvx::wox::logger::LoggerFactory;
using tvx::wox::modelrun::mode::BaseApp;
using tvx::wox::modelrun::mode::BatchState;
using tvx::wox::modelrun::mode::expected_token_state;
using tvx::wox::modelrun::mode::LlmRunLoop;
using tvx::wox::modelrun::mode::LlmRunSteps;
using tvx::wox::modelrun::mode::RunSettings;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The end token closes a batch wherever it turns up, in the prompt's result or in a step's. It is
// lower than any byte of the prompts used here, so a prompt never contains it by accident.
constexpr int32_t kEos = 2;

// The search resumes one character after each hit, so overlapping occurrences count too.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Tokens are the prompt's bytes; the prompt step and the token steps answer
// from their scripts (the last answer repeated).
class ScriptedSteps : public LlmRunSteps {
 public:
  std::deque<std::string> lines;
  // By default the prompt step answers 65, the letter A, and the first token step answers the end
  // token, so an unscripted batch generates the text "A.". Each script needs at least one entry,
  // because the index is clamped to the last one.
  std::vector<std::vector<int32_t>> prompt_answers{{65}};
  std::vector<std::vector<int32_t>> step_answers{{kEos}};
  std::vector<float> temperatures{40.0f};

  std::vector<std::string> prompts_encoded;
  std::vector<std::vector<int32_t>> prompt_inputs;
  std::vector<std::vector<int32_t>> step_inputs;
  std::vector<BatchState> step_states;
  std::vector<int32_t> draft_rows;
  // Holds the shared draft state as it stood during each prompt step, which shows that drafts are
  // in place before the request is made.
  std::vector<std::vector<int32_t>> drafts_seen;
  // This index goes back to 0 in reset_token_time, so the step script can start over, while the
  // temperature index runs on for the life of the object.
  size_t step_index = 0;
  size_t temperature_index = 0;
  int batches_finished = 0;

  bool read_prompt_line(std::string& line) override {
    // At the end of input the line is left untouched, which lets the caller go on with the prompt
    // it already has.
    if (lines.empty()) return false;
    line = lines.front();
    lines.pop_front();
    return true;
  }
  std::vector<int32_t> encode(const std::string& prompt) override {
    prompts_encoded.push_back(prompt);
    // One token per byte: "Hi" becomes 72, 105, so token counts in the tests follow from the
    // prompt's length.
    return {prompt.begin(), prompt.end()};
  }
  std::string decode(const std::vector<int32_t>& tokens) override {
    std::string text;
    for (int32_t t : tokens) text += t == kEos ? '.' : static_cast<char>(t);
    return text;
  }
  void process_audio(const std::string&) override {}
  float read_temperature() override {
    return temperatures[std::min(temperature_index++, temperatures.size() - 1)];
  }
  void reset_token_time() override { step_index = 0; }
  std::vector<int32_t> prompt_step(const std::vector<int32_t>& tokens) override {
    prompt_inputs.push_back(tokens);
    drafts_seen.push_back(expected_token_state().expected_tokens);
    // The call was recorded above, so the size less one is this call's index; answering before
    // recording would wrap below zero on the first call.
    return prompt_answers[std::min(prompt_inputs.size() - 1, prompt_answers.size() - 1)];
  }
  double first_prompt_ms() override { return 4.0; }
  std::vector<int32_t> token_step(const std::vector<int32_t>& tokens, const BatchState& state) override {
    step_inputs.push_back(tokens);
    step_states.push_back(state);
    // The row count is copied at the time of the call, because the loop changes it between steps.
    draft_rows.push_back(expected_token_state().draft_row_count);
    return step_answers[std::min(step_index++, step_answers.size() - 1)];
  }
  double token_time_ms() override { return 100.0; }
  double model_load_ms() override { return 9.0; }
  bool dram_matches() override { return true; }
  void batch_finished() override { ++batches_finished; }
};

class LlmRunLoopTest : public ::testing::Test {
 protected:
  LlmRunLoopTest() {
    LoggerFactory::get_instance()->set_max_error_count(-1);
    settings_.iterations = 1;
    settings_.batch_size = 1;
    settings_.model_name = "llama";
    settings_.max_token_number = 64;
    settings_.eos_token_id = kEos;
    settings_.bos_token_id = 1;
    settings_.outputs.output_path = (dir_ / "out").string();
    // Only the output directory is made here. The summary directory beside it is not, so its
    // existence shows that a summary was written.
    fs::create_directory(dir_ / "out");
    // The draft state is shared by the whole process, so without this reset drafts from one test
    // would reach the next.
    expected_token_state() = {};
  }

  std::string prompt_file(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  // Every call builds a new loop over the same settings and steps. Records and script positions
  // therefore carry over between two runs unless the test replaces steps_.
  std::string run(bool expect_ok = true) {
    zel::testing::CerrCapture err;
    LlmRunLoop loop(settings_, steps_);
    EXPECT_EQ(loop.run(), expect_ok);
    return err.text();
  }

  zel::testing::TempDir dir_;
  RunSettings settings_;
  ScriptedSteps steps_;
};

TEST_F(LlmRunLoopTest, AnEndTokenOnTheFirstStepIsOneStepWithoutTheContextLine) {
  settings_.input_files = {prompt_file("q1.txt", "Hi")};
  settings_.dynamic_input = false;
  const std::string err = run();
  ASSERT_EQ(steps_.step_inputs.size(), 1u);
  EXPECT_THAT(steps_.prompt_inputs[0], ElementsAre('H', 'i'));
  EXPECT_THAT(steps_.step_inputs[0], ElementsAre(65));  // the prompt's result
  EXPECT_THAT(err, HasSubstr("Found eos/bos token in token_gen, moving to next prompt."));
  EXPECT_THAT(err, Not(HasSubstr("Reached context limit")));
  // Two tokens accepted in one step: (2 - 1) / 1.
  EXPECT_THAT(err, HasSubstr("|| Average acceptance:  1\n"));
  EXPECT_THAT(err, HasSubstr("|| Total number of tokens generated:  2"));
  // The name is built from the iteration, the batch and the prompt file's name.
  std::ifstream out(dir_ / "out" / "iter_0_batch_0_q1.txt");
  std::string text;
  std::getline(out, text);
  EXPECT_EQ(text, "A.");
}

TEST_F(LlmRunLoopTest, APromptAtTheTokenBudgetRunsNoStep) {
  // "Hi" is two tokens, so the budget is used up by the prompt itself. The prompt step still runs
  // and the report is still printed.
  settings_.max_token_number = 2;
  settings_.dump_summary = true;
  steps_.lines = {"Hi"};
  const std::string err = run();
  EXPECT_TRUE(steps_.step_inputs.empty());
  EXPECT_THAT(err, HasSubstr("Reached context limit in token_gen, moving to next prompt."));
  // With no step there is nothing to divide by, and the report gives 1.
  EXPECT_THAT(err, HasSubstr("|| Average acceptance:  1\n"));
  EXPECT_THAT(err, HasSubstr("|| Average Temprature:  40"));
  // A prompt from standard input has no file name, so "dynamic" takes its place.
  EXPECT_TRUE(fs::exists(dir_ / "out_summary" / "iter_0_batch_0_dynamic_summary.json"));
}

TEST_F(LlmRunLoopTest, AcceptanceAndTemperaturesOverThreeSteps) {
  steps_.lines = {"Hi"};
  // The steps accept 4, 3 and 1 tokens. With the one from the prompt that makes 9, and the average
  // acceptance is (9 - 1) / 3 = 2.66667.
  steps_.step_answers = {{10, 11, 12, 13}, {14, 15, 16}, {kEos}};
  // Four readings are averaged for three steps: (40 + 50 + 44 + 46) / 4 = 45.
  steps_.temperatures = {40.0f, 50.0f, 44.0f, 46.0f};
  const std::string err = run();
  ASSERT_EQ(steps_.step_inputs.size(), 3u);
  // Each step gets the previous result and the running state.
  EXPECT_THAT(steps_.step_inputs[1], ElementsAre(10, 11, 12, 13));
  EXPECT_EQ(steps_.step_states[1].pre_accepted_token_cnt, 4);
  // The first step starts with 4 draft rows although the prompt gave one token. After that the
  // count is the length of the previous result, 4 and then 3.
  EXPECT_THAT(steps_.draft_rows, ElementsAre(4, 4, 3));
  // The total holds the two prompt tokens and everything generated so far, 10 in all, while the
  // history leaves the prompt out and has 8.
  EXPECT_EQ(steps_.step_states[2].total_token_ids.size(), 2u + 1 + 4 + 3);
  EXPECT_EQ(steps_.step_states[2].token_history.size(), 1u + 4 + 3);
  EXPECT_THAT(err, HasSubstr("|| Total number of tokens generated:  9"));
  EXPECT_THAT(err, HasSubstr("|| Average acceptance:  2.66667"));
  EXPECT_THAT(err, HasSubstr("|| Average Temprature:  45"));
  EXPECT_THAT(err, HasSubstr("|| Max Temprature:  50"));
  // Nine tokens over the scripted 100 ms are 90 per second.
  EXPECT_THAT(err, HasSubstr("|| Number of tokens per second:  90"));
}

TEST_F(LlmRunLoopTest, AnEndTokenInThePromptResultEndsTheBatchWithoutReportOrFiles) {
  steps_.lines = {"Hi"};
  steps_.prompt_answers = {{kEos}};
  settings_.dump_summary = true;
  settings_.batch_size = 2;
  const std::string err = run();
  // The message appears once per batch: an end token in the prompt's result ends that batch, not
  // the run.
  EXPECT_EQ(count_of(err, "Found eos/bos token in prompt_gen, moving to next prompt."), 2u);
  EXPECT_THAT(err, Not(HasSubstr("REPORT")));
  EXPECT_TRUE(fs::is_empty(dir_ / "out"));
  EXPECT_FALSE(fs::exists(dir_ / "out_summary"));
  // Such a batch also skips the batch_finished call, so nothing may rely on that call coming once
  // per prompt request.
  EXPECT_EQ(steps_.batches_finished, 0);
}

TEST_F(LlmRunLoopTest, ThreeInputFilesOverFiveIterations) {
  settings_.input_files = {prompt_file("a.txt", "a"), prompt_file("b.txt", "b"), prompt_file("c.txt", "c")};
  settings_.dynamic_input = false;
  settings_.iterations = 5;
  run();
  // The file is chosen by the iteration modulo 3, so iterations 3 and 4 return to a and b.
  EXPECT_THAT(steps_.prompts_encoded, ElementsAre("a", "b", "c", "a", "b"));
  EXPECT_TRUE(fs::exists(dir_ / "out" / "iter_4_batch_0_b.txt"));
}

TEST_F(LlmRunLoopTest, AnInputFileThatCannotBeOpenedRunsNoBatch) {
  settings_.input_files = {(dir_ / "missing.txt").string()};
  settings_.dynamic_input = false;
  settings_.iterations = 2;
  const std::string err = run();
  // The message comes in both iterations and the run still reports success: an unreadable file
  // skips its iteration without stopping the loop.
  EXPECT_EQ(count_of(err, "Could not open input file:  " + (dir_ / "missing.txt").string()), 2u);
  EXPECT_TRUE(steps_.prompt_inputs.empty());
}

TEST_F(LlmRunLoopTest, StandardInputPromptsAndTheDefaultPrompt) {
  settings_.iterations = 4;
  steps_.lines = {"", "Why", };
  run();
  // An empty line gives the default; at the end of input the last prompt stays.
  EXPECT_THAT(steps_.prompts_encoded, ElementsAre("Tell me a story", "Why", "Why", "Why"));
}

TEST_F(LlmRunLoopTest, NothingRunsWithoutIterationsOrBatches) {
  settings_.iterations = 0;
  steps_.lines = {"Hi"};
  run();
  EXPECT_TRUE(steps_.prompts_encoded.empty());
  settings_.iterations = 1;
  settings_.batch_size = 0;
  run();
  // With one iteration and no batch the prompt is still encoded once, so encoding belongs to the
  // iteration and the request to the batch.
  EXPECT_EQ(steps_.prompts_encoded.size(), 1u);
  EXPECT_TRUE(steps_.prompt_inputs.empty());
}

TEST_F(LlmRunLoopTest, AFailedPromptOrAnEmptyStepStopsTheRun) {
  settings_.iterations = 3;
  // An empty result is a failure, unlike an end token: run returns false and the two remaining
  // iterations make no request.
  steps_.prompt_answers = {{}};
  std::string err = run(false);
  EXPECT_EQ(steps_.prompt_inputs.size(), 1u);
  EXPECT_THAT(err, HasSubstr("the prompt request gave no token"));

  // Fresh steps clear the recorded calls, so the count of 1 below belongs to the second run alone.
  steps_ = ScriptedSteps{};
  steps_.step_answers = {{}};
  err = run(false);
  EXPECT_EQ(steps_.prompt_inputs.size(), 1u);
  EXPECT_THAT(err, HasSubstr("the token-generation step gave no token"));
  EXPECT_THAT(err, Not(HasSubstr("REPORT")));
}

TEST_F(LlmRunLoopTest, VisionLanguagePromptsGrowByTheImageRows) {
  // The tokenizer's image token sits in the prompt once.
  class WithImage : public ScriptedSteps {
   public:
    std::vector<int32_t> encode(const std::string&) override { return {7, 128256, 8}; }
  } with_image;
  settings_.model_name = "llava";
  // The expanded prompt has 578 tokens, which the fixture's budget of 64 could not hold.
  settings_.max_token_number = 1024;
  with_image.lines = {"x"};
  with_image.prompt_answers = {{kEos}};
  zel::testing::CerrCapture err;
  // The loop is built directly because run is tied to the fixture's own steps.
  LlmRunLoop(settings_, with_image).run();
  ASSERT_EQ(with_image.prompt_inputs.size(), 1u);
  // The single image token becomes 576 copies: 3 + 575 = 578. They fill positions 1 to 576, and
  // the 8 that followed the token moves to 577.
  EXPECT_EQ(with_image.prompt_inputs[0].size(), 3u + 575);
  EXPECT_EQ(with_image.prompt_inputs[0][0], 7);
  EXPECT_EQ(with_image.prompt_inputs[0][576], 128256);
  EXPECT_EQ(with_image.prompt_inputs[0][577], 8);
  EXPECT_THAT(err.text(), HasSubstr("total token ids:  578  after encoding input prompt"));
}

TEST_F(LlmRunLoopTest, DraftsAreStoredOncePerPromptAndOfferedByTheNextRun) {
  const std::string drafts = (dir_ / "drafts.json").string();
  settings_.draft_decoding = true;
  settings_.drafts_ref_path = drafts;
  settings_.batch_size = 2;
  steps_.lines = {"Hi"};
  steps_.step_answers = {{10, 11}, {kEos}};
  std::string err = run();
  EXPECT_THAT(err, HasSubstr("Couldnt find tokens for this prompt"));
  // Both batches ran; the file holds the first batch's tokens once.
  EXPECT_EQ(steps_.prompt_inputs.size(), 2u);
  // Only generated tokens are stored, from the prompt's result on, with the prompt text as their
  // key.
  EXPECT_THAT(BaseApp::load_draft_tokens(drafts, "Hi"), ElementsAre(65, 10, 11, kEos));

  steps_ = ScriptedSteps{};
  steps_.lines = {"Hi"};
  // The first two tokens agree with the stored 65, 10, 11, but 99 differs from 11, so only 65 and
  // 10 go on to the token step.
  steps_.prompt_answers = {{65, 10, 99}};
  err = run();
  EXPECT_THAT(err, HasSubstr("Found expected token for given prompt"));
  ASSERT_EQ(steps_.drafts_seen.size(), 2u);
  EXPECT_THAT(steps_.drafts_seen[0], ElementsAre(65, 10, 11, kEos));
  // The prompt result keeps its run that matches the stored tokens.
  EXPECT_THAT(steps_.step_inputs[0], ElementsAre(65, 10));
  // The second run generated a different sequence, 65, 10 and the end token, yet the entry is
  // unchanged: a prompt that already has drafts is not stored again.
  EXPECT_THAT(BaseApp::load_draft_tokens(drafts, "Hi"), ElementsAre(65, 10, 11, kEos));
}

}  // namespace
