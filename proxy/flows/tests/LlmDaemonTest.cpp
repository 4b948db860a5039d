// LLM models end to end: tensorgate_emulated with emulated chips whose
// firmware loads LLM parameter blocks and computes outputs with the
// fixtures' reference function, asked through libzelclient (second request
// family) on its Unix socket.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatorProgram.hpp"
#include "LlmEmulatedFile.hpp"
#include "LlmEmulatorProgram.hpp"
#include "TempDir.hpp"
#include "protocol/infer_stats.hpp"
#include "protocol/proxy_proto.hpp"
#include "zelclient.h"

namespace {

namespace mf = zel::testing::model_files;
using Layout = mf::EmulatedLlmLayout;

// Bytes of one inference of the fixture model: tokens, embeddings and
// their scales in, outputs (and scale blocks) out.
uint32_t prompt_input(bool with_embedding) {
  const uint32_t e = mf::emulated_llm_embedding_bytes(Layout::kPromptInput);
  return Layout::kPromptInput + (with_embedding ? e + e / 64 : 0);
}
uint32_t token_input(bool with_embedding) {
  const uint32_t e = mf::emulated_llm_embedding_bytes(Layout::kTokenInput);
  return Layout::kTokenInput + (with_embedding ? e + e / 64 : 0);
}
constexpr uint32_t kLogits = Layout::kLogitsRows * (Layout::kOutput / 4) * 4;
constexpr uint32_t kScales = 24;
// The firmware's request types of a prompt and a token step.
constexpr uint16_t kPromptType = 274;
constexpr uint16_t kTokenType = 275;

std::vector<uint8_t> bytes_from(uint8_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 11);
  return bytes;
}

// What the emulated firmware writes for an inference of `type` on `in`.
std::vector<uint8_t> reference(uint16_t type, const std::vector<uint8_t>& in, uint32_t out_size) {
  return mf::emulator_reference_output(mf::llm_emulator_program(type, static_cast<uint32_t>(in.size()), out_size), in.data(),
                                       in.size());
}

zt_llm_cfg_params settings(bool token_post, bool token_pre, bool prompt_post, bool prompt_pre) {
  zt_llm_cfg_upd_req_t record{};
  record.top_k = 40;
  record.top_p = 0.9f;
  record.temperature = 0.7f;
  record.repeat_penalty = 1.1f;
  record.token_post_on_mcp = token_post;
  record.token_pre_on_mcp = token_pre;
  record.prompt_post_on_mcp = prompt_post;
  record.prompt_pre_on_mcp = prompt_pre;
  zt_llm_cfg_params params{};
  std::memcpy(params.bytes, &record, sizeof record);
  return params;
}

// One client session with its endpoints; loads models by path.
class Session {
 public:
  explicit Session(const std::string& socket) {
    status = zt_session_create_via_unix_socket(socket.c_str(), &session);
    if (status == ZT_SUCCESS) status = zt_endpoint_get_list(session, &list, &count);
  }
  ~Session() {
    for (auto* m : models) zt_model_unload(m);
    for (auto* g : groups) zt_endpoint_free_group(g);
    if (session != nullptr) zt_session_close(session);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  zt_endpoint* group(std::vector<int> members) {
    std::vector<zt_endpoint*> eps;
    for (int i : members) eps.push_back(&list[i]);
    zt_endpoint* g = nullptr;
    if (zt_endpoint_create_group(session, eps.data(), static_cast<int>(eps.size()), &g) != ZT_SUCCESS) return nullptr;
    groups.push_back(g);
    return g;
  }

  zt_model* load(zt_endpoint* on, const std::string& path, zt_status_code* outcome = nullptr,
                 ZT_MODEL_TYPE type = ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2) {
    zt_model* m = nullptr;
    zt_model_options options{};
    options.name = "llm";
    options.priority = ZT_MODEL_PRIORITY_LEVEL_MEDIUM;
    options.model_type = type;
    const zt_status_code s = zt_model_load_from_file_with_options(session, on, path.c_str(), &m, &options);
    if (outcome != nullptr) *outcome = s;
    if (s != ZT_SUCCESS) return nullptr;
    models.push_back(m);
    return m;
  }

  // One synchronous LLM inference of raw-pointer blobs.
  zt_status_code infer(zt_endpoint* on, zt_model* m, ZT_INFER_TYPE type, std::vector<uint8_t>& in,
                       std::vector<uint8_t>& out, uint32_t tokens = 4, int32_t* accepted = nullptr) {
    zt_blob ip{in.data(), 0, in.size(), ZT_BLOB_TYPE_RAW_POINTER};
    zt_blob op{out.data(), 0, out.size(), ZT_BLOB_TYPE_RAW_POINTER};
    zt_infer_options options{};
    options.infer_type = type;
    options.active_tokens = tokens;
    options.valid_tokens = tokens;
    zt_infer_request* request = nullptr;
    const zt_status_code s = zt_infer_sync_with_options(session, on, m, &ip, &op, 20000, &request, &options);
    if (request != nullptr) {
      if (accepted != nullptr && request->llm_info != nullptr) *accepted = *request->llm_info;
      zt_infer_free(request);
    }
    return s;
  }

  zt_status_code configure(zt_endpoint* on, zt_model* m, zt_llm_cfg_params params) {
    return zt_model_set_llm_cfg_params(session, on, m, &params);
  }

  zt_status_code status = ZT_SUCCESS;
  zt_session* session = nullptr;
  zt_endpoint* list = nullptr;
  int count = 0;
  std::vector<zt_endpoint*> groups;
  std::vector<zt_model*> models;
};

class LlmDaemon : public ::testing::Test {
 protected:
  void start(int chips, const std::string& knobs = {}) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    daemon->extra_args = {"--chips", std::to_string(chips)};
    if (!knobs.empty()) {
      std::ofstream(dir.path() / "knobs.yaml") << knobs;
      daemon->extra_args.push_back("--knob-file");
      daemon->extra_args.push_back((dir.path() / "knobs.yaml").string());
    }
    ASSERT_TRUE(daemon->start()) << daemon->log();
  }

  std::string write_model(const std::string& name, const std::vector<uint8_t>& bytes) {
    const auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path.string();
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
};

TEST_F(LlmDaemon, AModelByPathRunsPromptsAndTokenStepsWithTheReferenceOutputs) {
  start(1);
  Session s(daemon->socket_path());
  ASSERT_EQ(s.status, ZT_SUCCESS);
  zt_endpoint* ep = s.group({0});
  ASSERT_NE(ep, nullptr);
  zt_model* m = s.load(ep, write_model("v2.bin", mf::emulated_llm_v2_file()));
  ASSERT_NE(m, nullptr) << daemon->log();
  EXPECT_NE(daemon->log().find("received positive response for model load"), std::string::npos);

  // A first prompt without settings carries tokens, embeddings and scales.
  auto in = bytes_from(1, prompt_input(true));
  std::vector<uint8_t> out(kLogits, 0);
  ASSERT_EQ(s.infer(ep, m, ZT_INFER_TYPE_LLM_PROMPT_PROCESSING, in, out), ZT_SUCCESS) << daemon->log();
  EXPECT_EQ(out, reference(kPromptType, in, kLogits));

  // Token steps: logits and the two scale blocks behind them.
  for (uint8_t seed = 2; seed < 5; ++seed) {
    auto step = bytes_from(seed, token_input(true));
    std::vector<uint8_t> logits(kLogits + kScales, 0);
    ASSERT_EQ(s.infer(ep, m, ZT_INFER_TYPE_LLM_TOKEN_GENERATION, step, logits, seed), ZT_SUCCESS) << int{seed};
    EXPECT_EQ(logits, reference(kTokenType, step, kLogits + kScales)) << int{seed};
  }
}

}  // namespace
