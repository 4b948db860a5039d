// The model holder and one token step against tensorgate_emulated, whose
// emulated firmware loads the LLM file and answers a token step with the
// fixtures' reference output of the input it received.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "DaemonProcess.hpp"
#include "LlmAppRig.hpp"
#include "LlmEmulatedFile.hpp"
#include "LlmEmulatorProgram.hpp"
#include "llm/LLMPromptProcessingApp.hpp"
#include "llm/LLMTokenProcessingApp.hpp"

namespace {

namespace mf = zel::testing::model_files;
using Layout = mf::EmulatedLlmLayout;
using tvx::wox::modelrun::mode::BaseApp;
using tvx::wox::modelrun::mode::LLMPromptProcessingApp;
using tvx::wox::modelrun::mode::LLMTokenProcessingApp;
using tvx::wox::modelrun::mode::LlmParams;
using ::testing::ElementsAreArray;

constexpr uint16_t kTokenType = 275;  // the firmware's token-step request

// Copies the value in host byte order. memcpy allows an unaligned offset, but nothing checks the
// range: `at` plus the size of T must lie within the vector.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The expected tokens are worked out here from the fixtures' reference program and a hand-built
// input block, then compared with what the application decodes from the daemon's answer. A wrong
// id, row or scale byte in the application's request would change the answer it gets.
TEST(LlmEmulatedDaemon, TheHolderLoadsTheFileAndATokenStepDecodesTheReferenceOutput) {
  zel::testing::TempDir dir;
  tgtest::DaemonProcess daemon(TENSORGATE_EMULATED_BINARY, dir.path());
  daemon.mock_client = false;
  daemon.extra_args = {"--chips", "1"};
  ASSERT_TRUE(daemon.start()) << daemon.log();

  // The host's copies of the tables sit at the start of the body.
  auto file = mf::emulated_llm_v2_file();
  // This is the size of the embedding table in bytes, and so also the distance from its start to
  // the scales, which is how the input block below finds them.
  const uint64_t table = uint64_t{Layout::kLogitsRows} * Layout::kEmbeddingDim;
  // The two addresses go into the header before the file is written. kBase corresponds to the
  // start of the file, so kBase plus the header size is the first byte of the body, and the scales
  // begin `table` bytes later.
  put<uint64_t>(file, 152, Layout::kBase + mf::kLlmHeaderBytes);
  put<uint64_t>(file, 160, Layout::kBase + mf::kLlmHeaderBytes + table);
  const auto path = dir.path() / "llm.bin";
  llm_test::write_bytes(path, file);

  tvx::wox::modelrun::config::ModelrunParameters params;
  params.connection.type = "unix";
  params.connection.sock_file = daemon.socket_path();
  params.mode.type = "infer";
  params.mode.infer.type = "llm";
  auto& model = params.mode.infer.llm.models[0];
  model.name = "llm";
  model.ep_list = {"0"};
  model.llm_model_path = path.string();
  BaseApp lender("LLMApp", &params);
  ASSERT_EQ(lender.connect(), ZT_SUCCESS);
  lender.set_end_point_list();
  lender.create_endpoint_group();

  auto prompt = std::make_shared<LLMPromptProcessingApp>("LLMPromptProcessingApp", &params,
                                                         lender.get_telvix_proxy_session(), lender.get_ep_handle(),
                                                         lender.get_shm_descriptor());
  prompt->map_model_file(0, model.llm_model_path);
  prompt->set_model_load_options(0, model.name);
  ASSERT_EQ(prompt->load_model(params.mode.infer.llm.models), 0) << daemon.log();
  zt_model* handle = prompt->get_llm_model_handle(0);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->model_type, ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2);
  EXPECT_EQ(prompt->get_embedding_table_size(), table);

  {
    // The scope drops the step application before the model is unloaded and the session closed,
    // since it uses both.
    auto step = std::make_shared<LLMTokenProcessingApp>("LLMTokenProcessingApp", &params,
                                                        lender.get_telvix_proxy_session(), lender.get_ep_handle(),
                                                        lender.get_shm_descriptor());
    // One id and the end token: two ids per block, each with its 64-byte row.
    const int32_t eos = 0;
    const std::vector<int32_t> ids{1, eos};
    const LlmParams p(prompt->get_llm_params().get());
    // The block holds two 4-byte ids, two embedding rows and one scale byte per id: with 64-byte
    // rows, 8 + 128 + 2 = 138 bytes.
    std::vector<uint8_t> input(8 + 2 * Layout::kEmbeddingDim + 2, 0);
    std::memcpy(input.data(), ids.data(), 8);
    const uint8_t* rows = file.data() + mf::kLlmHeaderBytes;
    for (size_t pos = 0; pos < ids.size(); ++pos) {
      std::memcpy(input.data() + 8 + pos * Layout::kEmbeddingDim, rows + ids[pos] * Layout::kEmbeddingDim,
                  Layout::kEmbeddingDim);
      // The scale bytes are filled only for a dynamic model; otherwise they stay zero but still
      // count towards the input size.
      if (p.is_dynamic() != 0) input[8 + 2 * Layout::kEmbeddingDim + pos] = rows[table + ids[pos]];
    }
    // What the firmware answers: F rows of two logits, then three drafts.
    const uint32_t F = Layout::kOutput / 4;
    // Each logit takes 4 bytes. The drafts start right after the F rows, at index F * 2 of the
    // values read below.
    const uint32_t out_bytes = F * Layout::kLogitsRows * 4 + 24;
    const auto reference = mf::emulator_reference_output(
        mf::llm_emulator_program(kTokenType, static_cast<uint32_t>(input.size()), out_bytes), input.data(),
        input.size());
    std::vector<int32_t> values(out_bytes / 4);
    std::memcpy(values.data(), reference.data(), out_bytes);
    std::vector<int32_t> expected;
    // Token j is 1 only if the second logit of row j is strictly greater, so a tie gives 0. The
    // token is kept before it is compared with draft j, so a mismatch still adds it and then
    // stops. Tokens 1, 0 against drafts 1, 1 give {1, 0}. The fourth row has no draft, so between
    // one and four tokens come out.
    for (uint32_t j = 0; j < 4; ++j) {
      const int32_t token = values[2 * j + 1] > values[2 * j] ? 1 : 0;
      expected.push_back(token);
      if (j == 3 || token != values[F * 2 + j]) break;
    }

    const auto tokens = step->token_processing(prompt->get_llm_params(), 0, {1}, 0, eos, false, false, prompt, {1, 2},
                                               1, {});
    EXPECT_EQ(step->get_infer_status(), 0) << daemon.log();
    EXPECT_THAT(tokens, ElementsAreArray(expected));
    step->free_buffers(handle);
  }
  // A refused unload leaves the record with the caller.
  if (zt_model_unload(handle) != ZT_SUCCESS) zt_model_free_parameters(handle);
  // The session goes last: the model was loaded over it and the lender owns the endpoint set-up
  // made on it.
  lender.exit();
  zt_session_close(lender.get_telvix_proxy_session());
}

}  // namespace
