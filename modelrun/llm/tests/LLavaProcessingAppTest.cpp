// The vision side against the scripted proxy and the tokenizer stand-in:
// pixels through a vision model of one, two or three outputs, the model
// unloaded whatever happened, oversized pixels refused, and the lookup
// files mapped when no image is named.
#include "llm/LLavaProcessingApp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CerrCapture.hpp"
#include "LlmStepRig.hpp"
#include "TokenizerStandIn.hpp"
#include "utils/LLMPyClientTokenizer.hpp"

namespace {

using llm_test::LlmAppRig;
using tvx::wox::modelrun::mode::LLavaProcessingApp;
using tvx::wox::modelrun::utils::LLMPyClientTokenizer;
using zel::testing::CerrCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// The input size and the size of one output come from the API fixtures that also build the small
// model, so the expectations below follow the model.
constexpr size_t kInputBytes = zel::api_test::kInputBytes;
constexpr size_t kOutBytes = zel::api_test::kOutBytes;

// Each search resumes one character past the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Tests call configure(), then make(), then load_model() on the app, and script the inference
// answers before run_vision_model(). The member order matters. The tokenizer is built from the
// service's address, so the service is declared first. The app borrows the rig's session, endpoint
// handles and shared-memory descriptor, so it is declared after the rig and is destroyed before
// the rig closes that session.
struct VisionRig {
  LlmAppRig rig;
  zel::testing::TokenizerStandIn service;
  std::shared_ptr<LLMPyClientTokenizer> tokenizer = std::make_shared<LLMPyClientTokenizer>(service.address(), "llava", "");
  std::unique_ptr<LLavaProcessingApp> app;
  std::vector<uint8_t> pixels;

  VisionRig() { tokenizer->init(); }

  // A vision model of `outputs` outputs and an image of `image_bytes` bytes.
  void configure(int outputs, size_t image_bytes) {
    const auto model_path = rig.dir / "vit.zel2";
    // The length of the string vector sets the number of outputs; input 0 is the one the pixels go
    // to.
    llm_test::mf::write_model_file(model_path, llm_test::mf::build_zel2_model(zel::api_test::small_model(
                                                   1, std::vector<std::string>(static_cast<size_t>(outputs), ""))));
    // The bytes run 1, 6, 11 and so on, and wrap to 0 at i = 51. Because 5 is odd, the pattern
    // repeats only after 256 bytes, so a copy shifted by a few bytes does not compare equal.
    for (size_t i = 0; i < image_bytes; ++i) pixels.push_back(static_cast<uint8_t>(i * 5 + 1));
    llm_test::write_bytes(rig.dir / "image.png", pixels);
    // The reference points into rig.params, which make() hands to the application, so both paths
    // have to be set before make() runs.
    auto& m = rig.add_model(0, "llava");
    m.path = model_path.string();
    m.llava_image_path = (rig.dir / "image.png").string();
    rig.proxy.answer_model_loads({ZT_SUCCESS});
  }
  void make() {
    // connect() creates the lender that session(), ep_handles() and shm() dereference, so it has
    // to come before the application is built.
    rig.connect();
    app = std::make_unique<LLavaProcessingApp>("LLavaProcessingApp", &rig.params, rig.session(), rig.ep_handles(),
                                               rig.shm(), tokenizer);
  }
  // Inferences answered with output i filled with 0x11 * (i + 1).
  void answer_inferences(int outputs, uint32_t status = ZT_SUCCESS) {
    // The handler runs when a request arrives, after this method has returned, so it captures the
    // count and the status by value.
    rig.proxy.answer(PROXY_REQ_INFER, [outputs, status](zel::testing::FakeConnection& connection,
                                                        const zel::testing::FakeFrame& frame) {
      // A successful payload is the outputs back to back, then the statistics tail: for two
      // outputs, kOutBytes of 0x11, kOutBytes of 0x22, then the tail. With another status the
      // payload stays empty and only the response header travels.
      std::vector<uint8_t> payload;
      if (status == ZT_SUCCESS) {
        for (int i = 0; i < outputs; ++i) payload.insert(payload.end(), kOutBytes, static_cast<uint8_t>(0x11 * (i + 1)));
        const auto tail = zel::api_test::stats_tail(1, 1000);
        payload.insert(payload.end(), tail.begin(), tail.end());
      }
      proxy_resp response = zel::testing::FakeProxy::response_for(frame.header, status, payload.size());
      response.status_word = status;
      response.args.infer.ep_id = 1;
      connection.send_response(response, payload.data(), payload.size());
    });
  }
};

// Each output count gets a fresh rig. Output 0 becomes the embeddings and output 1, where there is
// one, the scales; the fill values 0x11 and 0x22 tell them apart.
TEST(Vision, PixelsRunThroughTheVisionModelAndItsOutputsAreKept) {
  for (int outputs : {1, 2, 3}) {
    SCOPED_TRACE(outputs);
    VisionRig t;
    t.configure(outputs, kInputBytes);
    t.make();
    ASSERT_TRUE(t.app->has_image_input());
    // The image is available right after construction, before a model is loaded, and its bytes are
    // those of the file, unchanged.
    EXPECT_EQ(t.app->get_image_pixels(), t.pixels);
    ASSERT_EQ(t.app->load_model(), 0);
    t.answer_inferences(outputs);
    CerrCapture err;
    EXPECT_EQ(t.app->run_vision_model(0, t.rig.params.mode.infer.llm.models[0]), 0);
    EXPECT_THAT(err.text(), HasSubstr("number of outputs for vit model:  " + std::to_string(outputs)));
    // Three outputs print this message once, but the run has still returned 0 and the checks below
    // expect the first two outputs just as for a two-output model.
    EXPECT_EQ(count_of(err.text(), "control shouldn't reach here !!!"), outputs == 3 ? 1u : 0u);

    const auto sent = t.rig.proxy.frames(PROXY_REQ_INFER);
    ASSERT_EQ(sent.size(), 1u);
    // The comparison covers the length of the image, starting at the first payload byte; whatever
    // follows the pixels in the request is not compared.
    EXPECT_TRUE(std::equal(t.pixels.begin(), t.pixels.end(), sent[0].payload.begin()));
    ASSERT_NE(t.app->get_image_embeddings(), nullptr);
    EXPECT_EQ(t.app->get_image_embedding_size(), kOutBytes);
    EXPECT_EQ(std::count(t.app->get_image_embeddings(), t.app->get_image_embeddings() + kOutBytes, 0x11),
              static_cast<long>(kOutBytes));
    // A single output leaves nothing for the scales, so their pointer stays null and callers have
    // to check it.
    if (outputs == 1) {
      EXPECT_EQ(t.app->get_image_embedding_scales(), nullptr);
    } else {
      ASSERT_NE(t.app->get_image_embedding_scales(), nullptr);
      EXPECT_EQ(std::count(t.app->get_image_embedding_scales(), t.app->get_image_embedding_scales() + kOutBytes, 0x22),
                static_cast<long>(kOutBytes));
    }
    // The count is taken while the app and the rig are still alive, so their teardown cannot
    // account for the removal.
    EXPECT_EQ(t.rig.proxy.count(PROXY_REQ_MODEL_REMOVE), 1u);
    // The attributes of model 0 outlive the unload, so they can still be read once the vision
    // model is gone.
    EXPECT_TRUE(t.app->get_model_attributes()->contains(0));
  }
}

// The two cases fail at different points: one after the proxy has answered the inference with an
// error, the other before a request is sent. Both must still send exactly one model removal.
TEST(Vision, TheVisionModelIsUnloadedWhateverTheOutcome) {
  struct Case {
    const char* label;
    size_t image_bytes;
    uint32_t answer;
    const char* message;
    size_t inferences;
  };
  // One byte more than the input holds is enough for a refusal. That case expects no inference at
  // the proxy, so its answer value goes unused.
  for (const Case& c : {Case{"failed inference", kInputBytes, 561, "Couldnt run vit infer: ", 1},
                        Case{"pixels past input 0", kInputBytes + 1, 0, "do not fit vision input 0", 0}}) {
    SCOPED_TRACE(c.label);
    VisionRig t;
    t.configure(2, c.image_bytes);
    t.make();
    ASSERT_EQ(t.app->load_model(), 0);
    t.answer_inferences(2, c.answer);
    CerrCapture err;
    EXPECT_NE(t.app->run_vision_model(0, t.rig.params.mode.infer.llm.models[0]), 0);
    EXPECT_THAT(err.text(), HasSubstr(c.message));
    EXPECT_EQ(t.rig.proxy.count(PROXY_REQ_INFER), c.inferences);
    EXPECT_EQ(t.rig.proxy.count(PROXY_REQ_MODEL_REMOVE), 1u);
    // A failed run leaves no partial result behind: the embeddings pointer is still null.
    EXPECT_EQ(t.app->get_image_embeddings(), nullptr);
  }
}

// The mapping happens while the application is built, so load_model() is not called here. The two
// files differ in length and content, so swapping table and scales would fail the checks.
TEST(Vision, WithoutAnImageTheLookupFilesAreMapped) {
  VisionRig t;
  auto& rig = t.rig;
  const std::vector<uint8_t> table{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<uint8_t> scales{9, 10};
  llm_test::write_bytes(rig.dir / "lookup.bin", table);
  llm_test::write_bytes(rig.dir / "lookup_scale.bin", scales);
  auto& m = rig.add_model(0, "llava");
  m.embedding_lookup = (rig.dir / "lookup.bin").string();
  m.embedding_lookup_scale = (rig.dir / "lookup_scale.bin").string();
  t.make();
  EXPECT_FALSE(t.app->has_image_input());
  // The sizes are asserted first because the comparisons below read that many bytes through raw
  // pointers.
  ASSERT_EQ(t.app->get_image_embedding_size(), table.size());
  ASSERT_EQ(t.app->get_image_embedding_scale_size(), scales.size());
  EXPECT_TRUE(std::equal(table.begin(), table.end(), t.app->get_image_embeddings()));
  EXPECT_TRUE(std::equal(scales.begin(), scales.end(), t.app->get_image_embedding_scales()));
  EXPECT_TRUE(t.service.bodies().empty());
}

// Model 0 names no files at all. Model 1 names an image that is never written to disk and has no
// model path, which is not enough to count as image input.
TEST(Vision, MissingLookupTextsAndAnImageWithoutAModelFetchNothing) {
  VisionRig t;
  auto& rig = t.rig;
  rig.add_model(0, "llava");                                       // neither image nor lookups
  rig.add_model(1, "llava").llava_image_path = (rig.dir / "a.png").string();  // an image without a model
  // The capture starts before make() because the messages are printed while it runs.
  CerrCapture err;
  t.make();
  EXPECT_THAT(err.text(), HasSubstr("img_lookup_file is empty"));
  EXPECT_THAT(err.text(), HasSubstr("img_lookup_scale_file is empty"));
  EXPECT_FALSE(t.app->has_image_input());
  EXPECT_EQ(t.app->get_image_embeddings(), nullptr);
  EXPECT_EQ(t.app->get_image_embedding_scales(), nullptr);
  EXPECT_TRUE(t.service.bodies().empty());
}

}  // namespace
