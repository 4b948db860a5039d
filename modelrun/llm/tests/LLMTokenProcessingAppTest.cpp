// One token step against the scripted proxy: padding, the input with the
// embedding lookup on the host, the output layouts and what each host
// post-processing makes of the values the test chose, the context limit,
// the buffer set made once, and the bounds on everything that drives a copy.
#include "llm/LLMTokenProcessingApp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CerrCapture.hpp"
#include "LlmStepRig.hpp"

namespace {

using llm_test::kHeaderBytes;
using llm_test::LlmStepRig;
using llm_test::payload_ids;
using llm_test::StepAnswer;
using llm_test::mf::LlmHeader;
using tvx::wox::modelrun::mode::expected_token_state;
using tvx::wox::modelrun::mode::LLMTokenProcessingApp;
using zel::testing::CerrCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The value fills padded positions and is what a step returns when the context limit is reached.
// It has to be a valid row index wherever the host does the embedding lookup.
constexpr int32_t kEos = 1;

// Ids are four bytes wide, so the sizes stand for G ids per input block and F output rows.
// Speculative, draft and dynamic modes start switched off, and a test turns on just the one it
// examines.
LlmHeader header(uint64_t G, uint64_t F) {
  LlmHeader h = llm_test::mf::llm_v2_header();
  h.token_input_size = 4 * G;
  h.token_output_size = 4 * F;
  h.embedding_bits = 8;
  h.speculative = 0;
  h.draft_decoding = 0;
  h.is_dynamic = 0;
  return h;
}

// Where the step runs: the model, the step application and its switches.
struct Step : LlmStepRig {
  std::shared_ptr<LLMTokenProcessingApp> app;
  // By default the host sends ids only and picks the tokens from the output rows itself.
  bool pre_on_mcp = true;
  bool post_on_mcp = false;

  // The model is loaded first, and the application is then made on the rig's session and handles.
  // The buffers pointer refers into the application, so it is valid only as long as app is.
  void start(const LlmHeader& h, uint32_t vocab, uint32_t dim = 64, bool shm = false) {
    load(h, vocab, dim, shm);
    app = std::make_shared<LLMTokenProcessingApp>("LLMTokenProcessingApp", &rig.params, rig.session(),
                                                  rig.ep_handles(), rig.shm());
    buffers = &app->buffers();
  }
  // Outside draft decoding, the request's active tokens are the total less those accepted before,
  // so the defaults give 3 - 1 = 2.
  std::vector<int32_t> run(std::vector<int32_t> tokens, std::vector<int32_t> total = {5, 6, 7},
                           int32_t pre_accepted = 1) {
    return app->token_processing(prompt->get_llm_params(), 0, std::move(tokens), 100, kEos, pre_on_mcp, post_on_mcp,
                                 prompt, total, pre_accepted, {});
  }
  // The buffers are released while the application and the model handle still exist, since members
  // and the base go only after this body. The call is also made when a refused step allocated
  // nothing.
  ~Step() {
    if (app) app->free_buffers(prompt->get_llm_model_handle(0));
  }
};

// The draft state is global to the process; clearing it on both sides keeps these tests apart from
// each other and from any that follow.
struct TokenStep : ::testing::Test {
  void SetUp() override { expected_token_state() = {}; }
  void TearDown() override { expected_token_state() = {}; }
};

TEST_F(TokenStep, IdsArePaddedToWholeBlocksWithTheEndToken) {
  struct Case {
    uint64_t G;
    std::vector<int32_t> tokens;
    std::vector<int32_t> sent;
  };
  // Padding rounds up to whole blocks: five ids become eight, while four stay four. A full block
  // gets no extra one here, unlike the padding of a prompt.
  for (const Case& c : {Case{4, {9}, {9, kEos, kEos, kEos}}, Case{4, {9, 8, 7, 6}, {9, 8, 7, 6}},
                        Case{4, {9, 8, 7, 6, 5}, {9, 8, 7, 6, 5, kEos, kEos, kEos}}, Case{1, {3}, {3}}}) {
    Step step;
    step.post_on_mcp = true;
    step.start(header(c.G, 4), 16);
    step.answer({{{11, 12, 13, 14}, 1}});
    EXPECT_THAT(step.run(c.tokens, {5, 6, 7, 8}, 2), ElementsAre(11));
    const auto sent = step.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.size(), c.sent.size() * 4);
    EXPECT_THAT(payload_ids(sent[0], c.sent.size()), ElementsAreArray(c.sent));
    // The valid count is the number of ids before padding, which is how the request tells real ids
    // from filler.
    EXPECT_EQ(zel::api_test::field(sent[0].header.args.model.valid_tokens), c.tokens.size());
    EXPECT_EQ(zel::api_test::field(sent[0].header.args.model.active_tokens), 2u);  // 4 tokens, 2 accepted before
    EXPECT_EQ(zel::api_test::field(sent[0].header.args.model.llm_infer_type), 2u);  // token generation
  }
}

TEST_F(TokenStep, DevicePostProcessingGivesTheDevicesCountOfIds) {
  struct Case {
    uint32_t count;
    std::vector<int32_t> tokens;
  };
  // A count past the F output rows gives the F rows the output holds.
  for (const Case& c : {Case{0, {}}, Case{2, {21, 22}}, Case{4, {21, 22, 23, 24}}, Case{9, {21, 22, 23, 24}}}) {
    Step step;
    step.post_on_mcp = true;
    step.start(header(4, 4), 1000);
    // The device's count is capped at the rows in the output, so 9 gives four ids, and 0 gives an
    // empty result.
    step.answer({{{21, 22, 23, 24}, c.count}});
    EXPECT_THAT(step.run({3}), ElementsAreArray(c.tokens));
    // Ids take four bytes per row, so the output does not grow with the vocabulary of 1000.
    EXPECT_EQ(step.app->buffers().output_size(0), 16u);  // F x 4
  }
}

TEST_F(TokenStep, HostPostProcessingPicksFromTheFirstRow) {
  Step step;
  // Two rows of 8 values make up the output. Row 0 is entirely negative with its peak of -2 at
  // index 5, so a search that started from zero as the largest value would miss it.
  step.start(header(4, 2), 8);
  // Row 0 peaks at 5; row 1 and the trailing values never count.
  step.answer({{{-9, -9, -9, -9, -9, -2, -9, -9, 50, 50, 50, 50, 50, 50, 50, 50}, 1}});
  EXPECT_THAT(step.run({3}), ElementsAre(5));
  EXPECT_EQ(step.app->buffers().output_size(0), 2u * 8 * 4);  // F x vocab x 4
}

TEST_F(TokenStep, SpeculativeRowsAreAcceptedWhileTheyMatchTheDeviceDrafts) {
  constexpr uint32_t V = 5;
  // Four rows whose largest values sit at 2, 0, 4, 1.
  const std::vector<int32_t> rows{0, 0, 9, 0, 0, /**/ 9, 0, 0, 0, 0, /**/ 0, 0, 0, 0, 9, /**/ 0, 9, 0, 0, 0};
  struct Case {
    const char* label;
    std::vector<int32_t> rows;
    std::vector<int32_t> drafts;
    std::vector<int32_t> tokens;
  };
  std::vector<int32_t> tie = rows;
  tie[3] = 9;  // row 0 ties between 2 and 3: the lower index
  // Row 0's pick is taken in any case, and each further row counts only if the draft before it
  // equals the previous pick. With drafts 2, 3, 4 the first matches, so row 1's pick 0 is added,
  // and 3 against 0 ends it. Three matches give four tokens.
  const std::vector<Case> cases{
      {"first mismatch", rows, {7, 0, 4}, {2}},
      {"second mismatch", rows, {2, 3, 4}, {2, 0}},
      {"all three drafts match", rows, {2, 0, 4}, {2, 0, 4, 1}},
      {"tie to the lower index", tie, {2, 0, 4}, {2, 0, 4, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Both ways of passing memory must give the same tokens and the same output size.
    for (bool shm : {false, true}) {
      SCOPED_TRACE(shm ? "shared memory" : "raw");
      Step step;
      LlmHeader h = header(4, 4);
      h.speculative = 1;
      step.start(h, V, 64, shm);
      std::vector<int32_t> values = c.rows;
      // The drafts lie directly behind the rows: after 4 * 5 = 20 values come the three draft ids.
      values.insert(values.end(), c.drafts.begin(), c.drafts.end());
      step.answer({{values, 1}});
      EXPECT_THAT(step.run({3}), ElementsAreArray(c.tokens));
      // The rows take 80 bytes and the tail 24, so the output is 104 bytes, of which this test
      // fills the first 12 of the tail.
      EXPECT_EQ(step.app->buffers().output_size(0), 4u * V * 4 + 24);
    }
  }
}

TEST_F(TokenStep, DraftDecodingReadsTheRowsOfTheLastStepAndKeepsTheMatchingRun) {
  constexpr uint32_t V = 4;
  // Rows peaking at 3, 2, 1, 0.
  const std::vector<int32_t> rows{0, 0, 0, 9, /**/ 0, 0, 9, 0, /**/ 0, 9, 0, 0, /**/ 9, 0, 0, 0};
  struct Case {
    const char* label;
    std::vector<int32_t> reference;  // empty: no drafts file
    int32_t draft_rows;
    uint32_t count;
    std::vector<int32_t> tokens;
    int32_t accepted;
  };
  // With a reference, a pick is kept while it equals the reference at the same place, and the
  // device's count of 1 plays no part. Picks 3, 2, 1 against 3, 2, 0 keep two. When even the first
  // differs it is still returned, so the step yields a token, but the accepted count is 0.
  const std::vector<Case> cases{
      {"no drafts: the device count of rows", {}, 4, 3, {3, 2, 1}, 0},
      {"three rows, all matching", {3, 2, 1, 0}, 3, 1, {3, 2, 1}, 3},
      {"four rows, a mismatch at the third", {3, 2, 0, 0}, 4, 1, {3, 2}, 2},
      {"no match keeps the first", {1, 1}, 4, 1, {3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expected_token_state() = {};
    expected_token_state().expected_tokens = c.reference;
    // The row count has to be set before the step, because it limits how many output rows are
    // compared: with 3, the fourth match is never reached.
    expected_token_state().draft_row_count = c.draft_rows;
    Step step;
    LlmHeader h = header(4, 4);
    h.draft_decoding = 1;
    step.start(h, V);
    step.answer({{rows, c.count}});
    // Five tokens with four accepted before would give one active token by the usual difference;
    // draft decoding gives 5 - 1 = 4, so the two rules cannot be confused.
    EXPECT_THAT(step.run({7}, {5, 6, 7, 8, 9}, 4), ElementsAreArray(c.tokens));
    EXPECT_EQ(expected_token_state().accepted_count, c.accepted);
    const auto sent = step.requests();
    ASSERT_EQ(sent.size(), 1u);
    // Draft decoding counts all tokens but the last as active.
    EXPECT_EQ(zel::api_test::field(sent[0].header.args.model.active_tokens), 4u);
    if (!c.reference.empty()) {
      // The input is the last token followed by the reference drafts.
      const size_t given = std::min<size_t>(c.reference.size(), 3) + 1;
      // The block has four places and the last token takes one, so at most three drafts fit: a
      // reference of four gives 4 valid ids and one of two gives 3.
      EXPECT_EQ(zel::api_test::field(sent[0].header.args.model.valid_tokens), given);
      EXPECT_EQ(payload_ids(sent[0], 1)[0], 7);
    }
  }
}

TEST_F(TokenStep, FailedRequestsAndTheContextLimit) {
  struct Case {
    uint32_t status;
    std::vector<int32_t> tokens;
    const char* message;
  };
  // The two failures differ for the caller. Status 569 yields the end token, which the run loop
  // takes as the normal end of a prompt, while another failure yields no token, which stops the
  // run.
  for (const Case& c : {Case{569, {kEos}, "LLM Context limit reached. proceeding to next prompt. 569"},
                        Case{561, {}, "infer for token gen failed:  561"}}) {
    Step step;
    step.start(header(4, 1), 8);
    step.answer({{{}, 0, c.status}});
    CerrCapture err;
    EXPECT_THAT(step.run({3}), ElementsAreArray(c.tokens));
    EXPECT_THAT(err.text(), HasSubstr(c.message));
    EXPECT_EQ(step.app->get_infer_status(), static_cast<int32_t>(c.status));
  }
}

TEST_F(TokenStep, TheBufferSetIsMadeOnceAndALargerStepIsRefused) {
  Step step;
  step.post_on_mcp = true;
  step.start(header(4, 4), 8);
  step.answer({{{21, 22, 23, 24}, 1}});
  CerrCapture err;
  EXPECT_THAT(step.run({3}), ElementsAre(21));
  const zt_blob* first_inputs = step.app->buffers().inputs();
  EXPECT_THAT(step.run({3, 4}), ElementsAre(21));
  // The same blob address after a second step shows that the set was reused, not rebuilt.
  EXPECT_EQ(step.app->buffers().inputs(), first_inputs);
  // Five ids pad to eight: twice the input the set was made for.
  EXPECT_THAT(step.run({3, 4, 5, 6, 7}), IsEmpty());
  // Eight ids need 32 bytes where the set has 16. The output need is unchanged, so the input alone
  // causes the refusal.
  EXPECT_THAT(err.text(), HasSubstr("token step needs 32 input and 16 output bytes; the buffer set has 16 and 16"));
  const std::string text = err.text();
  const auto first = text.find("initialising memory once");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(text.find("initialising memory once", first + 1), std::string::npos);
  // Three steps were run but only two reached the proxy, so the size check comes before the
  // request.
  EXPECT_EQ(step.requests().size(), 2u);
  EXPECT_GT(step.app->get_infer_time_ms(), 0.0);
  step.app->reset_infer_time();
  EXPECT_EQ(step.app->get_infer_time_ms(), 0.0);
}

TEST_F(TokenStep, AHeaderWithoutATokenPerInputBlockIsRefused) {
  Step step;
  // A token input size of 0 leaves no block length to pad to, and rounding up would divide by
  // zero. The step stops before it allocates buffers or sends anything.
  step.start(header(0, 4), 8);
  CerrCapture err;
  EXPECT_THAT(step.run({3}), IsEmpty());
  EXPECT_THAT(err.text(), HasSubstr("gives no token per input block"));
  EXPECT_TRUE(step.requests().empty());
  EXPECT_FALSE(step.app->buffers().allocated());
}

TEST_F(TokenStep, HostLookupGathersEmbeddingRowsAndTheirScales) {
  constexpr uint32_t V = 6;
  constexpr uint32_t dim = 64;  // one scale byte per row
  for (bool dynamic : {true, false}) {
    SCOPED_TRACE(dynamic ? "dynamic" : "static");
    Step step;
    step.pre_on_mcp = false;
    step.post_on_mcp = true;
    LlmHeader h = header(4, 1);
    h.is_dynamic = dynamic ? 1 : 0;
    step.start(h, V, dim);
    step.answer({{{4}, 1}});
    EXPECT_THAT(step.run({2, 5}), ElementsAre(4));
    const auto sent = step.requests();
    ASSERT_EQ(sent.size(), 1u);
    // The padding ids are looked up like any others, so two of the four gathered rows are row 1.
    const std::vector<int32_t> ids{2, 5, kEos, kEos};
    // The input is 16 bytes of ids, four rows of 64 and one scale byte per row, 276 in all.
    ASSERT_EQ(sent[0].payload.size(), 16u + 4 * dim + 4);
    EXPECT_THAT(payload_ids(sent[0], 4), ElementsAreArray(ids));
    const uint8_t* table = step.file.data() + kHeaderBytes;
    const uint8_t* scales = table + V * dim;
    for (size_t pos = 0; pos < ids.size(); ++pos) {
      EXPECT_TRUE(std::equal(sent[0].payload.begin() + 16 + static_cast<long>(pos * dim),
                             sent[0].payload.begin() + 16 + static_cast<long>((pos + 1) * dim),
                             table + ids[pos] * dim))
          << "row " << pos;
      // A static model keeps the four scale bytes but has them zero, so the layout is the same in
      // both modes.
      EXPECT_EQ(sent[0].payload[16 + 4 * dim + pos], dynamic ? scales[ids[pos]] : 0) << "scale " << pos;
    }
  }
}

TEST_F(TokenStep, AnIdWithoutAnEmbeddingRowFailsTheStepBeforeAnyRequest) {
  // The ids are the nearest ones outside the valid range 0 to 5 on either side, and the largest
  // 32-bit value, whose row offset of id * 64 no longer fits in 32 bits.
  for (int32_t id : {-1, 6, 0x7fffffff}) {
    Step step;
    step.pre_on_mcp = false;
    step.start(header(4, 1), 6);
    CerrCapture err;
    EXPECT_THAT(step.run({id}), IsEmpty());
    EXPECT_THAT(err.text(), HasSubstr("token id " + std::to_string(id) + " has no embedding row"));
    // The check runs before the request, so a bad id costs no traffic and leaves the result empty.
    EXPECT_TRUE(step.requests().empty());
  }
}

}  // namespace
