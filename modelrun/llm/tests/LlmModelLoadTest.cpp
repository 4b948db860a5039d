// The LLM model load through the client library against the fake proxy.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ApiModelSupport.hpp"
#include "CerrCapture.hpp"
#include "llm/LlmModelLoad.hpp"

namespace {

namespace mf = zel::testing::model_files;
using tvx::wox::modelrun::mode::LlmLoadOptions;
using tvx::wox::modelrun::mode::load_llm_model;
using zel::api_test::ApiProxy;
using zel::api_test::ApiSession;
using ::testing::HasSubstr;
using ::testing::Not;

// The source string is changed after construction to show that the options hold their own copy of
// the name and do not point into the caller's string.
TEST(LlmLoadOptions, NameOneZeroAndTypeThree) {
  std::string name = "llama";
  LlmLoadOptions options(name);
  name = "changed";
  EXPECT_STREQ(options.get()->name, "llama");
  EXPECT_EQ(options.get()->priority, 1u);
  EXPECT_EQ(options.get()->load_flag0, 0);
  EXPECT_EQ(options.get()->load_flag1, 0);
  EXPECT_EQ(options.get()->model_type, 3u);
  EXPECT_EQ(options.get()->load_flags, 0);
}

// `path` is initialised from `dir`, so it has to be declared after it. SetUp() writes the model
// file anew for each test.
struct LlmLoad : ::testing::Test {
  ApiProxy proxy;
  zel::testing::TempDir dir;
  std::string path = (dir / "llm.bin").string();
  void SetUp() override { mf::write_model_file(path, mf::llm_model_file(mf::llm_v2_header())); }

  // Loads the file on the first endpoint of a session answered with `status`.
  zt_status_code load(uint32_t status, zt_model*& model, double& load_ms) {
    zel::api_test::answer_loads(proxy, status);
    // The session is local and ends when load() returns, while the model record goes out to the
    // caller. That is why the tests release the record with zt_model_free_parameters() and do not
    // unload the model.
    ApiSession session(proxy);
    zt_endpoint* list = nullptr;
    int count = 0;
    EXPECT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
    // EXPECT_EQ does not leave the function, so this check keeps &list[0] from being formed on a
    // null list.
    if (list == nullptr) return ZT_FAILURE_UNKOWN;
    LlmLoadOptions options("llm");
    return load_llm_model(session.get(), &list[0], path, options, &model, load_ms);
  }
};

TEST_F(LlmLoad, LoadsTheFileAsAnLlmModel) {
  zt_model* model = nullptr;
  // Starting at 1.0 shows that the load time is added to the caller's value: a plain assignment
  // would fail the check below whenever the load took less than a millisecond.
  double load_ms = 1.0;
  zel::testing::CerrCapture err;
  ASSERT_EQ(load(ZT_SUCCESS, model, load_ms), ZT_SUCCESS);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->model_type, ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2);
  EXPECT_GE(load_ms, 1.0);
  EXPECT_THAT(err.text(), HasSubstr("Loading llm model"));
  EXPECT_THAT(err.text(), HasSubstr("model load is successful"));
  zt_model_free_parameters(model);
}

// The proxy answers the load with 700 in place of success; the failure line must then be printed
// and the success line must not.
TEST_F(LlmLoad, AFailingLoadReturnsItsStatus) {
  zt_model* model = nullptr;
  double load_ms = 0;
  zel::testing::CerrCapture err;
  EXPECT_NE(load(700, model, load_ms), ZT_SUCCESS);
  EXPECT_THAT(err.text(), HasSubstr("llm model load failed"));
  EXPECT_THAT(err.text(), Not(HasSubstr("model load is successful")));
  // The test does not rely on the pointer being null after a failure: a record that was handed out
  // is released here.
  if (model != nullptr) zt_model_free_parameters(model);
}

}  // namespace
