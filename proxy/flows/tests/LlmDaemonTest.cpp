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
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "DaemonProcess.hpp"
#include "EmulatorProgram.hpp"
#include "LlmEmulatedFile.hpp"
#include "LlmEmulatorProgram.hpp"
#include "RawProxyClient.hpp"
#include "ResidentMemory.hpp"
#include "Zel2ModelFile.hpp"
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
  void start(int chips, const std::string& knobs = {}, const std::string& extra = {}) {
    daemon = std::make_unique<tgtest::DaemonProcess>(TENSORGATE_EMULATED_BINARY, dir.path());
    daemon->mock_client = false;
    daemon->extra_proxy_config = extra;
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

  tgtest::RawClient raw() {
    auto c = tgtest::RawClient::connect_unix(daemon->socket_path());
    EXPECT_TRUE(c.connected());
    return c;
  }

  tgtest::Response ask(tgtest::RawClient& c, uint16_t code, uint64_t mask, const std::vector<uint8_t>& payload,
                       uint32_t model_id = 0, uint64_t tokens = 0) {
    auto req = tgtest::make_request(++next_id, code, payload.size());
    req.ep_id = mask;
    req.args.model.model_id = model_id;
    req.args.model.active_tokens = tokens;
    req.args.model.valid_tokens = static_cast<uint32_t>(tokens);
    EXPECT_TRUE(c.send_request(req, payload));
    auto r = c.read_response(std::chrono::seconds(60));
    EXPECT_TRUE(r) << code;
    if (!r) return {};
    EXPECT_EQ(r->header.resp_id, next_id);
    EXPECT_EQ(r->header.payload_size, r->payload.size());
    return *r;
  }

  // A load by path over the raw protocol: the model id, or 0 after logging the status.
  uint32_t load_raw(tgtest::RawClient& c, uint16_t code, uint64_t mask, const std::string& path,
                    uint32_t* status = nullptr) {
    std::vector<uint8_t> named(path.begin(), path.end());
    named.push_back(0);
    const auto r = ask(c, code, mask, named);
    if (status != nullptr) *status = r.header.status;
    return r.header.status == 0 ? r.header.args.model_load.model_id_t : 0;
  }

  zel::testing::TempDir dir;
  std::unique_ptr<tgtest::DaemonProcess> daemon;
  uint64_t next_id = 0;
};

uint64_t fields(uint32_t status, uint16_t extended, uint8_t category, uint8_t severity) {
  return uint64_t{status} | uint64_t{extended} << 32 | uint64_t{category} << 48 | uint64_t{severity} << 56;
}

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

// A model whose header declares 64 MiB of logits, inside its own tensor,
// asked for prompts by a client with a budget of 16 MiB: each answer is
// refused with 400 instead of the daemon allocating it, and a model of
// ordinary outputs keeps answering on the same connection.
TEST_F(LlmDaemon, AHugeDeclaredOutputIsChargedAndRefusedPastTheBudgets) {
  const zel::testing::NoQuarantine no_quarantine;
  start(1, {},
        "  payload_budget_per_connection: 16777216\n  payload_budget_total: 67108864\n"
        "  payload_budget_per_peer: 16777216\n");
  auto huge = mf::emulated_llm_v2_file();
  const uint32_t rows = 16384;  // 16384 rows of 4096 bytes
  std::memcpy(huge.data() + 42868, &rows, sizeof rows);
  auto c = raw();
  uint32_t status = 0;
  const uint32_t huge_id = load_raw(c, PROXY_REQ_LLM_V2_MODEL_LOAD, 1, write_model("huge.bin", huge), &status);
  ASSERT_EQ(status, 0u) << daemon->log();
  const uint32_t plain_id =
      load_raw(c, PROXY_REQ_LLM_V2_MODEL_LOAD, 1, write_model("v2.bin", mf::emulated_llm_v2_file()), &status);
  ASSERT_EQ(status, 0u) << daemon->log();
  // Resident memory from the second round on: the emulated chip's memory,
  // in the daemon's process, takes the 64 MiB of logits its firmware writes.
  long before = 0;
  for (uint8_t seed = 1; seed < 6; ++seed) {
    if (seed == 2) before = zel::testing::rss_kib(daemon->pid());
    SCOPED_TRACE(int{seed});
    const auto in = bytes_from(seed, prompt_input(true));
    const auto refused = ask(c, PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 1, in, huge_id, 4);
    EXPECT_EQ(refused.header.status, static_cast<uint32_t>(ZT_HOST_OUT_OF_MEMORY)) << daemon->log();
    EXPECT_TRUE(refused.payload.empty());
    const auto answered = ask(c, PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 1, in, plain_id, 4);
    EXPECT_EQ(answered.header.status, 0u) << daemon->log();
    ASSERT_EQ(answered.payload.size(), kLogits + sizeof(infer_stats));
    EXPECT_EQ(std::vector<uint8_t>(answered.payload.begin(), answered.payload.begin() + kLogits),
              reference(kPromptType, in, kLogits));
  }
  const long after = zel::testing::rss_kib(daemon->pid());
  std::printf("resident with a 64 MiB declared output: before %ld KiB, after four more prompts %ld KiB\n", before,
              after);
  EXPECT_LT(after - before, 16 * 1024L);
  EXPECT_NE(daemon->log().find("outputs of 67109024 bytes do not fit the payload budgets"), std::string::npos)
      << daemon->log();
}

// Models by path with a sparse tail to 12 MiB, on one connection with a
// budget of 16 MiB: each is charged whole while it is read, then keeps its
// header alone (the chip holds the rest), so the next one loads beside the
// first (three in all), and each answers prompts.
TEST_F(LlmDaemon, AModelByPathKeepsItsHeaderAloneOnceTheChipHoldsIt) {
  start(1, {},
        "  payload_budget_per_connection: 16777216\n  payload_budget_total: 67108864\n"
        "  payload_budget_per_peer: 16777216\n");
  auto c = raw();
  const long before = zel::testing::rss_kib(daemon->pid());
  std::vector<uint32_t> ids;
  for (int i = 0; i < 3; ++i) {
    const std::string path = write_model("sparse" + std::to_string(i) + ".bin", mf::emulated_llm_v2_file());
    ASSERT_EQ(::truncate(path.c_str(), 12 << 20), 0);
    uint32_t status = 0;
    ids.push_back(load_raw(c, PROXY_REQ_LLM_V2_MODEL_LOAD, 1, path, &status));
    ASSERT_EQ(status, 0u) << "load " << i << " refused: the copies of the earlier ones are still charged\n"
                          << daemon->log();
  }
  const long loaded = zel::testing::rss_kib(daemon->pid());
  // Resident memory counts the emulated chip's, in the daemon's process,
  // which holds the 36 MiB written: printed, not judged.
  std::printf("resident: before %ld KiB, three 12 MiB sparse LLM models loaded %ld KiB\n", before, loaded);
  for (uint8_t seed = 1; seed < 4; ++seed) {
    const auto in = bytes_from(seed, prompt_input(true));
    const auto answered = ask(c, PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 1, in, ids[seed - 1], 4);
    EXPECT_EQ(answered.header.status, 0u) << daemon->log();
    ASSERT_EQ(answered.payload.size(), kLogits + sizeof(infer_stats));
    EXPECT_EQ(std::vector<uint8_t>(answered.payload.begin(), answered.payload.begin() + kLogits),
              reference(kPromptType, in, kLogits));
  }
  EXPECT_NE(daemon->log().find("the LLM model keeps its header"), std::string::npos);
}

TEST_F(LlmDaemon, HeaderAddressesOutsideTheModelAreRefusedAndTheOtherClientKeepsItsOutputs) {
  start(1);
  Session s(daemon->socket_path());
  ASSERT_EQ(s.status, ZT_SUCCESS);
  zt_endpoint* ep = s.group({0});
  ASSERT_NE(ep, nullptr);
  zt_model* m = s.load(ep, write_model("v2.bin", mf::emulated_llm_v2_file()));
  ASSERT_NE(m, nullptr) << daemon->log();
  auto prompt = [&](uint8_t seed) {
    auto in = bytes_from(seed, prompt_input(true));
    std::vector<uint8_t> out(kLogits, 0);
    return s.infer(ep, m, ZT_INFER_TYPE_LLM_PROMPT_PROCESSING, in, out) == ZT_SUCCESS &&
           out == reference(kPromptType, in, kLogits);
  };
  ASSERT_TRUE(prompt(1)) << daemon->log();

  // Where the file's own record places an area, 1 GiB past the layout's base:
  // beyond the hostile model's tensor, in memory another model may hold.
  constexpr uint64_t kFar = 0x90000000ull + 0x40000000ull;
  const struct {
    const char* name;
    size_t at;
  } cases[] = {
      {"embeddings", 48}, {"embedding scales", 56}, {"logits", 88},         {"input area", 168},
      {"output area", 42904}, {"ks area end", 42916},
  };
  auto hostile = raw();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = mf::emulated_llm_v2_file();
    std::memcpy(file.data() + c.at, &kFar, sizeof kFar);
    uint32_t status = 0;
    EXPECT_EQ(load_raw(hostile, PROXY_REQ_LLM_V2_MODEL_LOAD, 1, write_model("h" + std::to_string(++n) + ".bin", file),
                       &status),
              0u);
    EXPECT_EQ(status, static_cast<uint32_t>(ZT_MODEL_LOAD_FAILURE)) << daemon->log();
    EXPECT_TRUE(prompt(static_cast<uint8_t>(10 + n)));
  }
  EXPECT_NE(daemon->log().find("outside the model's tensor"), std::string::npos);
}

TEST_F(LlmDaemon, AnUnloadLetsTheFirmwareForgetTheModelAndItLoadsAgain) {
  start(1);
  Session s(daemon->socket_path());
  zt_endpoint* ep = s.group({0});
  const std::string path = write_model("v2.bin", mf::emulated_llm_v2_file());
  zt_model* m = s.load(ep, path);
  ASSERT_NE(m, nullptr) << daemon->log();
  ASSERT_EQ(zt_model_unload(m), ZT_SUCCESS) << daemon->log();
  s.models.clear();
  EXPECT_NE(daemon->log().find("firmware: LLM_MODEL_UNLOAD cp_idx: 0 answer: 0xfab0fab0"), std::string::npos)
      << daemon->log();
  // The slot is free again in the firmware too.
  zt_model* again = s.load(ep, path);
  ASSERT_NE(again, nullptr) << daemon->log();
  auto in = bytes_from(4, token_input(true));
  std::vector<uint8_t> out(kLogits + kScales, 0);
  ASSERT_EQ(s.infer(ep, again, ZT_INFER_TYPE_LLM_TOKEN_GENERATION, in, out), ZT_SUCCESS);
  EXPECT_EQ(out, reference(kTokenType, in, kLogits + kScales));
}

TEST_F(LlmDaemon, SettingsSteerWhatPromptsAndTokenStepsCarryAndReturn) {
  start(1);
  Session s(daemon->socket_path());
  zt_endpoint* ep = s.group({0});
  ASSERT_NE(ep, nullptr);
  zt_model* m = s.load(ep, write_model("v2.bin", mf::emulated_llm_v2_file()));
  ASSERT_NE(m, nullptr) << daemon->log();

  // Pre-processing on the chip: a first prompt is its tokens alone.
  ASSERT_EQ(s.configure(ep, m, settings(false, false, false, true)), ZT_SUCCESS) << daemon->log();
  auto tokens = bytes_from(7, prompt_input(false));
  std::vector<uint8_t> out(kLogits, 0);
  ASSERT_EQ(s.infer(ep, m, ZT_INFER_TYPE_LLM_PROMPT_PROCESSING, tokens, out), ZT_SUCCESS);
  EXPECT_EQ(out, reference(kPromptType, tokens, kLogits));

  // Off again: the prompt carries embeddings and scales; one byte less is refused.
  ASSERT_EQ(s.configure(ep, m, settings(false, false, false, false)), ZT_SUCCESS);
  auto full = bytes_from(8, prompt_input(true));
  std::vector<uint8_t> short_one(full.begin(), full.end() - 1);
  EXPECT_EQ(s.infer(ep, m, ZT_INFER_TYPE_LLM_PROMPT_PROCESSING, short_one, out), ZT_INFER_FAILURE);
  ASSERT_EQ(s.infer(ep, m, ZT_INFER_TYPE_LLM_PROMPT_PROCESSING, full, out), ZT_SUCCESS);
  EXPECT_EQ(out, reference(kPromptType, full, kLogits));

  // Post-processing on the chip: a token step answers the output area at
  // the position the firmware reports, and that position as accepted tokens.
  ASSERT_EQ(s.configure(ep, m, settings(true, false, false, false)), ZT_SUCCESS);
  for (uint32_t step = 5; step < 8; ++step) {
    auto in = bytes_from(static_cast<uint8_t>(step), token_input(true));
    std::vector<uint8_t> post(Layout::kOutput, 0);
    int32_t accepted = -1;
    ASSERT_EQ(s.infer(ep, m, ZT_INFER_TYPE_LLM_TOKEN_GENERATION, in, post, step, &accepted), ZT_SUCCESS);
    EXPECT_EQ(post, reference(kTokenType, in, Layout::kOutput)) << step;
    EXPECT_EQ(accepted, static_cast<int32_t>(step));
  }
}

TEST_F(LlmDaemon, SharedMemoryStepsReadAndWriteTheRegisteredBuffer) {
  start(1);
  Session s(daemon->socket_path());
  zt_endpoint* ep = s.group({0});
  zt_model* m = s.load(ep, write_model("v2.bin", mf::emulated_llm_v2_file()));
  ASSERT_NE(m, nullptr) << daemon->log();
  constexpr uint32_t kRegion = 64 * 1024;
  constexpr uint32_t kOutAt = 32 * 1024;
  const int fd = ::memfd_create("llm-shm", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kRegion), 0);
  auto* region = static_cast<uint8_t*>(::mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  ASSERT_NE(region, MAP_FAILED);
  zt_shm_descriptor* shm = nullptr;
  ASSERT_EQ(zt_shmfd_register(s.session, fd, kRegion, 0, 0, &shm), ZT_SUCCESS);

  const struct {
    ZT_INFER_TYPE type;
    uint16_t firmware_type;
    uint32_t in;
    uint32_t out;
  } cases[] = {
      {ZT_INFER_TYPE_LLM_PROMPT_PROCESSING, kPromptType, prompt_input(true), kLogits},
      {ZT_INFER_TYPE_LLM_FOLLOWUP_PROMPT_PROCESSING, kPromptType, prompt_input(true), kLogits},
      {ZT_INFER_TYPE_LLM_TOKEN_GENERATION, kTokenType, token_input(true), kLogits + kScales},
  };
  uint8_t seed = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto in = bytes_from(++seed, c.in);
    std::memcpy(region, in.data(), in.size());
    std::memset(region + kOutAt, 0, c.out);
    // The input and the output name the same buffer.
    zt_blob ip{shm, 0, c.in, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
    zt_blob op{shm, kOutAt, c.out, ZT_BLOB_TYPE_SHM_DESCRIPTOR};
    zt_infer_options options{};
    options.infer_type = c.type;
    options.active_tokens = 3;
    options.valid_tokens = 3;
    options.followup_tokens = 2;
    zt_infer_request* request = nullptr;
    ASSERT_EQ(zt_infer_sync_with_options(s.session, ep, m, &ip, &op, 20000, &request, &options), ZT_SUCCESS)
        << daemon->log();
    zt_infer_free(request);
    const auto expected = reference(c.firmware_type, in, c.out);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), region + kOutAt));
  }
  // Every pin the steps took was let go: the buffer unregisters.
  EXPECT_EQ(zt_shmfd_unregister(shm), ZT_SUCCESS);
  ::munmap(region, kRegion);
  ::close(fd);
}

TEST_F(LlmDaemon, ATokenOverflowAnswers569WithoutOutputs) {
  start(1, "answers:\n  - type: 275\n    occurrence: 2\n    action: negative_status\n    value: 0xDEAD0003\n");
  auto c = raw();
  const uint32_t id = load_raw(c, PROXY_REQ_LLM_V2_MODEL_LOAD, 1, write_model("v2.bin", mf::emulated_llm_v2_file()));
  const auto in = bytes_from(3, token_input(true));
  auto first = ask(c, PROXY_REQ_LLM_V2_TOKEN_GEN, 1, in, id, 1);
  EXPECT_EQ(first.header.status, 0u);
  EXPECT_EQ(first.payload.size(), kLogits + kScales + kInferStatsSize);
  auto overflow = ask(c, PROXY_REQ_LLM_V2_TOKEN_GEN, 1, in, id, 2);
  EXPECT_EQ(overflow.header.status, 569u);
  EXPECT_EQ(overflow.header.status_word, fields(569, 28, 1, 0));
  EXPECT_TRUE(overflow.payload.empty());
  // The next step is served again.
  EXPECT_EQ(ask(c, PROXY_REQ_LLM_V2_TOKEN_GEN, 1, in, id, 3).header.status, 0u);
}

// An answer whose command id nothing sent faults the chip, which aborts the
// step waiting for its own: a wait that fails without timing out. The step
// is answered with its own status, without the time-out's diagnosis.
TEST_F(LlmDaemon, AStepWhoseWaitIsAbortedAnswersItsOwnStatusAndIsNoTimeOut) {
  start(1, "answers:\n  - {type: 275, occurrence: 2, action: stray_id, value: 0x0BAD0001}\n");
  auto c = raw();
  uint32_t loaded = 1;
  const uint32_t id =
      load_raw(c, PROXY_REQ_LLM_V2_MODEL_LOAD, 1, write_model("v2.bin", mf::emulated_llm_v2_file()), &loaded);
  ASSERT_EQ(loaded, 0u) << daemon->log();
  const auto in = bytes_from(5, token_input(true));
  EXPECT_EQ(ask(c, PROXY_REQ_LLM_V2_TOKEN_GEN, 1, in, id, 1).header.status, 0u);
  const auto aborted = ask(c, PROXY_REQ_LLM_V2_TOKEN_GEN, 1, in, id, 2);
  // Aborted with the device's flows (702), or its wait by the abort of the
  // device's requests (233), as the reader of the stray answer finds it.
  EXPECT_TRUE(aborted.header.status == ZT_FLOW_ABORTED || aborted.header.status == ZT_ENDPOINT_NOT_AVAILABLE)
      << aborted.header.status << "\n" << daemon->log();
  EXPECT_TRUE(aborted.payload.empty());
  // The daemon writes its buffered lines out every second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const std::string log = daemon->log();
  EXPECT_NE(log.find("Something is wrong, marking device as bad"), std::string::npos) << log;
  EXPECT_EQ(log.find("infer timedout"), std::string::npos) << log;
}

TEST_F(LlmDaemon, SettingsAreRefusedForAnyModelButTheCallersOnOneDevice) {
  start(2);
  auto owner = raw();
  auto other = raw();
  const uint32_t id = load_raw(owner, PROXY_REQ_LLM_V2_MODEL_LOAD, 3, write_model("v2.bin", mf::emulated_llm_v2_file()));
  const auto cnn = mf::build_zel2_model(mf::emulated_model(mf::EmulatorProgram{4096, 1024, 0x5eed, 10}, 0xC0DE3601));
  const auto cnn_answer = ask(owner, PROXY_REQ_MODEL_LOAD, 1, cnn);
  ASSERT_EQ(cnn_answer.header.status, 0u);
  zt_llm_cfg_params params = settings(false, false, false, true);
  const std::vector<uint8_t> record(params.bytes, params.bytes + sizeof params.bytes);
  const std::vector<uint8_t> short_record(record.begin(), record.begin() + 40);

  const struct {
    const char* name;
    tgtest::RawClient* from;
    uint64_t mask;
    uint32_t model;
    const std::vector<uint8_t>* payload;
    uint32_t status;
  } cases[] = {
      {"the owner on one device", &owner, 1, id, &record, 0},
      {"another client", &other, 1, id, &record, 247},
      {"two devices", &owner, 3, id, &record, 247},
      {"a CNN model", &owner, 1, cnn_answer.header.args.model_load.model_id_t, &record, 247},
      {"a 40-byte record", &owner, 2, id, &short_record, 312},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = ask(*c.from, PROXY_REQ_LLM_CFG_PARAM, c.mask, *c.payload, c.model);
    EXPECT_EQ(r.header.status, c.status);
    EXPECT_TRUE(r.payload.empty());
  }
  // None of the refused updates changed chip 2. An inference goes to
  // whichever of the client's chips the balancer picks, not to its mask: with
  // the model left on chip 2 alone, a prompt there still carries embeddings.
  ASSERT_EQ(ask(owner, PROXY_REQ_MODEL_REMOVE, 1, {}, id).header.status, 0u);
  EXPECT_EQ(ask(owner, PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 2, bytes_from(1, prompt_input(false)), id, 4).header.status,
            ZT_INFER_FAILURE);
  EXPECT_EQ(ask(owner, PROXY_REQ_LLM_V2_PROMPT_PROCESSING, 2, bytes_from(1, prompt_input(true)), id, 4).header.status,
            0u);
}

// The first family, which the client library does not send.
TEST_F(LlmDaemon, FirstFamilyPromptsAndTokenStepsHaveFixedSizes) {
  const struct {
    const char* name;
    bool dynamic;
    uint16_t code;
    uint32_t input;
    uint32_t output;
  } cases[] = {
      {"static prompt", false, PROXY_REQ_LLM_PROMPT_PROCESSING, 2097152, 303872},
      {"dynamic token step", true, PROXY_REQ_LLM_TOKEN_GEN, 4096 + 64, 607744},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(1);
    auto client = raw();
    const uint32_t id = load_raw(client, PROXY_REQ_LLM_MODEL_LOAD, 1,
                                 write_model(std::string(c.name) + ".bin", mf::emulated_llm_v1_file(c.dynamic)));
    ASSERT_EQ(id, 12345u) << daemon->log();
    const auto in = bytes_from(9, c.input);
    const auto r = ask(client, c.code, 1, in, id, 6);
    ASSERT_EQ(r.header.status, 0u) << daemon->log();
    EXPECT_EQ(r.header.status_word, 0u);
    ASSERT_EQ(r.payload.size(), c.output + kInferStatsSize);
    const uint16_t type = c.code == PROXY_REQ_LLM_PROMPT_PROCESSING ? kPromptType : kTokenType;
    const auto expected = reference(type, in, c.output);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), r.payload.begin()));
    infer_stats stats{};
    std::memcpy(&stats, r.payload.data() + c.output, kInferStatsSize);
    EXPECT_EQ(uint64_t{stats.hw_total_cycles}, mf::kLlmEmulatorCycles);

    // One byte short: refused before the device is touched.
    const std::vector<uint8_t> short_in(in.begin(), in.end() - 1);
    const auto refused = ask(client, c.code, 1, short_in, id, 6);
    EXPECT_EQ(refused.header.status, 561u);
    EXPECT_EQ(refused.header.status_word, fields(561, 27, 1, 1));
    EXPECT_TRUE(refused.payload.empty());

    // Another first-format file shares the one id and is refused.
    uint32_t status = 0;
    load_raw(client, PROXY_REQ_LLM_MODEL_LOAD, 1,
             write_model(std::string(c.name) + "-other.bin", mf::emulated_llm_v1_file(!c.dynamic, 1)), &status);
    EXPECT_EQ(status, 520u);
    daemon.reset();
  }
}

}  // namespace
