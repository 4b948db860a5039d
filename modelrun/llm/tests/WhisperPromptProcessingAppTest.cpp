// The speech prompt against the scripted proxy and the tokenizer stand-in:
// the prompt input (pad ids, audio embeddings, scales), the four forced
// start steps, and the checks on what the service and the header say.
#include "llm/WhisperPromptProcessingApp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CerrCapture.hpp"
#include "LlmStepRig.hpp"
#include "TokenizerStandIn.hpp"
#include "utils/LLMPyClientTokenizer.hpp"

namespace {

using llm_test::LlmStepRig;
using llm_test::payload_ids;
using llm_test::StepAnswer;
using llm_test::mf::LlmHeader;
using tvx::wox::modelrun::mode::WhisperPromptProcessingApp;
using tvx::wox::modelrun::utils::LLMPyClientTokenizer;
using zel::testing::CerrCapture;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Not zero, because zero fills the unused slots of the token blocks: a pad id and zero fill stay
// distinguishable in a payload.
constexpr int32_t kPad = 7;

// id_bytes counts bytes, not ids: the full set of ids for 64 positions is 4 x 64 = 256.
LlmHeader speech_header(uint32_t audio_tokens, uint64_t id_bytes) {
  LlmHeader h = llm_test::mf::llm_v2_header();
  h.audio_token_count = audio_tokens;
  h.audio_pad_token = kPad;
  h.prompt_token_ids_size = id_bytes;
  h.token_input_size = 16;   // G = 4
  h.token_output_size = 8;   // F = 2
  return h;
}

// start() has to run before a test touches app, which is empty until then. The answers are
// scripted after start() and before prompt_processing, which consumes them.
struct Speech : LlmStepRig {
  zel::testing::TokenizerStandIn service;
  std::shared_ptr<LLMPyClientTokenizer> tokenizer;
  std::shared_ptr<WhisperPromptProcessingApp> app;
  std::vector<uint8_t> audio;

  // Audio of `audio_bytes` bytes; embedding_dim 1, so E = P bytes.
  void start(const LlmHeader& h, size_t audio_bytes, bool with_tokenizer = true) {
    // The header goes in before the application is built, since the constructor takes the session,
    // endpoint handles and shared memory from the rig.
    load(h, 8, 1);
    if (with_tokenizer) {
      tokenizer = std::make_shared<LLMPyClientTokenizer>(service.address(), "whisper", "");
      tokenizer->init();
    }
    app = std::make_shared<WhisperPromptProcessingApp>("WhisperPromptProcessingApp", &rig.params, rig.session(),
                                                       rig.ep_handles(), rig.shm(), tokenizer);
    // This points into the application, so it is good only as long as app is held.
    buffers = &app->buffers();
    // The bytes run 3, 10, 17 and so on, modulo 256. As 7 is odd, no two of the first 256 are
    // alike, so a shifted or reordered copy shows up in a comparison.
    for (size_t i = 0; i < audio_bytes; ++i) audio.push_back(static_cast<uint8_t>(i * 7 + 3));
    llm_test::write_bytes(rig.dir / "speech.wav", audio);
    app->process_audio((rig.dir / "speech.wav").string());
  }
  std::vector<zel::testing::FakeFrame> prompts() { return rig.proxy.frames(PROXY_REQ_LLM_V2_PROMPT_PROCESSING); }
};

// 1500 tokens need 24 blocks, since 23 x 64 is only 1472, and 24 x 64 = 1536. An exact multiple
// gets no extra block, and a single token still takes a whole one.
TEST(SpeechPrompt, AudioPositionsRoundUpToWholeBlocksOf64) {
  struct Case {
    uint32_t audio_tokens;
    uint64_t positions;
  };
  for (const Case& c : {Case{1500, 1536}, Case{1536, 1536}, Case{1, 64}}) {
    SCOPED_TRACE(c.audio_tokens);
    Speech s;
    s.start(speech_header(c.audio_tokens, 4 * c.positions), c.positions);
    s.answer({{{}, 0}}, {PROXY_REQ_LLM_V2_PROMPT_PROCESSING, PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM});
    // One scripted step answer serves the four forced steps, and 42, the first of its two ids, is
    // the result.
    s.answer({{{42, 43}, 1}});
    EXPECT_THAT(s.app->prompt_processing(0, s.prompt), ElementsAre(42));
    const auto sent = s.prompts();
    ASSERT_EQ(sent.size(), 1u);
    const uint64_t E = c.positions;  // embedding_dim 1
    // Ids, embeddings and one scale byte per 64 embeddings: 6144 + 1536 + 24 = 7704 for 1536
    // positions, and 256 + 64 + 1 = 321 for 64.
    EXPECT_EQ(zel::api_test::field(sent[0].header.payload_size), 4 * c.positions + E + E / 64);
    EXPECT_EQ(zel::api_test::field(sent[0].header.args.model.llm_infer_type), 0u);  // prompt processing
    EXPECT_EQ(zel::api_test::field(sent[0].header.args.model.valid_tokens), 0u);
    EXPECT_EQ(payload_ids(sent[0], 1)[0], kPad);
  }
}

TEST(SpeechPrompt, ThePromptCarriesIdsEmbeddingsAndScalesThenFourForcedSteps) {
  Speech s;
  // 64 positions; only the first 16 bytes of the ids are sent.
  s.start(speech_header(64, 16), 64);
  s.answer({{{}, 0}}, {PROXY_REQ_LLM_V2_PROMPT_PROCESSING, PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM});
  // The first ids differ from step to step, so a result of 104 proves that the fourth step's
  // answer is returned and the earlier three are dropped.
  s.answer({{{101, 5}, 1}, {{102, 5}, 1}, {{103, 5}, 1}, {{104, 5}, 1}});
  EXPECT_THAT(s.app->prompt_processing(0, s.prompt), ElementsAre(104));

  const auto sent = s.prompts();
  ASSERT_EQ(sent.size(), 1u);
  std::vector<uint8_t> expected;
  // 16 bytes of ids are four pad ids, so the whole payload is 16 + 64 + 1 = 81 bytes.
  for (int i = 0; i < 4; ++i) {
    const int32_t pad = kPad;
    const auto* b = reinterpret_cast<const uint8_t*>(&pad);
    expected.insert(expected.end(), b, b + 4);
  }
  expected.insert(expected.end(), s.audio.begin(), s.audio.end());
  expected.push_back(s.audio.back());  // the stand-in's scales are the bytes reversed
  EXPECT_EQ(sent[0].payload, expected);

  // Each forced step adds one id, padded with zeros to whole blocks of four.
  const auto steps = s.requests();
  ASSERT_EQ(steps.size(), 4u);
  // A full block is followed by one more: three ids still fit in four slots, but four ids are sent
  // as eight.
  const std::vector<std::vector<int32_t>> ids{{50258, 0, 0, 0},
                                              {50258, 50259, 0, 0},
                                              {50258, 50259, 50359, 0},
                                              {50258, 50259, 50359, 50363, 0, 0, 0, 0}};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].payload.size(), ids[i].size() * 4) << i;
    EXPECT_THAT(payload_ids(steps[i], ids[i].size()), ElementsAreArray(ids[i])) << i;
    EXPECT_EQ(zel::api_test::field(steps[i].header.args.model.valid_tokens), 1u);
    EXPECT_EQ(zel::api_test::field(steps[i].header.args.model.active_tokens), 0u);
  }
}

// The bound is only a lower one, since a busy machine can make the waits longer but not shorter.
TEST(SpeechPrompt, ThePromptTimeSumsThePromptAndTheFourSteps) {
  Speech s;
  s.start(speech_header(64, 256), 64);
  const auto pause = std::chrono::milliseconds(10);
  s.answer({{{}, 0}}, {PROXY_REQ_LLM_V2_PROMPT_PROCESSING, PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM}, pause);
  s.answer({{{9}, 1}}, {PROXY_REQ_LLM_V2_TOKEN_GEN, PROXY_REQ_LLM_V2_TOKEN_GEN_SHM}, pause);
  EXPECT_THAT(s.app->prompt_processing(0, s.prompt), ElementsAre(9));
  // Every answer waits 10 ms: five requests take at least 50.
  EXPECT_GE(s.app->get_prompt_time_ms(), 50.0);
}

TEST(SpeechPrompt, AFailedPromptMakesNoTokenRequest) {
  Speech s;
  s.start(speech_header(64, 256), 64);
  // The third value is the status of the answer, and the same 561 has to come back in the error
  // text.
  s.answer({{{}, 0, 561}}, {PROXY_REQ_LLM_V2_PROMPT_PROCESSING, PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM});
  CerrCapture err;
  EXPECT_THAT(s.app->prompt_processing(0, s.prompt), IsEmpty());
  EXPECT_THAT(err.text(), HasSubstr("infer for prompt failed:  561"));
  EXPECT_EQ(s.prompts().size(), 1u);
  EXPECT_TRUE(s.requests().empty());
}

// Both cases miss by one: 63 bytes of audio where E is 64, and 257 id bytes where 4 x 64 = 256 is
// the limit.
TEST(SpeechPrompt, ShortAudioOrTooManyIdBytesAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* label;
    uint64_t id_bytes;
    size_t audio_bytes;
  };
  for (const Case& c : {Case{"embeddings shorter than E", 256, 63}, Case{"ids past 4 x P", 257, 64}}) {
    SCOPED_TRACE(c.label);
    Speech s;
    s.start(speech_header(64, c.id_bytes), c.audio_bytes);
    CerrCapture err;
    EXPECT_THAT(s.app->prompt_processing(0, s.prompt), IsEmpty());
    EXPECT_THAT(err.text(), HasSubstr("audio prompt refused"));
    EXPECT_TRUE(s.prompts().empty());
  }
}

TEST(SpeechPrompt, WithoutATokenizerTheAudioStaysAsItWas) {
  Speech s;
  // The capture begins before start(), because the message is written while start() processes the
  // audio.
  CerrCapture err;
  s.start(speech_header(64, 256), 64, false);
  EXPECT_THAT(err.text(), HasSubstr("tokenizer is null"));
  EXPECT_TRUE(s.app->get_audio()[0].empty());
  EXPECT_THAT(s.app->prompt_processing(0, s.prompt), IsEmpty());
}

}  // namespace
