// The LLM model holder against a scripted proxy: the header and tables of
// the mapped file, the LLM load through the base, and the handle lookups.
#include "llm/LLMPromptProcessingApp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CerrCapture.hpp"
#include "LlmAppRig.hpp"

namespace {

using llm_test::kHeaderBytes;
using llm_test::LlmAppRig;
using llm_test::mf::llm_v2_header;
using tvx::wox::modelrun::mode::LLMPromptProcessingApp;
using tvx::wox::modelrun::mode::LlmParams;
using zel::testing::CerrCapture;
using ::testing::HasSubstr;
using ::testing::Not;

// A status other than success that the proxy gives to a load; it has to come back from load_model
// unchanged.
constexpr uint32_t kRefused = 700;

// The tests keep one order: configure models and script the proxy, connect, make the application,
// map the files, then load. The session and handles that make passes on are taken from the rig at
// that moment.
struct PromptApp : ::testing::Test {
  LlmAppRig rig;

  // The application gets a pointer to the rig's parameters, so the rig must live longer than the
  // application. As a fixture member it outlives the local one in each test.
  std::unique_ptr<LLMPromptProcessingApp> make() {
    return std::make_unique<LLMPromptProcessingApp>("LLMPromptProcessingApp", &rig.params, rig.session(),
                                                    rig.ep_handles(), rig.shm());
  }
  // Maps and names every configured model as the LLM application does.
  void prepare(LLMPromptProcessingApp& app) {
    for (const auto& [key, model] : rig.params.mode.infer.llm.models) {
      // An entry without a path is skipped, since mapping an empty path would replace the current
      // header with zeros.
      if (model.llm_model_path.empty()) continue;
      app.map_model_file(static_cast<int32_t>(key), model.llm_model_path);
      app.set_model_load_options(static_cast<int32_t>(key), model.name);
    }
  }
};

TEST_F(PromptApp, TwoModelsLoadAsLlmModelsAndTheHigherIndexIsKept) {
  const auto first = rig.dir / "first.bin";
  const auto second = rig.dir / "second.bin";
  llm_test::write_bytes(first, llm_test::llm_file(llm_v2_header(), 100, 10));
  // The two files differ in both row count and width, so the sizes read back tell which is held:
  // 40 rows of 32 bytes are 1280, with 1280 / 64 = 20 scale bytes, against 1000 bytes of rows in
  // the first.
  const auto second_bytes = llm_test::llm_file(llm_v2_header(), 40, 32);
  llm_test::write_bytes(second, second_bytes);
  rig.add_model(0, "first").llm_model_path = first.string();
  rig.add_model(1, "second").llm_model_path = second.string();
  rig.proxy.answer_model_loads({ZT_SUCCESS});
  rig.connect();
  auto app = make();
  prepare(*app);

  // The second file replaced the first one's header and tables.
  EXPECT_EQ(LlmParams(app->get_llm_params().get()).vocab_size(), 40u);
  EXPECT_EQ(app->get_embedding_table_size(), 1280u);
  EXPECT_EQ(app->get_embedding_scale_size(), 20u);
  // In the file the embedding rows follow the header directly and the scales follow the rows,
  // hence the two offsets.
  EXPECT_TRUE(std::equal(app->get_token_embeddings(), app->get_token_embeddings() + 1280,
                         second_bytes.begin() + kHeaderBytes));
  EXPECT_TRUE(std::equal(app->get_token_embedding_scales(), app->get_token_embedding_scales() + 20,
                         second_bytes.begin() + kHeaderBytes + 1280));

  CerrCapture err;
  ASSERT_EQ(app->load_model(rig.params.mode.infer.llm.models), 0);
  EXPECT_THAT(err.text(), HasSubstr("model id in llm_prompt:  0"));
  EXPECT_THAT(err.text(), HasSubstr("model id in llm_prompt:  1"));
  zt_model* zero = app->get_llm_model_handle(0);
  zt_model* one = app->get_llm_model_handle(1);
  ASSERT_NE(zero, nullptr);
  ASSERT_NE(one, nullptr);
  rig.loaded = {zero, one};
  EXPECT_NE(zero, one);
  EXPECT_EQ(app->get_model_handle_of_last_index(), one);
  // The endpoint handle must belong to the same index as the model handle, here 1, or requests
  // would pair one model with another's endpoint.
  EXPECT_EQ(app->get_endpoint_handle_of_last_index(), *rig.ep_handles()->at(1));
  // The options record reached the client library: loaded as type 3, by name.
  EXPECT_EQ(one->model_type, ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2);
  // A load may arrive under either request code, so the sum is compared: one load per model.
  EXPECT_EQ(rig.proxy.count(PROXY_REQ_LLM_V2_MODEL_LOAD) + rig.proxy.count(65), 2u);
  EXPECT_GT(app->get_model_load_time_ms(), 0.0);
  app->exit();
}

TEST_F(PromptApp, AFailingLoadReturnsItsStatusAndKeepsNoHandle) {
  const auto path = rig.dir / "llm.bin";
  llm_test::write_bytes(path, llm_test::llm_file(llm_v2_header(), 100, 10));
  rig.add_model(0).llm_model_path = path.string();
  rig.proxy.answer_model_loads({kRefused});
  rig.connect();
  auto app = make();
  prepare(*app);
  CerrCapture err;
  const int32_t status = app->load_model(rig.params.mode.infer.llm.models);
  EXPECT_EQ(status, kRefused);
  EXPECT_EQ(app->get_load_status(), status);
  // The id line, which the successful load prints for each model, must be absent after a refusal.
  EXPECT_THAT(err.text(), Not(HasSubstr("model id in llm_prompt:")));
  EXPECT_EQ(app->get_model_handle_of_last_index(), nullptr);
  EXPECT_EQ(app->get_llm_model_handle(0), nullptr);
  // The text is read again here because this message comes from the handle lookup just above, not
  // from the load.
  EXPECT_THAT(err.text(), HasSubstr("no LLM model loaded for model index 0"));
  app->exit();
}

TEST_F(PromptApp, AnUnusablePathLeavesAZeroHeaderAndTheTablesAsTheyWere) {
  const auto path = rig.dir / "llm.bin";
  const auto bytes = llm_test::llm_file(llm_v2_header(), 100, 10);
  llm_test::write_bytes(path, bytes);
  rig.connect();
  auto app = make();
  app->map_model_file(0, path.string());
  // Keeping this pointer lets the test see whether a later mapping replaces the header or
  // overwrites it in place.
  const auto mapped = app->get_llm_params();
  struct Case {
    std::string path;
    std::string message;
  };
  // Both cases run on the same application after a good mapping, so there are tables to keep, and
  // the second case starts from the zero header left by the first.
  for (const Case& c : {Case{"", "model path is empty"},
                        Case{(rig.dir / "missing.bin").string(), "mmap model file failed"}}) {
    CerrCapture err;
    app->map_model_file(0, c.path);
    EXPECT_THAT(err.text(), HasSubstr(c.message));
    const auto header = app->get_llm_params();
    // A failed mapping installs a new header object. Clearing the old one in place would wipe it
    // for anyone still holding it.
    EXPECT_NE(header, mapped);
    EXPECT_EQ(std::count(header->begin(), header->end(), 0), static_cast<long>(kHeaderBytes));
    // The 100 rows of 10 bytes are still readable while the header is all zeros, so after a failed
    // mapping the tables alone do not show that the header is usable.
    EXPECT_TRUE(std::equal(app->get_token_embeddings(), app->get_token_embeddings() + 1000,
                           bytes.begin() + kHeaderBytes));
  }
  // A holder of the earlier header keeps it whole.
  EXPECT_EQ(LlmParams(mapped.get()).vocab_size(), 100u);
}

}  // namespace
