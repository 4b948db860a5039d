// The "llm" mode's four steps against the scripted proxy on a real Unix
// socket and the tokenizer stand-in on a real HTTP port, with a synthetic
// LLM model file: prompt and token answers are scripted per request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ApiModelSupport.hpp"
#include "CerrCapture.hpp"
#include "LlmAppRig.hpp"
#include "TokenizerStandIn.hpp"
#include "llm/LLMApp.hpp"
#include "logger/Logger.hpp"
#include "mode/TokenSampling.hpp"

namespace {

namespace fs = std::filesystem;
using llm_test::LlmAppRig;
using tvx::wox::logger::LoggerFactory;
using tvx::wox::modelrun::config::ModelParameters;
using tvx::wox::modelrun::mode::expected_token_state;
using tvx::wox::modelrun::mode::LLMApp;
using zel::testing::FakeConnection;
using zel::testing::FakeFrame;
using zel::testing::FakeProxy;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Special ids of the synthetic model, written to its header in the order pad, end, begin. Scripted
// answers use kEos to end a batch.
constexpr int32_t kPad = 1, kEos = 2, kBos = 3;
constexpr uint32_t kVocab = 256, kDim = 8;
constexpr uint32_t kWindowIds = 4;  // token_output_size / 4 and token_input_size / 4

// One scripted device answer. The count is sent as the number of accepted tokens independently of
// how many values there are, so a test can let the two disagree. With a status other than
// ZT_SUCCESS the answer carries no payload.
struct Answer {
  std::vector<int32_t> values;
  uint32_t count = 0;
  uint32_t status = ZT_SUCCESS;
};

// Binary mode keeps bytes such as 0x0a and 0x0d as they were written. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" is found
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Error lines of the application itself (the client library has its own,
// for a refused request among them).
size_t app_errors(const std::string& err) {
  size_t n = 0;
  for (size_t at = 0; at < err.size();) {
    // A last line without a newline makes find return npos, which the minimum turns into the end
    // of the text. The next start then lies past the end and stops the loop.
    const size_t end = std::min(err.find('\n', at), err.size());
    const std::string line = err.substr(at, end - at);
    // rfind with position 0 can match only at the start, so this tests for the prefix "E:".
    if (line.rfind("E:", 0) == 0 && line.find("[LLMApp]") != std::string::npos) ++n;
    at = end + 1;
  }
  return n;
}

// The first `count` ids of a request's payload. A payload too short for them gives zeros and no
// out-of-bounds read, so the comparison in the test fails visibly.
std::vector<int32_t> ids_of(const FakeFrame& frame, size_t count) {
  std::vector<int32_t> ids(count);
  if (frame.payload.size() >= count * 4) std::memcpy(ids.data(), frame.payload.data(), count * 4);
  return ids;
}

// The constructor scripts a proxy that accepts the set-up and describes a working model with one
// prompt file. A test then changes header_, model() or the answers, and calls run() to take an
// LLMApp through its whole life. The proxy's frames and counts add up over several runs in one
// test.
class LlmAppTest : public ::testing::Test {
 protected:
  LlmAppTest() {
    LoggerFactory::get_instance()->set_max_error_count(-1);
    // This state lives outside the LLMApp object, so it is cleared to keep the draft tokens of one
    // test out of the next.
    expected_token_state() = {};
    auto& proxy = rig_.proxy;
    proxy.answer_versions({{PROXY, {2, 1, 0, 0}}}, {{PROXY, {2, 0, 0, 0}}});
    proxy.answer_model_loads({ZT_SUCCESS});
    proxy.answer_with(PROXY_REQ_LLM_CFG_PARAM, ZT_SUCCESS);
    proxy.answer_with(PROXY_REQ_CLIENT_CLOSE, ZT_SUCCESS);
    proxy.answer_with(PROXY_REQ_KILL_PROXY, ZT_SUCCESS);
    proxy.answer_with(PROXY_REQ_EP_STATS, ZT_SUCCESS,
                      zel::testing::record_bytes(std::vector<proxy_resp_ep_stats_payload>{
                          zel::testing::endpoint_stats_record(0b1, ENDPOINT_STATE_ACTIVE, 400)}),
                      1);
    // The device holds no more than the model file: the comparison warns.
    proxy.answer_with(PROXY_REQ_EP_DRAM_STATS, ZT_SUCCESS,
                      zel::testing::record_bytes(std::vector<proxy_ep_dram_stats>{
                          zel::testing::dram_stats_record(0b1, 0)}),
                      1);
    header_.special_token_ids = {kPad, kEos, kBos};
    // Drafts are off by default; the test that stores and offers them switches them on before
    // run() writes the header.
    header_.draft_decoding = 0;
    header_.token_input_size = kWindowIds * 4;
    header_.token_output_size = kWindowIds * 4;
    header_.embedding_bits = 8;
    prompts_ = rig_.dir / "prompts";
    fs::create_directory(prompts_);
    fs::create_directory(rig_.dir / "out");
    std::ofstream(prompts_ / "q1.txt", std::ios::binary) << "Hi";

    ModelParameters& m = rig_.add_model(0);
    m.iterations = 1;
    m.batch_size = 1;
    m.llm_model_path = (rig_.dir / "llm.bin").string();
    m.tokenizer_ip = tokenizer_.address();
    m.llm_input_path = prompts_.string();
    m.llm_output_path = (rig_.dir / "out").string();
    // This is both the token budget of a batch and the number of ids in the prompt request, which
    // is padded up to it.
    m.max_token_number = 64;
    m.prompt_post_on_mcp = true;  // the device chooses the prompt's tokens
    m.token_pre_on_mcp = true;
    m.token_post_on_mcp = true;
  }

  // Looked up on every call, because tests replace the parameters and even move the entry to
  // another index.
  ModelParameters& model() { return rig_.params.mode.infer.llm.models.begin()->second; }

  // Answers every request of the codes with the next answer (the last one
  // repeated): the values at the start of the output, then the statistics.
  void answer(std::vector<uint16_t> codes, std::vector<Answer> answers) {
    // The counter and the list are shared by the handlers of all given codes, so a prompt and a
    // follow-up draw from one sequence. Shared pointers keep both alive after this function
    // returns.
    auto next = std::make_shared<size_t>(0);
    auto shared = std::make_shared<std::vector<Answer>>(std::move(answers));
    for (uint16_t code : codes) {
      rig_.proxy.answer(code, [next, shared](FakeConnection& connection, const FakeFrame& frame) {
        // Three answers serve requests as 0, 1, 2, 2, 2 and so on. A new call to answer() starts
        // again at 0.
        const Answer& a = (*shared)[std::min(*next, shared->size() - 1)];
        ++*next;
        std::vector<uint8_t> payload;
        if (a.status == ZT_SUCCESS) {
          // The output is always the full 16 bytes. Values {72, 99} fill 8 of them and the rest
          // stays zero, while a longer list is cut by the minimum below.
          payload.assign(kWindowIds * 4, 0);
          std::memcpy(payload.data(), a.values.data(), std::min<size_t>(a.values.size() * 4, payload.size()));
          const auto tail = zel::api_test::stats_tail(0, 1000);
          payload.insert(payload.end(), tail.begin(), tail.end());
        }
        // Built after the payload, since the response header needs its final size.
        proxy_resp response = FakeProxy::response_for(frame.header, a.status, payload.size());
        response.status_word = a.status;
        response.args.infer.accepted_tokens = a.count;
        connection.send_response(response, payload.data(), payload.size());
      });
    }
  }
  // Both prompt codes are scripted together, so a test need not know which of the two a batch will
  // use.
  void answer_prompts(std::vector<Answer> answers) {
    answer({PROXY_REQ_LLM_V2_PROMPT_PROCESSING, PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING}, std::move(answers));
  }
  void answer_steps(std::vector<Answer> answers) { answer({PROXY_REQ_LLM_V2_TOKEN_GEN}, std::move(answers)); }

  struct Outcome {
    std::string err;
    uint32_t errors = 0;
  };
  // Takes an application from init to exit and returns what it logged. The calls follow one
  // another even when an earlier one fails, which is how the tests see that exit still releases
  // the model.
  Outcome run() {
    // Written at each run and not in the constructor, so that a test's changes to header_ reach
    // the file.
    llm_test::write_bytes(rig_.dir / "llm.bin", llm_test::llm_file(header_, kVocab, kDim));
    auto* loggers = LoggerFactory::get_instance();
    // The count belongs to the process-wide logger factory and goes on growing from test to test,
    // so only the difference is this run's.
    const uint32_t before = loggers->get_logged_error_count();
    Outcome outcome;
    {
      // The captured text is taken after exit() and before the capture ends, so it includes the
      // lines logged while releasing.
      zel::testing::CerrCapture err;
      LLMApp app("LLMApp", &rig_.params);
      app.init();
      app.run();
      app.wait();
      app.exit();
      outcome.err = err.text();
    }
    outcome.errors = loggers->get_logged_error_count() - before;
    return outcome;
  }

  // Counts from the start of the test, not of the latest run.
  size_t prompt_requests() {
    return rig_.proxy.count(PROXY_REQ_LLM_V2_PROMPT_PROCESSING) +
           rig_.proxy.count(PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING);
  }

  LlmAppRig rig_;
  zel::testing::TokenizerStandIn tokenizer_;
  llm_test::mf::LlmHeader header_ = llm_test::mf::llm_v2_header();
  fs::path prompts_;
};

TEST_F(LlmAppTest, APromptFileRunsToItsOutputsAndTheReport) {
  model().eos_token_id = -1;  // the model's end token (2) serves
  model().dump_summary = true;
  answer_prompts({{{72, 99}, 1}});  // one accepted: the 99 after it is no token
  // The steps yield 4 + 3 + 1 = 8 tokens in three requests, an average of 2.66667. With the one
  // accepted from the prompt the total is 9.
  answer_steps({{{10, 11, 12, 13}, 4}, {{14, 15, 16}, 3}, {{kEos}, 1}});
  const Outcome o = run();
  EXPECT_EQ(o.errors, 0u) << o.err;

  // The prompt request: the two ids, then the model's end token as padding.
  const auto prompts = rig_.proxy.frames(PROXY_REQ_LLM_V2_PROMPT_PROCESSING);
  ASSERT_EQ(prompts.size(), 1u);
  std::vector<int32_t> expected(64, kEos);
  expected[0] = 'H';
  expected[1] = 'i';
  EXPECT_THAT(ids_of(prompts[0], 64), ElementsAreArray(expected));
  EXPECT_EQ(prompts[0].header.args.model.valid_tokens, 2u);
  // Each step starts from the previous result.
  const auto steps = rig_.proxy.frames(PROXY_REQ_LLM_V2_TOKEN_GEN);
  ASSERT_EQ(steps.size(), 3u);
  // Only 72 was accepted from the prompt, so the window of four is filled up with the end token.
  EXPECT_THAT(ids_of(steps[0], 4), ElementsAre(72, kEos, kEos, kEos));
  EXPECT_THAT(ids_of(steps[1], 4), ElementsAre(10, 11, 12, 13));

  EXPECT_THAT(o.err, HasSubstr("|| Total number of tokens generated:  9"));
  EXPECT_THAT(o.err, HasSubstr("|| Average acceptance:  2.66667"));
  EXPECT_THAT(o.err, HasSubstr("Found eos/bos token in token_gen, moving to next prompt."));
  const std::string text = read_file(rig_.dir / "out" / "iter_0_batch_0_q1.txt");
  // Ids turn back into bytes one for one: 72 is 'H', 10 to 16 are 0x0a to 0x10, and the closing
  // end token 2 is part of the text.
  EXPECT_EQ(text, std::string("H\x0a\x0b\x0c\x0d\x0e\x0f\x10\x02"));
  const std::string summary = read_file(rig_.dir / "out_summary" / "iter_0_batch_0_q1_summary.json");
  EXPECT_THAT(summary, HasSubstr("\"Input File\": \"q1\","));
  EXPECT_THAT(summary, HasSubstr("\"Total number of tokens generated\": 9\n"));

  // The configuration went out as its 48 bytes: greedy top-k 1, the four
  // switches (token post, token pre, prompt post, prompt pre), then 1s.
  const auto cfg = rig_.proxy.frames(PROXY_REQ_LLM_CFG_PARAM);
  ASSERT_EQ(cfg.size(), 1u);
  ASSERT_EQ(cfg[0].payload.size(), 48u);
  uint32_t words[12];
  std::memcpy(words, cfg[0].payload.data(), 48);
  // The first word is the top-k; words 1 to 3 are not checked.
  EXPECT_EQ(words[0], 1u);
  EXPECT_THAT(std::vector<uint32_t>(words + 4, words + 12), ElementsAre(1, 1, 1, 0, 1, 1, 1, 1));
  // Exit unloaded the model, without a kill.
  EXPECT_EQ(rig_.proxy.count(PROXY_REQ_MODEL_REMOVE), 1u);
  EXPECT_EQ(rig_.proxy.count(PROXY_REQ_KILL_PROXY), 0u);
}

// Three ways for a batch to finish. An end token stops it after one step without the context line.
// A budget of 2 is used up by the two prompt tokens, so no step is sent and the acceptance is
// still reported as 1. With a budget of 4, the prompt's two and the step's two tokens reach it
// after one request.
TEST_F(LlmAppTest, EndOfABatchByToken) {
  struct Case {
    const char* what;
    int32_t max_token_number;
    std::vector<Answer> steps;
    size_t step_requests;
    const char* acceptance;
    bool context_line;
  };
  const Case cases[] = {
      {"end token on the first step", 64, {{{kEos}, 1}}, 1, "|| Average acceptance:  1\n", false},
      {"prompt at the token budget", 2, {{{10}, 1}}, 0, "|| Average acceptance:  1\n", true},
      {"budget reached by a step", 4, {{{10, 11}, 2}}, 1, "|| Average acceptance:  2\n", true},
  };
  for (const Case& c : cases) {
    // The proxy's count runs on over the cases, so each one is measured from here.
    const size_t before = rig_.proxy.count(PROXY_REQ_LLM_V2_TOKEN_GEN);
    model().max_token_number = c.max_token_number;
    answer_prompts({{{72}, 1}});
    answer_steps(c.steps);
    const Outcome o = run();
    EXPECT_EQ(rig_.proxy.count(PROXY_REQ_LLM_V2_TOKEN_GEN) - before, c.step_requests) << c.what;
    EXPECT_THAT(o.err, HasSubstr(c.acceptance)) << c.what;
    // Comparing with the flag also checks that the line is absent where it does not belong.
    EXPECT_EQ(o.err.find("Reached context limit in token_gen") != std::string::npos, c.context_line) << c.what;
  }
}

// With 3 accepted out of four values the 75 is dropped and an end token takes its place. With 9
// accepted, just the four ids that the output holds are taken.
TEST_F(LlmAppTest, TheDevicesPromptChoiceIsReadAsFarAsItAcceptedUpToItsWindow) {
  struct Case {
    Answer prompt;
    std::vector<int32_t> first_step;  // the prompt's result, padded with end tokens
  };
  const Case cases[] = {
      {{{72, 73, 74, 75}, 3}, {72, 73, 74, kEos}},
      {{{72, 73, 74, 75}, 9}, {72, 73, 74, 75}},  // more than the output holds
  };
  for (const Case& c : cases) {
    const size_t before = rig_.proxy.count(PROXY_REQ_LLM_V2_TOKEN_GEN);
    answer_prompts({c.prompt});
    answer_steps({{{kEos}, 1}});
    run();
    const auto steps = rig_.proxy.frames(PROXY_REQ_LLM_V2_TOKEN_GEN);
    // The end token allows a single step per run. The assertion also guards the index `before`
    // used next.
    ASSERT_EQ(steps.size(), before + 1);
    EXPECT_THAT(ids_of(steps[before], 4), ElementsAreArray(c.first_step));
  }
}

TEST_F(LlmAppTest, ContextLimitOnThePromptEndsTheBatchWithoutReportOrFiles) {
  model().dump_summary = true;
  // The application takes status 569 for the context limit. That is a normal end of the batch, so
  // no error line of its own is expected.
  answer_prompts({{{}, 0, 569}});
  answer_steps({{{kEos}, 1}});
  const Outcome o = run();
  EXPECT_EQ(app_errors(o.err), 0u) << o.err;
  EXPECT_THAT(o.err, HasSubstr("LLM Context limit reached. proceeding to next prompt."));
  EXPECT_THAT(o.err, HasSubstr("Found eos/bos token in prompt_gen, moving to next prompt."));
  EXPECT_THAT(o.err, Not(HasSubstr("REPORT")));
  EXPECT_EQ(rig_.proxy.count(PROXY_REQ_LLM_V2_TOKEN_GEN), 0u);
  // The fixture made this directory, so it exists and has to stay empty. The summary folder is not
  // even created, although dump_summary is on.
  EXPECT_TRUE(fs::is_empty(rig_.dir / "out"));
  EXPECT_FALSE(fs::exists(rig_.dir / "out_summary"));
}

TEST_F(LlmAppTest, APromptLongerThanTheWindowIsNotSent) {
  model().max_token_number = 4;
  // Opening the stream truncates the fixture's file, leaving the six tokens of "longer" against a
  // limit of 4.
  std::ofstream(prompts_ / "q1.txt", std::ios::binary) << "longer";
  answer_prompts({{{72}, 1}});
  const Outcome o = run();
  EXPECT_EQ(prompt_requests(), 0u);
  EXPECT_THAT(o.err, HasSubstr("the prompt has 6 tokens but a request carries at most max_token_number = 4"));
  EXPECT_THAT(o.err, Not(HasSubstr("REPORT")));
  EXPECT_GE(o.errors, 1u);
}

TEST_F(LlmAppTest, AFailedPromptStopsTheRunAndExitStillReleases) {
  // With three iterations asked for, the single prompt request below shows that the failure ended
  // the run and not just one batch.
  model().iterations = 3;
  answer_prompts({{{}, 0, ZT_INFER_FAILURE}});
  const Outcome o = run();
  EXPECT_EQ(prompt_requests(), 1u);
  EXPECT_THAT(o.err, HasSubstr("infer for prompt failed: "));
  EXPECT_GE(o.errors, 1u);
  EXPECT_EQ(rig_.proxy.count(PROXY_REQ_MODEL_REMOVE), 1u);
}

TEST_F(LlmAppTest, VisionLanguageBatchesAfterTheFirstAreFollowUps) {
  // No image named: the lookup files stand for the image embeddings.
  model().name = "llava";
  model().embedding_lookup = (rig_.dir / "img.bin").string();
  model().embedding_lookup_scale = (rig_.dir / "img_scale.bin").string();
  // Embeddings for 576 positions of 8 bytes make 4608 bytes. The scales have one byte per 64 of
  // those, so 72.
  llm_test::write_bytes(model().embedding_lookup, std::vector<uint8_t>(576 * kDim, 7));
  llm_test::write_bytes(model().embedding_lookup_scale, std::vector<uint8_t>(576 * kDim / 64, 7));
  // The fixture's limit of 64 would refuse the prompt of 600 tokens written below.
  model().max_token_number = 1024;
  model().batch_size = 2;
  model().iterations = 2;
  model().prompt_pre_on_mcp = true;
  // A follow-up must hold at least the 512 tokens it continues from.
  std::ofstream(prompts_ / "q1.txt", std::ios::binary) << std::string(600, 'a');
  answer_prompts({{{72}, 1}});
  answer_steps({{{kEos}, 1}});
  const Outcome o = run();
  EXPECT_EQ(app_errors(o.err), 0u) << o.err;
  EXPECT_EQ(rig_.proxy.count(PROXY_REQ_LLM_V2_PROMPT_PROCESSING), 1u);
  const auto followups = rig_.proxy.frames(PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING);
  // Two iterations of two batches make four prompts. The first opens the conversation and the
  // other three continue it, also across the iteration boundary.
  ASSERT_EQ(followups.size(), 3u);
  for (const auto& f : followups) EXPECT_EQ(f.header.args.model.followup_tokens, 512u);
}

TEST_F(LlmAppTest, DraftsStoredByOneRunAreOfferedByTheNext) {
  header_.draft_decoding = 1;
  model().drafts_ref_path = (rig_.dir / "drafts.json").string();
  model().batch_size = 2;
  answer_prompts({{{72}, 1}});
  // The first batch yields 72, 10, 11 and the end token. The second gets the repeated last answer
  // and ends at once, so the stored list below is recognisably the first batch's.
  answer_steps({{{10, 11}, 2}, {{kEos}, 1}});
  Outcome o = run();
  EXPECT_EQ(o.errors, 0u) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Couldnt find tokens for this prompt"));
  // Once for the prompt, not once per batch.
  EXPECT_THAT(tvx::wox::modelrun::mode::BaseApp::load_draft_tokens(model().drafts_ref_path, "Hi"),
              ElementsAre(72, 10, 11, kEos));

  const size_t before = rig_.proxy.count(PROXY_REQ_LLM_V2_TOKEN_GEN);
  // Scripting the steps again restarts the sequence, so the second run also begins with 10 and 11.
  answer_steps({{{10, 11}, 2}, {{kEos}, 1}});
  o = run();
  EXPECT_THAT(o.err, HasSubstr("Found expected token for given prompt"));
  const auto steps = rig_.proxy.frames(PROXY_REQ_LLM_V2_TOKEN_GEN);
  ASSERT_GT(steps.size(), before);
  // The step offers the last token and the stored tokens after it.
  EXPECT_THAT(ids_of(steps[before], 4), ElementsAre(72, 10, 11, kEos));
}

// Each case breaks one part of the set-up and expects its own log line, at least one error, no
// prompt request and no iteration started.
TEST_F(LlmAppTest, AFailedSetUpReportsItsCauseAndRunsNothing) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const char* line;
  };
  const Case cases[] = {
      {"no proxy", [this] { rig_.params.connection.sock_file = (rig_.dir / "none.sock").string(); },
       "no session with the proxy"},
      {"versions refused", [this] { rig_.proxy.answer_with(PROXY_REQ_CURRENT_VERSIONS, 5); },
       "could not exchange version numbers"},
      {"no endpoint group", [this] { model().ep_list.clear(); },
       "either session or ep_handles is empty. session: "},
      {"no group under index 0",
       [this] {
         // The only model moves from index 0 to 1, so the map is not empty but the group looked
         // for under 0 is gone.
         auto& models = rig_.params.mode.infer.llm.models;
         models[1] = models[0];
         models.erase(0);
       },
       "no endpoint group under model index 0"},
      {"failed load", [this] { rig_.proxy.answer_model_loads({5}); }, "failed to load llm model"},
      {"input directory without prompts", [this] { fs::remove(prompts_ / "q1.txt"); },
       "no input files found in directory: "},
      {"tokenizer address without a port", [this] { model().tokenizer_ip = "127.0.0.1:"; },
       "tokenizer_ip is no host:port address: 127.0.0.1:"},
  };
  // The cases overwrite parameters, so each starts from this copy.
  const auto saved = rig_.params;
  for (const Case& c : cases) {
    // Each case from the working set-up.
    rig_.params = saved;
    // The proxy's answers and the prompt file are not part of the saved parameters, so what an
    // earlier case changed there is put back separately. This has to come before arrange(), which
    // would otherwise be undone.
    rig_.proxy.answer_versions({{PROXY, {2, 1, 0, 0}}}, {{PROXY, {2, 0, 0, 0}}});
    rig_.proxy.answer_model_loads({ZT_SUCCESS});
    std::ofstream(prompts_ / "q1.txt", std::ios::binary) << "Hi";
    c.arrange();
    answer_prompts({{{72}, 1}});
    const Outcome o = run();
    EXPECT_THAT(o.err, HasSubstr(c.line)) << c.what;
    EXPECT_GE(o.errors, 1u) << c.what;
    EXPECT_EQ(prompt_requests(), 0u) << c.what;
    EXPECT_THAT(o.err, Not(HasSubstr("Running iteration"))) << c.what;
  }
}

TEST_F(LlmAppTest, AnUnreachableTokenizerIsOneLineNamingItAndStopsTheRun) {
  // Well formed, unlike the address without a port in the set-up cases, so the failure appears
  // only when the service is used. By then the model is loaded and has to be removed.
  model().tokenizer_ip = "127.0.0.1:1";
  model().iterations = 2;
  answer_prompts({{{72}, 1}});
  const Outcome o = run();
  EXPECT_THAT(o.err, HasSubstr("the tokenizer service at 127.0.0.1:1 failed:"));
  // Exactly one line over two iterations shows that the run stopped at the first failure.
  EXPECT_EQ(count_of(o.err, "the tokenizer service at"), 1u);
  EXPECT_EQ(prompt_requests(), 0u);
  EXPECT_EQ(rig_.proxy.count(PROXY_REQ_MODEL_REMOVE), 1u);
}

// Checks which inputs init() collects, without a run. The model's name decides whether audio files
// count, and a path that does not exist is still taken as one input file.
TEST_F(LlmAppTest, InputFiles) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<std::string> files;  // made in the prompts directory
    std::string input_path;          // relative to the directory; "" none
    size_t found;
    bool dynamic;
  };
  const Case cases[] = {
      {"text model: .txt only", "llama", {"a.txt", "b.wav", "c.md"}, "prompts", 1, false},
      {"speech model: also .wav and .flac", "whisper", {"a.txt", "b.wav", "c.flac", "d.md"}, "prompts", 3, false},
      {"a missing file is the input", "llama", {}, "gone.txt", 1, false},
      {"no path: standard input", "llama", {}, "", 0, true},
  };
  for (const Case& c : cases) {
    zel::testing::TempDir dir;
    fs::create_directory(dir / "prompts");
    for (const auto& f : c.files) std::ofstream(dir / "prompts" / f) << "x";
    model().name = c.name;
    // An empty path has to stay empty, because joining it to the directory would name the
    // directory itself.
    model().llm_input_path = c.input_path.empty() ? "" : (dir / c.input_path).string();
    // run() is not used here, so the model file that init() loads is written by the test.
    llm_test::write_bytes(rig_.dir / "llm.bin", llm_test::llm_file(header_, kVocab, kDim));
    zel::testing::CerrCapture err;
    LLMApp app("LLMApp", &rig_.params);
    app.init();
    EXPECT_EQ(app.get_input_files().size(), c.found) << c.what;
    EXPECT_EQ(app.is_dynamic_input(), c.dynamic) << c.what;
    app.exit();
  }
}

}  // namespace
