// Model loads by every request code, partial loads, parameter queries,
// unload and the language-model configuration, against the fake proxy.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ApiModelSupport.hpp"
#include "client/Client.hpp"

namespace zel::api_test {
namespace {

struct LoadCase {
  const char* label;
  ZT_MODEL_TYPE model_type;
  uint8_t load_flags;
  bool llm_file;
  uint16_t code;
  bool path_payload;
  FakeProxy::Transport transport = FakeProxy::Transport::Unix;
};

class ApiModelLoadTest : public ::testing::TestWithParam<LoadCase> {};

TEST_P(ApiModelLoadTest, SendsTheRequestCodeAndPayloadOfTheModelType) {
  const LoadCase& c = GetParam();
  ApiProxy proxy(c.transport);
  answer_loads(proxy);
  ApiSession session(proxy, c.transport);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  zel::testing::TempDir dir;
  const auto path = dir / "model.bin";
  const auto bytes = c.llm_file ? mf::llm_model_file(mf::llm_v2_header()) : mf::build_zel2_model(small_model());
  mf::write_model_file(path, bytes);
  zt_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  zt_endpoint* all = nullptr;
  ASSERT_EQ(zt_endpoint_get_default_group(session.get(), ZT_ENDPOINT_DEFAULT_GROUP_ALL, &all), ZT_SUCCESS);

  zt_model* model = nullptr;
  zt_model_options options{};
  options.name = "mine";
  options.priority = ZT_MODEL_PRIORITY_LEVEL_LOW;
  options.model_type = c.model_type;
  options.load_flags = c.load_flags;
  ASSERT_EQ(zt_model_load_from_file_with_options(session.get(), all, path.c_str(), &model, &options), ZT_SUCCESS);
  ASSERT_NE(model, nullptr);

  auto frames = proxy.frames(c.code);
  ASSERT_EQ(frames.size(), 1u);
  const std::string text = path.string();
  const std::vector<uint8_t> expected =
      c.path_payload ? std::vector<uint8_t>(text.c_str(), text.c_str() + text.size() + 1) : bytes;
  EXPECT_EQ(frames[0].payload, expected);
  EXPECT_EQ(field(frames[0].header.payload_size), expected.size());
  EXPECT_EQ(field(frames[0].header.ep_id), 3u);
  EXPECT_EQ(field(frames[0].header.req_ret_type), 2u);
  EXPECT_EQ(field(frames[0].header.echo_tag), 0xffu);
  EXPECT_EQ(model->handle->model_id, kModelId);
  EXPECT_EQ(model->handle->ep_mask, 3u);
  EXPECT_EQ(model->endpoint->count, 2);
  EXPECT_STREQ(model->name, "mine");
  EXPECT_EQ(model->session, session.get());
  if (c.llm_file) {
    EXPECT_EQ(model->ip_params, nullptr);
    ASSERT_NE(model->llm_params, nullptr);
  } else {
    ASSERT_NE(model->ip_params, nullptr);
    EXPECT_EQ(model->num_inputs, 1);
    EXPECT_EQ(model->ip_params[0].size, kInputBytes);
  }
  EXPECT_EQ(zt_model_free_parameters(model), ZT_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, ApiModelLoadTest,
    // Over the local socket a CNN file goes by path whatever the flag says;
    // over TCP the proxy cannot open the client's files.
    ::testing::Values(LoadCase{"ModelBytesOverTcp", ZT_MODEL_TYPE_ZEL2_CNN, 0, false, 60, false,
                               FakeProxy::Transport::Tcp},
                      LoadCase{"ModelFileByPathOverUnix", ZT_MODEL_TYPE_ZEL2_CNN, 0, false, 65, true},
                      LoadCase{"ModelPath", ZT_MODEL_TYPE_ZEL2_CNN, 1, false, 65, true},
                      LoadCase{"Llm", ZT_MODEL_TYPE_ZEL2_LLM, 0, true, 63, true},
                      LoadCase{"LlmV2", ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2, 0, true, 64, true}),
    [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.label); });

// The proxy takes only names from the root: a relative name reaches it made
// absolute against this process's directory, whichever road sends a name.
TEST(ApiModelTest, RelativeNamesReachTheProxyFromTheRoot) {
  zel::testing::TempDir dir;
  mf::write_model_file(dir / "net.bin", mf::build_zel2_model(small_model()));
  mf::write_model_file(dir / "llm.bin", mf::llm_model_file(mf::llm_v2_header()));
  struct Back {
    std::filesystem::path to = std::filesystem::current_path();
    ~Back() {
      std::error_code ignored;
      std::filesystem::current_path(to, ignored);
    }
  } back;
  std::filesystem::current_path(dir.path());
  struct Case {
    const char* name;
    ZT_MODEL_TYPE type;
    uint8_t flags;
    uint16_t code;
  };
  for (const Case c : {Case{"net.bin", ZT_MODEL_TYPE_ZEL2_CNN, 0, 65}, Case{"./net.bin", ZT_MODEL_TYPE_ZEL2_CNN, 1, 65},
                       Case{"llm.bin", ZT_MODEL_TYPE_ZEL2_LLM_DYN_V2, 0, 64}}) {
    SCOPED_TRACE(c.name);
    ApiProxy proxy;
    answer_loads(proxy);
    ApiSession session(proxy);
    zt_endpoint* all = nullptr;
    ASSERT_EQ(zt_endpoint_get_default_group(session.get(), ZT_ENDPOINT_DEFAULT_GROUP_ALL, &all), ZT_SUCCESS);
    zt_model* model = nullptr;
    zt_model_options options{};
    options.name = "relative";
    options.model_type = c.type;
    options.load_flags = c.flags;
    EXPECT_EQ(zt_model_load_from_file_with_options(session.get(), all, c.name, &model, &options), ZT_SUCCESS);
    const auto frames = proxy.frames(c.code);
    ASSERT_EQ(frames.size(), 1u);
    const std::string absolute = std::filesystem::absolute(c.name).string();
    EXPECT_EQ(frames[0].payload, std::vector<uint8_t>(absolute.c_str(), absolute.c_str() + absolute.size() + 1));
    if (model != nullptr) zt_model_free_parameters(model);
  }
}

TEST(ApiModelTest, LoadWithFlagsSendsTheLlmCodeWithThePath) {
  ApiProxy proxy;
  answer_loads(proxy);
  ApiSession session(proxy);
  zel::testing::TempDir dir;
  const auto path = dir / "llm.bin";
  mf::write_model_file(path, mf::llm_model_file(mf::llm_v1_header(true)));
  zt_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  zt_model* model = nullptr;
  ASSERT_EQ(zt_model_load_from_file_with_flags(session.get(), &list[0], path.c_str(), "llm",
                                               ZT_MODEL_PRIORITY_LEVEL_MEDIUM, 0, 1, &model),
            ZT_SUCCESS);
  ASSERT_EQ(proxy.count(63), 1u);
  ASSERT_NE(model->llm_params, nullptr);
  EXPECT_EQ(model->llm_params->vocab_size, 151936u);
  EXPECT_EQ(model->llm_params->special_token_ids[2], 151643u);
  zt_model_free_parameters(model);
}

// A by-path load the proxy could not open as this process falls back to the
// bytes, which this process could read; any other refusal stands.
TEST(ApiModelTest, APathLoadTheProxyCannotOpenFallsBackToTheBytes) {
  struct Case {
    uint32_t refusal;
    bool bytes_follow;
  };
  for (const Case c : {Case{ZT_OPERATION_NOT_PERMITTED, true}, Case{ZT_RESOURCE_NOT_FOUND, true},
                       Case{ZT_MODEL_PARSE_FAILURE, false}, Case{ZT_INVALID_VALUE, false}}) {
    SCOPED_TRACE(c.refusal);
    ApiProxy proxy;
    answer_loads(proxy);
    proxy.answer_with(65, c.refusal);
    ApiSession session(proxy);
    zel::testing::TempDir dir;
    const auto path = dir / "model.bin";
    const auto bytes = mf::build_zel2_model(small_model());
    mf::write_model_file(path, bytes);
    zt_endpoint* list = nullptr;
    int count = 0;
    ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
    zt_model* model = nullptr;
    const zt_status_code status =
        zt_model_load_from_file(session.get(), &list[0], path.c_str(), "net", ZT_MODEL_PRIORITY_LEVEL_HIGH, &model);
    EXPECT_EQ(proxy.count(65), 1u);
    if (c.bytes_follow) {
      EXPECT_EQ(status, ZT_SUCCESS);
      const auto frames = proxy.frames(60);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].payload, bytes);
      ASSERT_NE(model, nullptr);
      EXPECT_EQ(model->handle->model_id, kModelId);
    } else {
      EXPECT_EQ(status, c.refusal);
      EXPECT_EQ(proxy.count(60), 0u);
      EXPECT_EQ(model, nullptr);
    }
    if (model != nullptr) zt_model_free_parameters(model);
  }
}

// Files this process cannot read, or that are no regular file, fail as they
// did when the bytes were read here, and nothing reaches the proxy.
TEST(ApiModelTest, UnreadableAndOddFilesFailWithTheStatusOfTheRead) {
  ApiProxy proxy;
  answer_loads(proxy);
  ApiSession session(proxy);
  zel::testing::TempDir dir;
  zt_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  const auto empty = dir / "empty.bin";
  mf::write_model_file(empty, {});
  const auto folder = dir / "folder";
  std::filesystem::create_directories(folder);
  for (const auto& path : {empty, folder}) {
    SCOPED_TRACE(path.string());
    zt_model* model = nullptr;
    const zt_status_code status =
        zt_model_load_from_file(session.get(), &list[0], path.c_str(), "net", ZT_MODEL_PRIORITY_LEVEL_HIGH, &model);
    EXPECT_NE(status, ZT_SUCCESS);
    EXPECT_EQ(model, nullptr);
  }
  EXPECT_EQ(proxy.count(65), 0u);
  EXPECT_EQ(proxy.count(60), 0u);
}

// Another process cuts the model file short and writes it again while it is
// loaded by path, over and over: each load ends with a status (the parse
// failing when the file was short), never with a signal.
TEST(ApiModelTest, AFileCutShortDuringALoadByPathGivesAStatusNeverASignal) {
  ApiProxy proxy;
  answer_loads(proxy);
  ApiSession session(proxy);
  ASSERT_EQ(session.status(), ZT_SUCCESS);
  zt_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  zel::testing::TempDir dir;
  const auto path = dir / "model.bin";
  auto description = small_model();
  // Many layer entries, whose tables the parse walks for a while, and a
  // large section, so that the tables and the file's end lie pages apart.
  for (int32_t i = 0; i < 100000; ++i) description.extra_layers.push_back({1000 + i, i, 64});
  description.sections[2] = std::vector<uint8_t>(4u << 20, 0x5a);
  const auto bytes = mf::build_zel2_model(description);
  mf::write_model_file(path, bytes);

  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Whole for a moment, then cut to nothing: loads that began on the
    // whole file meet the cut while they parse.
    while (!stop.load()) {
      if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      if (::ftruncate(fd, 0) != 0) break;
    }
    ::close(fd);
  });
  constexpr int kRounds = 200;
  int loaded = 0;
  for (int round = 0; round < kRounds; ++round) {
    zt_model* model = nullptr;
    const zt_status_code status =
        zt_model_load_from_file(session.get(), &list[0], path.c_str(), "net", ZT_MODEL_PRIORITY_LEVEL_HIGH, &model);
    EXPECT_EQ(status == ZT_SUCCESS, model != nullptr) << round << " " << status;
    if (model != nullptr) {
      ++loaded;
      EXPECT_EQ(model->num_inputs, 1) << round;
      zt_model_free_parameters(model);
    }
  }
  stop.store(true);
  cutter.join();
  // Whole again, the file loads.
  mf::write_model_file(path, bytes);
  zt_model* model = nullptr;
  ASSERT_EQ(zt_model_load_from_file(session.get(), &list[0], path.c_str(), "net", ZT_MODEL_PRIORITY_LEVEL_HIGH, &model),
            ZT_SUCCESS);
  EXPECT_EQ(model->ip_params[0].size, kInputBytes);
  zt_model_free_parameters(model);
  RecordProperty("rounds_loaded", loaded);
}

TEST(ApiModelTest, PartialLoadGroupsOnlyTheEndpointsThatLoaded) {
  ApiProxy proxy;
  answer_loads(proxy, ZT_PARTIAL_SUCCESS, 2);
  ApiSession session(proxy);
  zt_endpoint* all = nullptr;
  zt_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  ASSERT_EQ(zt_endpoint_get_default_group(session.get(), ZT_ENDPOINT_DEFAULT_GROUP_ALL, &all), ZT_SUCCESS);
  zt_blob blob = malloc_blob(mf::build_zel2_model(small_model()));
  zt_model* model = nullptr;
  ASSERT_EQ(zt_model_load_from_blob(session.get(), all, &blob, "part", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model),
            ZT_PARTIAL_SUCCESS);
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->endpoint->count, 1);
  EXPECT_EQ(model->endpoint->mask, 1u);
  zt_model_free_parameters(model);  // frees the blob as well
}

TEST(ApiModelTest, ProxyFailureAndOversizeModelsHandOutNoRecord) {
  ApiProxy proxy;
  answer_loads(proxy, ZT_MODEL_LOAD_FAILURE);
  ApiSession session(proxy);
  zt_endpoint* list = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  zt_blob blob = malloc_blob(mf::build_zel2_model(small_model()));
  zt_model* model = nullptr;
  EXPECT_EQ(zt_model_load_from_blob(session.get(), &list[0], &blob, "x", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model),
            ZT_MODEL_LOAD_FAILURE);
  EXPECT_EQ(model, nullptr);
  // A size that the header's field cannot carry is refused before anything is read or sent.
  const size_t loads = proxy.count(60);
  zt_blob huge{blob.data, 0, (uint64_t{1} << 32) + 5, ZT_BLOB_TYPE_RAW_POINTER};
  EXPECT_EQ(zt_model_load_from_blob(session.get(), &list[0], &huge, "x", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model),
            ZT_MODEL_INVALID_MODEL_FILE);
  EXPECT_EQ(proxy.count(60), loads);
  std::free(blob.data);
}

TEST(ApiModelTest, ParameterQueriesNeedNoProxy) {
  zel::testing::TempDir dir;
  const auto path = dir / "model.zel2";
  mf::write_model_file(path, mf::build_zel2_model(small_model(2, {"a", ""})));
  zt_model* model = nullptr;
  ASSERT_EQ(zt_model_get_parameters_from_file(path.c_str(), &model), ZT_SUCCESS);
  EXPECT_EQ(model->session, nullptr);
  EXPECT_EQ(model->endpoint, nullptr);
  EXPECT_STREQ(model->name, "noname");
  EXPECT_EQ(model->handle->model_id, 0u);
  EXPECT_EQ(model->num_inputs, 2);
  EXPECT_EQ(model->num_outputs, 2);
  EXPECT_STREQ(model->op_params[0].src_graph_layer_name, "a");
  EXPECT_STREQ(model->op_params[1].src_graph_layer_name, "unavailable");
  ASSERT_NE(model->ip_params[0].preproc->scale, nullptr);
  EXPECT_EQ(model->num_compiler_stats, 2);
  EXPECT_STREQ(model->compiler_stats[1].stat_name, "NA");
  zt_model* other = nullptr;
  ASSERT_EQ(zt_model_get_parameters_from_file(path.c_str(), &other), ZT_SUCCESS);
  EXPECT_EQ(zt_model_compare_handles(model->handle, other->handle), 1);
  EXPECT_EQ(zt_model_compare_handles(model->handle, nullptr), 0);
  zt_model_free_parameters(other);
  zt_model_free_parameters(model);

  zt_model* untouched = reinterpret_cast<zt_model*>(0x1);
  EXPECT_EQ(zt_model_get_parameters_from_file((dir / "missing").c_str(), &untouched), ZT_MODEL_INVALID_MODEL_FILE);
  EXPECT_EQ(untouched, reinterpret_cast<zt_model*>(0x1));
  EXPECT_EQ(zt_model_free_parameters(nullptr), ZT_INVALID_HOST_PTR);
}

TEST(ApiModelTest, MissingFileIsRefusedWithItsRecord) {
  ApiProxy proxy;
  ApiSession session(proxy);
  zt_endpoint endpoint{};
  zt_model* model = nullptr;
  const zt_status_info info = zt_model_load_from_file_s(session.get(), &endpoint, "/nonexistent/model", "x",
                                                        ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model);
  EXPECT_EQ(info.status, ZT_MODEL_LOAD_FAILURE);
  EXPECT_EQ(info.extended_code, 14u);
  EXPECT_EQ(info.severity, 1u);
}

TEST(ApiModelTest, UnloadSendsTheModelAndKeepsTheRecordWhenItFails) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  zt_model* model = loaded.get();
  proxy.answer_status(PROXY_REQ_MODEL_REMOVE, ZT_MODEL_UNLOAD_FAILURE);
  EXPECT_EQ(zt_model_unload(model), ZT_MODEL_UNLOAD_FAILURE);
  EXPECT_EQ(model->handle->model_id, kModelId);  // still valid

  proxy.answer_status(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
  EXPECT_EQ(zt_model_unload(model), ZT_SUCCESS);
  auto frames = proxy.frames(PROXY_REQ_MODEL_REMOVE);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(field(frames[1].header.ep_id), 1u);
  EXPECT_EQ(field(frames[1].header.args.model.model_id), kModelId);
  EXPECT_EQ(field(frames[1].header.payload_size), 0u);
  loaded.forget();
}

// The proxy answers every load of one file with the same model id and keeps
// one use per client and endpoint: each record's unload gives back the
// endpoints that no other load of the session still holds, and every record
// unloads, in either order.
TEST(ApiModelTest, LoadsOfTheSameModelEachUnloadWhatOnlyTheyHold) {
  ApiProxy proxy;
  answer_loads(proxy);
  proxy.answer_status(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
  ApiSession session(proxy);
  zt_endpoint* list = nullptr;
  zt_endpoint* all = nullptr;
  int count = 0;
  ASSERT_EQ(zt_endpoint_get_list(session.get(), &list, &count), ZT_SUCCESS);
  ASSERT_EQ(count, 2);
  ASSERT_EQ(zt_endpoint_get_default_group(session.get(), ZT_ENDPOINT_DEFAULT_GROUP_ALL, &all), ZT_SUCCESS);
  auto load = [&](zt_endpoint* on) {
    zt_blob blob = malloc_blob(mf::build_zel2_model(small_model()));
    zt_model* model = nullptr;
    EXPECT_EQ(zt_model_load_from_blob(session.get(), on, &blob, "same", ZT_MODEL_PRIORITY_LEVEL_MEDIUM, &model),
              ZT_SUCCESS);
    return model;
  };
  auto removed_masks = [&] {
    std::vector<uint64_t> masks;
    for (const auto& frame : proxy.frames(PROXY_REQ_MODEL_REMOVE)) masks.push_back(field(frame.header.ep_id));
    return masks;
  };
  // Both endpoints, then the first alone: the wider load gives back only
  // the second endpoint, the narrower one the first.
  zt_model* wide = load(all);
  zt_model* narrow = load(&list[0]);
  ASSERT_NE(wide, nullptr);
  ASSERT_NE(narrow, nullptr);
  EXPECT_EQ(zt_model_unload(wide), ZT_SUCCESS);
  EXPECT_EQ(removed_masks(), (std::vector<uint64_t>{2}));
  EXPECT_EQ(zt_model_unload(narrow), ZT_SUCCESS);
  EXPECT_EQ(removed_masks(), (std::vector<uint64_t>{2, 1}));
  // The same endpoints twice: the first unload leaves the model loaded.
  zt_model* first = load(all);
  zt_model* second = load(all);
  EXPECT_EQ(zt_model_unload(second), ZT_SUCCESS);
  EXPECT_EQ(removed_masks().size(), 2u);
  EXPECT_EQ(zt_model_unload(first), ZT_SUCCESS);
  EXPECT_EQ(removed_masks(), (std::vector<uint64_t>{2, 1, 3}));
  // Nothing is left counted: a new load and its unload go out again.
  zt_model* again = load(&list[1]);
  EXPECT_EQ(zt_model_unload(again), ZT_SUCCESS);
  EXPECT_EQ(removed_masks(), (std::vector<uint64_t>{2, 1, 3, 2}));
}

TEST(ApiModelTest, UnloadAfterTheConnectionEndedReleasesTheRecord) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  zt_session* handle = session.get();
  proxy.fake().close_connections();
  ASSERT_TRUE(eventually([&] { return !tvx::wox::client_lib::Client::get_instance()->get_session_obj(handle); }));
  // Nothing is written to the dead socket, and the record is freed all the
  // same (the sanitizer build sees a leak otherwise).
  EXPECT_EQ(zt_model_unload(loaded.get()), ZT_SUCCESS);
  loaded.forget();
  EXPECT_EQ(proxy.count(PROXY_REQ_MODEL_REMOVE), 0u);
}

TEST(ApiModelTest, LlmConfigurationCarriesTheBytesAndTheModel) {
  ApiProxy proxy;
  ApiSession session(proxy);
  LoadedModel loaded(proxy, session, small_model());
  ASSERT_EQ(loaded.status(), ZT_SUCCESS);
  zt_llm_cfg_params params{};
  for (size_t i = 0; i < sizeof params.bytes; ++i) params.bytes[i] = static_cast<uint8_t>(i + 1);
  proxy.answer_status(PROXY_REQ_LLM_CFG_PARAM, ZT_SUCCESS);
  EXPECT_EQ(zt_model_set_llm_cfg_params(session.get(), loaded.endpoint(), loaded.get(), &params), ZT_SUCCESS);
  auto frames = proxy.frames(PROXY_REQ_LLM_CFG_PARAM);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, std::vector<uint8_t>(params.bytes, params.bytes + 48));
  EXPECT_EQ(field(frames[0].header.args.model.model_id), kModelId);
  proxy.answer_status(PROXY_REQ_LLM_CFG_PARAM, ZT_FAILURE_UNKOWN);
  EXPECT_EQ(zt_model_set_llm_cfg_params(session.get(), loaded.endpoint(), loaded.get(), &params),
            ZT_MODEL_SET_LLM_CFG_PARAMS_FAILED);
}

// Model loads answered with this header status and status word.
void answer_loads_with(ApiProxy& proxy, uint32_t header_status, uint64_t word, uint64_t failed_mask = 0) {
  proxy.answer_endpoints(endpoint_records({1, 1}));
  proxy.answer_with(PROXY_REQ_MODEL_LOAD, header_status, {}, [word, failed_mask](proxy_resp& response) {
    response.status_word = word;
    response.args.model_load.ep_id = failed_mask;
    response.args.model_load.model_id_t = kModelId;
  });
}

// A session with its endpoints listed and a blob of small_model() to load,
// which stays the test's: only a refused load is tried with it.
struct RefusedLoad {
  explicit RefusedLoad(ApiProxy& proxy) : session(proxy) {
    listed = zt_endpoint_get_list(session.get(), &list, &count);
  }
  ~RefusedLoad() { std::free(blob.data); }
  zt_status_info load(zt_endpoint* endpoint, zt_model** model) {
    zt_model_options options{};
    options.name = "x";
    options.priority = ZT_MODEL_PRIORITY_LEVEL_MEDIUM;
    options.model_type = ZT_MODEL_TYPE_ZEL2_CNN;
    return zt_model_load_from_blob_with_options_s(session.get(), endpoint, &blob, model, &options);
  }

  ApiSession session;
  zt_endpoint* list = nullptr;
  int count = 0;
  zt_status_code listed = ZT_FAILURE_UNKOWN;
  zt_blob blob = malloc_blob(mf::build_zel2_model(small_model()));
};

// A refused load frees nothing of the caller's: the group made by the
// application stays usable (the sanitizer build catches a use after free).
TEST(ApiModelTest, RefusedLoadLeavesTheCallersGroupUsable) {
  const struct {
    const char* name;
    uint32_t header_status;
    uint64_t word;
  } cases[] = {{"refused in the word", ZT_MODEL_LOAD_FAILURE, ZT_MODEL_LOAD_FAILURE},
               {"refused in the header only", ZT_MODEL_LOAD_FAILURE, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiProxy proxy;
    answer_loads_with(proxy, c.header_status, c.word);
    RefusedLoad setup(proxy);
    ASSERT_EQ(setup.listed, ZT_SUCCESS);
    zt_endpoint* members[] = {&setup.list[0], &setup.list[1]};
    zt_endpoint* group = nullptr;
    ASSERT_EQ(zt_endpoint_create_group(setup.session.get(), members, 2, &group), ZT_SUCCESS);
    zt_model* model = nullptr;
    EXPECT_EQ(setup.load(group, &model).status, ZT_MODEL_LOAD_FAILURE);
    EXPECT_EQ(model, nullptr);
    EXPECT_EQ(group->count, 2);
    EXPECT_EQ(group->mask, 3u);
    // Used again for a load, then freed by its owner.
    EXPECT_EQ(setup.load(group, &model).status, ZT_MODEL_LOAD_FAILURE);
    EXPECT_EQ(zt_endpoint_free_group(group), ZT_SUCCESS);
  }
}

// The header's status is the answer; a status word of 0 beside it does not
// make the load a success.
TEST(ApiModelTest, HeaderStatusOfALoadIsJudgedBeforeTheWord) {
  ApiProxy proxy;
  answer_loads_with(proxy, ZT_MODEL_LOAD_FAILURE, 0);
  RefusedLoad setup(proxy);
  ASSERT_EQ(setup.listed, ZT_SUCCESS);
  zt_model* model = nullptr;
  EXPECT_EQ(setup.load(&setup.list[0], &model).status, ZT_MODEL_LOAD_FAILURE);
  EXPECT_EQ(model, nullptr);
}

// A load whose loaded endpoints are none of the list's leaves the model on
// the proxy with no record to unload it by: the library unloads it itself.
TEST(ApiModelTest, LoadOnNoListedEndpointIsUnloadedAgain) {
  const struct {
    const char* name;
    uint64_t failed_mask;
  } cases[] = {{"every endpoint failed", 1}, {"an endpoint outside the list", 1 | 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiProxy proxy;
    answer_loads_with(proxy, ZT_SUCCESS, 0, c.failed_mask);
    proxy.answer_status(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
    RefusedLoad setup(proxy);
    ASSERT_EQ(setup.listed, ZT_SUCCESS);
    zt_model* model = nullptr;
    EXPECT_NE(setup.load(&setup.list[0], &model).status, ZT_SUCCESS);
    EXPECT_EQ(model, nullptr);
    auto removes = proxy.frames(PROXY_REQ_MODEL_REMOVE);
    ASSERT_EQ(removes.size(), 1u);
    EXPECT_EQ(field(removes[0].header.args.model.model_id), kModelId);
  }
}

}  // namespace
}  // namespace zel::api_test
