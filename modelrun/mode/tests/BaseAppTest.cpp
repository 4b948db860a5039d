// The base application against a scripted proxy on a real Unix socket:
// endpoint groups, model loads, blob names, guards, exit, statistics
// registration and the LLM settings.
#include "mode/BaseApp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "LlmModelFile.hpp"
#include "ModelFileIo.hpp"
#include "ProxyAnswers.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "api/StatisticsConversions.hpp"
#include "app/stats/Stats.hpp"
#include "llm/LlmModelLoad.hpp"

namespace {

namespace fs = std::filesystem;
namespace mf = zel::testing::model_files;
using tvx::wox::modelrun::config::ModelParameters;
using tvx::wox::modelrun::config::ModelrunParameters;
using tvx::wox::modelrun::mode::BaseApp;
using zel::testing::EndpointSpec;
using zel::testing::ScriptedProxy;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr uint32_t kPci = ZT_ENDPOINT_HOST_INTERFACE_PCIE;
constexpr uint32_t kUsb = ZT_ENDPOINT_HOST_INTERFACE_USB;

// Builds one model entry with a fixed batch size of 4. The path stays empty for tests that only
// make endpoint groups; tests that load a model through it pass model_path_.
ModelParameters model(const std::string& name, std::vector<std::string> ep_list, const std::string& path = "") {
  ModelParameters m;
  m.name = name;
  m.path = path;
  m.ep_list = std::move(ep_list);
  m.batch_size = 4;
  return m;
}

// The process id keeps parallel test processes apart and the counter keeps calls within one
// process apart, so no two tests register the same shared memory file.
std::string area_path() {
  static std::atomic<int> counter{0};
  return "/dev/shm/modelrun_baseapp_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".shm";
}

// Tests change params_ first and then build the app, which is given a pointer to it. Loaded models
// and open sessions are collected in loaded_ and sessions_ and released by the destructor, so a
// failed check in the middle of a test does not leak them.
class BaseAppTest : public ::testing::Test {
 protected:
  // The three endpoints fix the masks used below: bits 0 and 1 are PCIe (0b011), bit 2 is USB
  // (0b100) and all of them make 0b111. Model loads get no answer here, so each test that loads
  // scripts its own statuses.
  BaseAppTest() {
    // Endpoints 0 and 1 on PCIe, 2 on USB.
    proxy_.answer_endpoints({{0, kPci, 1, 0}, {1, kPci, 2, 0}, {2, kUsb, 3, 12}});
    proxy_.answer_with(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
    proxy_.answer_with(PROXY_REQ_CLIENT_REGSHM, ZT_SUCCESS);
    proxy_.answer_with(PROXY_REQ_CLIENT_UNREGSHM, ZT_SUCCESS);
    params_.connection.type = "unix";
    params_.connection.sock_file = proxy_.address();
    params_.mode.type = "infer";
    params_.mode.infer.type = "sync";
    mf::write_model_file(model_path_, mf::build_zel2_model(two_input_model()));
  }
  // Models are unloaded before the sessions close, while the sessions they were loaded through are
  // still open. proxy_ is a member and is destroyed only after this body, so it can still answer
  // the remove requests.
  ~BaseAppTest() override {
    for (zt_model* m : loaded_) zt_model_unload(m);
    for (zt_session* s : sessions_) zt_session_close(s);
  }

  // Copies the first input so that there are two, then gives each its own blob id (100 and 101),
  // order and names. The blob name test expects exactly these values; the layer ids are left as
  // they come.
  static mf::Zel2Model two_input_model() {
    mf::Zel2Model m = mf::classification_model();
    m.inputs.resize(2, m.inputs.front());
    for (int i = 0; i < 2; ++i) {
      m.inputs[i].blob_id = 100 + i;
      m.inputs[i].io_order = i;
      m.inputs[i].name = "in" + std::to_string(i);
      m.inputs[i].blob_name = "data" + std::to_string(i);
    }
    return m;
  }

  // Connected, with the endpoint list read.
  std::unique_ptr<BaseApp> connected_app(const std::string& name = "TestApp") {
    // Failures in this helper use EXPECT because the ASSERT macros return without a value, which a
    // function that returns the app cannot do. A test therefore goes on after a failed connect.
    auto app = std::make_unique<BaseApp>(name, &params_);
    EXPECT_EQ(app->connect(), ZT_SUCCESS);
    // The fixture closes this session, since exit() leaves it open. A test that closes it itself
    // must also take it off sessions_, or it is closed twice.
    sessions_.push_back(app->get_telvix_proxy_session());
    app->set_end_point_list();
    EXPECT_GT(app->get_ep_count(), 0);
    return app;
  }

  // An absent group becomes an empty optional, so one comparison with the wanted mask checks both
  // whether the group exists and which endpoints it holds.
  std::optional<uint64_t> group_mask(BaseApp& app, uint64_t key) {
    const auto group = app.get_ep_handle()->at(key);
    if (!group) return std::nullopt;
    return (*group)->mask;
  }

  // Hands the app's models to the destructor for unloading. Call it once per app and after
  // load_models(), because a handle listed twice would be unloaded twice. LLM loads sit in a
  // separate table and have to be added by hand.
  void keep_loaded(BaseApp& app) {
    for (zt_model* m : app.get_model_handle()->values()) loaded_.push_back(m);
  }

  zel::testing::TempDir dir_;
  // Initialised from dir_, so it has to stay declared after it.
  std::string model_path_ = (dir_ / "net.zel2").string();
  ScriptedProxy proxy_;
  ModelrunParameters params_;
  std::vector<zt_model*> loaded_;
  std::vector<zt_session*> sessions_;
};

// All the cases go through one app as models m0 to m8, so the test also shows that a bad list for
// one model does not stop the groups of those after it.
TEST_F(BaseAppTest, EndpointListEntriesBecomeGroups) {
  struct Case {
    std::vector<std::string> ep_list;
    std::optional<uint64_t> mask;  // none: the model gets no group
    std::vector<std::string> recorded;
    std::string message;  // a line the model's entry logs
  };
  // A word such as "pci" takes every endpoint of its kind and drops the index after it: {"pci",
  // "3"} gives 0b011 and records only "pci", so 3 is never range checked. Plain indices set one
  // bit each, so {"0", "2"} gives 1 + 4 = 0b101. One bad index voids the whole list: {"0", "5"}
  // makes no group even though 0 is valid, yet the list is still recorded.
  const std::vector<Case> cases{
      {{"all"}, 0b111, {"all"}, "creation of endpoint group successful: model= m0"},
      {{"pci", "3"}, 0b011, {"pci"}, "creation of endpoint group successful: model= m1"},
      {{"usb"}, 0b100, {"usb"}, "creation of endpoint group successful: model= m2"},
      {{"0", "2"}, 0b101, {"0", "2"}, "creation of endpoint group successful: model= m3"},
      {{"0", "5"},
       std::nullopt,
       {"0", "5"},
       "given ep doesn't fall in the valid range: endpoint= 5 model= m4 endpoint count= 3"},
      {{"-1"}, std::nullopt, {"-1"}, "given ep doesn't fall in the valid range: endpoint= -1 model= m5"},
      // A plain conversion would have taken endpoint 0 for these.
      {{"1", "two"}, std::nullopt, {"1", "two"}, "ep_list entry is not an endpoint index: model= m6 entry= two"},
      {{"1x"}, std::nullopt, {"1x"}, "creation of endpoint failed: model= m7"},
      {{}, std::nullopt, {}, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    params_.mode.infer.sync.models[i] = model("m" + std::to_string(i), cases[i].ep_list);
  auto app = connected_app();

  ::testing::internal::CaptureStderr();
  app->create_endpoint_group();
  // Only what create_endpoint_group() logs is captured; connecting and listing happened before.
  const std::string log = ::testing::internal::GetCapturedStderr();

  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("model m" + std::to_string(i));
    EXPECT_EQ(group_mask(*app, i), cases[i].mask);
    EXPECT_EQ(app->get_endpoint_group()->at(i), cases[i].recorded);
    if (!cases[i].message.empty()) {
      EXPECT_THAT(log, HasSubstr(cases[i].message));
    }
    // Each refused list ends with this general line, whatever more exact message came before it.
    // That applies to m4 to m7; m8 has an empty list and is left out.
    if (!cases[i].mask && !cases[i].ep_list.empty()) {
      EXPECT_THAT(log, HasSubstr("creation of endpoint failed: model= m" + std::to_string(i)));
    }
  }
  // The model with an empty list is passed over silently.
  EXPECT_THAT(log, Not(HasSubstr("m8")));
  // The groups are those of m0 to m3.
  EXPECT_EQ(app->get_ep_handle()->size(), 4u);
  app->exit();
}

// A sync model is configured, but the mode type is not one that uses it, so it must be ignored.
// The app is never connected, which shows that both calls manage without a session in such a mode.
TEST_F(BaseAppTest, ModesWithoutModelsMakeEmptyTables) {
  params_.mode.type = "ifc_perf";
  params_.mode.infer.sync.models[0] = model("m0", {"all"});
  auto app = std::make_unique<BaseApp>("TestApp", &params_);
  // The table does not exist until create_endpoint_group() has run. Afterwards it exists even when
  // there is nothing to put in it, so callers have to tell null from empty.
  EXPECT_EQ(app->get_ep_handle(), nullptr);
  app->create_endpoint_group();
  EXPECT_EQ(app->load_models(), ZT_SUCCESS);
  ASSERT_NE(app->get_ep_handle(), nullptr);
  EXPECT_TRUE(app->get_ep_handle()->empty());
  EXPECT_TRUE(app->get_endpoint_group()->empty());
  EXPECT_TRUE(app->get_model_handle()->empty());
  EXPECT_TRUE(app->get_input_blob_names()->empty());
  EXPECT_EQ(proxy_.count(PROXY_REQ_EP_LIST), 0u);
  app->exit();
}

// Runs two models through load_models() for each pair of answers and checks the returned status,
// the keys kept and how many loads were tried.
TEST_F(BaseAppTest, LoadStatusRules) {
  struct Case {
    const char* name;
    std::vector<uint32_t> statuses;  // answered in turn to models 1 and 2
    zt_status_code result;
    std::vector<uint64_t> loaded;
    size_t attempts;
  };
  // The result is the status of the last load tried. An early partial success is therefore hidden
  // by a later full one, while a partial success of the second model is returned. A failure ends
  // the loop: when the first model fails there is one attempt and nothing is kept; when the second
  // fails, model 1 stays loaded although the call reports failure.
  const Case cases[] = {
      {"both load", {ZT_SUCCESS, ZT_SUCCESS}, ZT_SUCCESS, {1, 2}, 2},
      {"partial success counts as success", {ZT_PARTIAL_SUCCESS, ZT_SUCCESS}, ZT_SUCCESS, {1, 2}, 2},
      {"the last model's partial success is the result", {ZT_SUCCESS, ZT_PARTIAL_SUCCESS}, ZT_PARTIAL_SUCCESS, {1, 2}, 2},
      {"the first failure stops", {ZT_MODEL_LOAD_FAILURE, ZT_SUCCESS}, ZT_MODEL_LOAD_FAILURE, {}, 1},
      {"a later failure keeps what loaded", {ZT_SUCCESS, ZT_MODEL_LOAD_FAILURE}, ZT_MODEL_LOAD_FAILURE, {1}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh proxy for each case starts the request counts at zero and leaves no unused statuses
    // from the case before.
    ScriptedProxy proxy;
    proxy.answer_endpoints({{0, kPci, 1, 0}});
    proxy.answer_model_loads(c.statuses);
    proxy.answer_with(PROXY_REQ_MODEL_REMOVE, ZT_SUCCESS);
    params_.connection.sock_file = proxy.address();
    // params_ belongs to the fixture and lives through all the cases, so the models of the
    // previous round are removed first.
    params_.mode.infer.sync.models.clear();
    params_.mode.infer.sync.models[1] = model("first", {"0"}, model_path_);
    params_.mode.infer.sync.models[2] = model("second", {"0"}, model_path_);
    auto app = connected_app();
    app->create_endpoint_group();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app->load_models(), c.result);
    const std::string log = ::testing::internal::GetCapturedStderr();
    std::vector<uint64_t> loaded = app->get_model_handle()->keys();
    // The table promises no key order, so the keys are sorted before they are compared.
    std::sort(loaded.begin(), loaded.end());
    EXPECT_EQ(loaded, c.loaded);
    // The two request codes are added up, so the count holds whichever of them a load is sent
    // with.
    EXPECT_EQ(proxy.count(65) + proxy.count(PROXY_REQ_MODEL_LOAD), c.attempts);
    if (c.statuses[0] == ZT_PARTIAL_SUCCESS) {
      EXPECT_THAT(log, HasSubstr("model load successful, status =  523  model =  first"));
    }
    if (c.result == ZT_MODEL_LOAD_FAILURE) {
      EXPECT_THAT(log, HasSubstr("model load failed: model="));
    }
    // Cleanup is done here and not left to the fixture, because this round's proxy is gone by the
    // time the destructor runs. The order is the same: models first, the session last.
    for (zt_model* m : app->get_model_handle()->values()) zt_model_unload(m);
    app->exit();
    zt_session_close(app->get_telvix_proxy_session());
    // Drops the session that connected_app() recorded and that was just closed, so the destructor
    // does not close it again.
    sessions_.pop_back();
  }
}

// Three models of which only the first can load: index 7 is outside the three endpoints and the
// last list is empty. Skipping a model is not an error, so the result is still success.
TEST_F(BaseAppTest, ModelWithoutGroupIsSkippedWithItsName) {
  proxy_.answer_model_loads({ZT_SUCCESS});
  params_.mode.infer.sync.models[0] = model("grouped", {"0"}, model_path_);
  params_.mode.infer.sync.models[1] = model("nowhere", {"7"}, model_path_);
  params_.mode.infer.sync.models[2] = model("unlisted", {}, model_path_);
  auto app = connected_app();
  app->create_endpoint_group();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app->load_models(), ZT_SUCCESS);
  const std::string log = ::testing::internal::GetCapturedStderr();
  keep_loaded(*app);
  EXPECT_EQ(app->get_model_handle()->keys(), std::vector<uint64_t>{0});
  // Both reasons for having no group lead to the same line at load time, including the empty list
  // that create_endpoint_group() passes over without a word.
  EXPECT_THAT(log, HasSubstr("no endpoint group for the model, not loaded: model= nowhere"));
  EXPECT_THAT(log, HasSubstr("no endpoint group for the model, not loaded: model= unlisted"));
  app->exit();
}

// Checks the names built during the load against the fields of the loaded model itself, so layer
// ids and output names are not written into the test.
TEST_F(BaseAppTest, LoadedModelsGetTheirBlobNames) {
  proxy_.answer_model_loads({ZT_SUCCESS});
  params_.mode.infer.sync.models[3] = model("net", {"all"}, model_path_);
  auto app = connected_app();
  app->create_endpoint_group();
  ASSERT_EQ(app->load_models(), ZT_SUCCESS);
  keep_loaded(*app);
  const auto handle = app->get_model_handle()->at(3);
  ASSERT_TRUE(handle);
  const zt_model* m = *handle;
  // This has to be an ASSERT, since the loop below indexes ip_params up to 1.
  ASSERT_EQ(m->num_inputs, 2);
  const auto inputs = app->get_input_blob_names()->at(3);
  ASSERT_TRUE(inputs);
  EXPECT_EQ(inputs->size(), 2u);
  // For input 1 this gives "layer", its layer id, then "-data1-101_input_zt.dat".
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ((*inputs)[i], "layer" + std::to_string(m->ip_params[i].layer_id) + "-data" + std::to_string(i) + "-" +
                                std::to_string(100 + i) + "_input_zt.dat");
  const auto outputs = app->get_output_blob_names()->at(3);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), static_cast<size_t>(m->num_outputs));
  const zt_output_param& out = m->op_params[0];
  // An output name is the fused parent's name and id followed by the blob's name and id, joined by
  // dashes and without the suffix the inputs carry.
  EXPECT_EQ((*outputs)[0], std::string(out.fused_parent_name) + "-" + std::to_string(out.fused_parent_id) + "-" +
                               out.blob_name + "-" + std::to_string(out.blob_id));
  EXPECT_GT(app->get_llm_metric(), 0.0);
  app->exit();
}

// Both models use the same file, but the first load is answered with 700 and the second with
// success. Unlike the sync loads above, an LLM failure neither stops the loop nor shows in the
// result.
TEST_F(BaseAppTest, LlmLoadsAreKeptByNameAndAFailureIsPassedOver) {
  const std::string llm_path = (dir_ / "llm.bin").string();
  mf::write_model_file(llm_path, mf::llm_model_file(mf::llm_v2_header()));
  params_.mode.infer.type = "llm";
  for (uint64_t key : {0, 1}) {
    params_.mode.infer.llm.models[key] = model("llm" + std::to_string(key), {"0"});
    params_.mode.infer.llm.models[key].llm_model_path = llm_path;
  }
  proxy_.answer_model_loads({700, ZT_SUCCESS});
  auto app = connected_app("LLMApp");
  tvx::wox::modelrun::mode::LlmLoadOptions options("llm");
  // The context is set before load_models(). The options object stays in scope to the end of the
  // test, so the pointer it hands out outlives the loads.
  app->set_llm_context(options.get());
  app->create_endpoint_group();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app->load_models(), ZT_SUCCESS);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Both names are listed although no vision model was configured; the list names the possible
  // entries, not the loaded ones.
  EXPECT_THAT(app->get_llm_model_names(), ElementsAre("llava_vit_model", "llm_model_name"));
  EXPECT_FALSE(app->get_llm_model_handles()->contains(0));
  const auto named = app->get_llm_model_handles()->at(1);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->count("llm_model_name"), 1u);
  // keep_loaded() reads only the plain model table, so this handle is handed to the fixture
  // directly.
  loaded_.push_back(named->at("llm_model_name"));
  EXPECT_EQ(app->get_model_file_size(), std::filesystem::file_size(llm_path));
  // The base passes the failed load over without a message of its own.
  EXPECT_THAT(log, Not(HasSubstr("[BaseApp]")));

  // The device of model 0 holds the file that was loaded, alone or with the
  // buffers it runs with; less than the file is a model not all there.
  const uint64_t size = app->get_model_file_size();
  // The comparison is a lower bound: exactly the file's size passes, 100 MiB more passes and one
  // byte less fails. Model 0 can be asked although its load failed, because its group was made
  // before the loads and still exists.
  for (const auto& [occupancy, holds] : std::vector<std::pair<uint64_t, bool>>{
           {size, true}, {size + 100 * 1024 * 1024, true}, {size - 1, false}}) {
    proxy_.answer_with(PROXY_REQ_EP_DRAM_STATS, ZT_SUCCESS,
                       zel::testing::record_bytes(std::vector<proxy_ep_dram_stats>{
                           zel::testing::dram_stats_record(0b1, occupancy)}),
                       1);
    EXPECT_EQ(app->compare_dram_model_size(), holds) << occupancy;
  }
  app->exit();
}

// One loaded vision model serves both LLM entries, while the input and output file names are still
// made for each entry from its own directories.
TEST_F(BaseAppTest, VisionModelIsSharedByEveryLlmModel) {
  params_.mode.infer.type = "llm";
  for (uint64_t key : {0, 1}) {
    // Only model 1 has endpoints; its load serves model 0 as well.
    params_.mode.infer.llm.models[key] = model("vit" + std::to_string(key), {}, model_path_);
    params_.mode.infer.llm.models[key].input_path = (dir_ / ("in" + std::to_string(key))).string();
    params_.mode.infer.llm.models[key].output_path = (dir_ / ("out" + std::to_string(key))).string();
  }
  params_.mode.infer.llm.models[1].ep_list = {"0"};
  // One status is enough, since there is only one load to answer.
  proxy_.answer_model_loads({ZT_SUCCESS});
  auto app = connected_app("LLMApp");
  app->create_endpoint_group();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(app->load_models(), ZT_SUCCESS);
  ::testing::internal::GetCapturedStderr();
  const auto first = app->get_llm_model_handles()->at(0);
  const auto second = app->get_llm_model_handles()->at(1);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->count("llava_vit_model"), 1u);
  // The handles are compared as pointers: the entries share the same model, not two loads of one
  // file.
  EXPECT_EQ(first->at("llava_vit_model"), second->at("llava_vit_model"));
  // Added once although both entries hold it, because a second entry in loaded_ would unload the
  // same model twice.
  loaded_.push_back(second->at("llava_vit_model"));
  for (uint64_t key : {0, 1}) {
    SCOPED_TRACE(key);
    const auto inputs = app->get_shared_member_a()->at(key);
    const auto outputs = app->get_shared_member_b()->at(key);
    ASSERT_TRUE(inputs && outputs);
    const auto& in = inputs->at("llava_vit_model");
    ASSERT_EQ(in.size(), 2u);
    // Only the directory is compared here; the pattern of the file name is checked in the blob
    // name tests.
    EXPECT_EQ(fs::path(in[0]).parent_path(), fs::path(params_.mode.infer.llm.models[key].input_path));
    EXPECT_EQ(fs::path(outputs->at("llava_vit_model").at(0)).parent_path(),
              fs::path(params_.mode.infer.llm.models[key].output_path));
  }
  // A vision model loaded for LLM use is kept only under its name and does not appear in the plain
  // model table.
  EXPECT_TRUE(app->get_model_handle()->empty());
  app->exit();
}

// Works on hand-made structures with an app that is never connected, since naming needs only the
// model's fields.
TEST(BaseAppNames, BlobNamePatternsAndMissingTexts) {
  // The empty braces zero the arrays, so each text not set below is a null pointer. That is what
  // the second input and the last two outputs rely on.
  zt_input_param inputs[2]{};
  inputs[0].layer_id = 3;
  inputs[0].blob_id = 0;
  inputs[0].blob_name = const_cast<char*>("data");
  inputs[1].layer_id = 4;
  inputs[1].blob_id = 1;
  zt_output_param outputs[3]{};
  outputs[0].fused_parent_name = const_cast<char*>("fc");
  outputs[0].fused_parent_id = 20;
  outputs[0].blob_name = const_cast<char*>("prob");
  outputs[0].blob_id = 10;
  outputs[1].fused_parent_name = const_cast<char*>("fc");
  outputs[1].fused_parent_id = 21;
  outputs[1].blob_id = 11;
  outputs[2].blob_name = const_cast<char*>("orphan");
  zt_model m{};
  m.num_inputs = 2;
  m.ip_params = inputs;
  m.num_outputs = 3;
  m.op_params = outputs;
  ModelrunParameters params;
  BaseApp app("TestApp", &params);
  // A name stops at the first missing text: input 1 has no blob name, so "layer4-" ends there and
  // its blob id 1 is not added.
  EXPECT_THAT(app.initialize_input_blob_names(&m), ElementsAre("layer3-data-0_input_zt.dat", "layer4-"));
  // Output 1 has a parent but no blob name and ends as "fc-21-". Output 2 has no parent name, so
  // nothing is written, even though its blob name is set. Each still takes its place in the list,
  // so positions match the model's outputs.
  EXPECT_THAT(app.initialize_output_blob_names(&m), ElementsAre("fc-20-prob-10", "fc-21-", ""));
}

// Both lookups are static and have a fallback: 7 and -1 read as inactive, 9 and -1 as an invalid
// product, so an odd code from a device still gets printable text.
TEST(BaseAppNames, StateAndComponentNames) {
  const std::pair<int32_t, const char*> states[] = {
      {0, "ZT_ENDPOINT_STATE_INIT"},        {1, "ZT_ENDPOINT_STATE_IDLE"},
      {2, "ZT_ENDPOINT_STATE_ACTIVE"},      {3, "ZT_ENDPOINT_STATE_ACTIVE_SLOW"},
      {4, "ZT_ENDPOINT_STATE_THERMAL_ACTIVE_SLOW"}, {5, "ZT_ENDPOINT_STATE_FAIL_SAFE"},
      {7, "ZT_ENDPOINT_STATE_INACTIVE"},    {-1, "ZT_ENDPOINT_STATE_INACTIVE"}};
  for (const auto& [code, name] : states) EXPECT_EQ(BaseApp::get_endpoint_state_name(code), name) << code;
  const std::pair<int32_t, const char*> components[] = {
      {0, "proxy"},      {1, "pci_driver"}, {2, "firmware"}, {3, "cnn_model"},        {4, "llm_model"},
      {5, "client_lib"}, {6, "sysapi"},     {9, "invalid_product"}, {-1, "invalid_product"}};
  for (const auto& [code, name] : components) EXPECT_EQ(BaseApp::get_version_component_name(code), name) << code;
  EXPECT_EQ(BaseApp::version_text({1, 12, 0, 3}), "1.12.0.3");
}

TEST(BaseAppNames, VersionTableRows) {
  ModelrunParameters params;
  BaseApp app("TestApp", &params);
  // The second row has a product code without a name, to show that such a row is still printed,
  // under the fallback name.
  const zt_product_version versions[] = {{FIRMWARE, {1, 12, 0, 3}}, {static_cast<ZT_PRODUCT_TYPE>(9), {0, 0, 0, 0}}};
  ::testing::internal::CaptureStderr();
  app.print_version_table(versions, 2, "Current Version");
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("Product"));
  EXPECT_THAT(log, HasSubstr("Current Version"));
  EXPECT_THAT(log, HasSubstr("firmware"));
  EXPECT_THAT(log, HasSubstr("1.12.0.3"));
  EXPECT_THAT(log, HasSubstr("invalid_product"));
}

// The settings are filled in by the constructor, so no connection is needed. The models have keys
// 4 and 8, and the second has top_k 99, so a value taken from the wrong one would show.
TEST(BaseAppSettings, SamplingFromTheFirstLlmModel) {
  struct Case {
    bool llm;
    int32_t sampling_type;
    double top_k;
    int32_t want_type;
    double want_top_k;
  };
  // Of these rows only type 2 with a top_k of 40 is kept as given. Type 2 with top_k 0, and types
  // 1, 0 and -1, all end as greedy: type 1 with top_k 1. Without an LLM model the type is 0, not
  // 1.
  const Case cases[] = {
      {false, 2, 40, 0, 0}, {true, 2, 40, 2, 40}, {true, 1, 40, 1, 1},
      {true, 0, 40, 1, 1},  {true, 2, 0, 1, 1},   {true, -1, 40, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sampling_type) + "/" + std::to_string(c.top_k));
    ModelrunParameters params;
    if (c.llm) {
      ModelParameters first;
      first.sampling_type = c.sampling_type;
      first.top_k = c.top_k;
      first.top_p = 0.9;
      first.iterations = 5;
      first.batch_size = 2;
      ModelParameters later;
      later.sampling_type = 2;
      later.top_k = 99;
      params.mode.infer.llm.models[4] = first;
      params.mode.infer.llm.models[8] = later;
    }
    BaseApp app("LLMApp", &params);
    EXPECT_EQ(app.sampling_settings().sampling_type, c.want_type);
    EXPECT_EQ(app.sampling_settings().top_k, c.want_top_k);
    // top_p is passed on unchanged even when the type falls back to greedy.
    EXPECT_EQ(app.sampling_settings().top_p, c.llm ? 0.9 : 0.0);
    EXPECT_EQ(app.get_iterations(), c.llm ? 5 : 0);
    EXPECT_EQ(app.get_batch_size(), c.llm ? 2 : 0);
  }
}

// The lender connects, registers the shared area and makes the groups; the borrower gets all three
// through the guards. Both hold the same group map, so a borrower that cleaned up on exit would
// empty the lender's table too.
TEST_F(BaseAppTest, GuardsKeepTheFirstValueAndExitReleasesOnlyWhatItMade) {
  params_.connection.shm_mem_file_path = area_path();
  params_.connection.shm_mem_size = 1;
  params_.mode.infer.sync.models[0] = model("m0", {"0", "1"});
  params_.mode.infer.sync.models[1] = model("m1", {"2"});
  auto lender = connected_app("Lender");
  ASSERT_NE(lender->get_shm_descriptor(), nullptr);
  lender->create_endpoint_group();
  ASSERT_EQ(lender->get_ep_handle()->size(), 2u);

  BaseApp borrower("Borrower", &params_);
  // An app counts as owner of its session until one is handed to it.
  EXPECT_TRUE(borrower.owns_proxy_session());
  borrower.set_proxy_session_guard(lender->get_telvix_proxy_session());
  borrower.set_ep_handles_guard(lender->get_ep_handle());
  borrower.set_shm_descriptor_guard(lender->get_shm_descriptor());
  EXPECT_FALSE(borrower.owns_proxy_session());

  zt_session other{};
  ::testing::internal::CaptureStderr();
  borrower.set_proxy_session_guard(&other);
  borrower.set_ep_handles_guard(std::make_shared<tvx::wox::modelrun::mode::EpHandleMap>());
  // The object behind this cast is not a descriptor; it serves only as an address that differs
  // from the lender's. A guard that took it over would make the comparisons below fail.
  borrower.set_shm_descriptor_guard(reinterpret_cast<zt_shm_descriptor*>(&other));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, HasSubstr("proxy session is already active"));
  EXPECT_THAT(warnings, HasSubstr("ep_handles already exist"));
  EXPECT_THAT(warnings, HasSubstr("shm descriptor already exist"));
  EXPECT_EQ(borrower.get_telvix_proxy_session(), lender->get_telvix_proxy_session());
  EXPECT_EQ(borrower.get_ep_handle(), lender->get_ep_handle());
  EXPECT_EQ(borrower.get_shm_descriptor(), lender->get_shm_descriptor());

  // The borrower's exit leaves the lender's groups and registration alone.
  borrower.exit();
  EXPECT_EQ(lender->get_ep_handle()->size(), 2u);
  EXPECT_EQ(proxy_.count(PROXY_REQ_CLIENT_UNREGSHM), 0u);
  // Checks that the group itself is still usable, not just that its entry is still in the map.
  EXPECT_EQ(group_mask(*lender, 0), 0b011u);

  // The lender releases both maps and its registration, once.
  EXPECT_EQ(lender->exit(), 0);
  EXPECT_TRUE(lender->get_ep_handle()->empty());
  EXPECT_EQ(lender->get_shm_descriptor(), nullptr);
  EXPECT_EQ(proxy_.count(PROXY_REQ_CLIENT_UNREGSHM), 1u);
  // The first exit cleared the descriptor, so a second one finds nothing to unregister and the
  // count stays at 1.
  lender->exit();
  EXPECT_EQ(proxy_.count(PROXY_REQ_CLIENT_UNREGSHM), 1u);
}

// No groups are created here, so exit() has to cope with a group table that was never made.
TEST_F(BaseAppTest, ExitWithoutGroupsAndTcpConnectionsWithoutSharedMemory) {
  ScriptedProxy tcp(zel::testing::FakeProxy::Transport::Tcp);
  tcp.answer_endpoints({{0, kPci, 1, 0}});
  const std::string address = tcp.address();
  params_.connection.type = "tcp";
  // The address is split at its last colon, so "host:5000" gives "host" and 5000, and a colon
  // inside the host part would stay with the host.
  params_.connection.ip = address.substr(0, address.rfind(':'));
  params_.connection.port = std::stoul(address.substr(address.rfind(':') + 1));
  params_.connection.shm_mem_file_path = area_path();
  BaseApp app("TestApp", &params_);
  EXPECT_EQ(app.connect(), ZT_SUCCESS);
  EXPECT_EQ(app.get_connect_status(), ZT_SUCCESS);
  sessions_.push_back(app.get_telvix_proxy_session());
  EXPECT_EQ(app.get_shm_descriptor(), nullptr);
  EXPECT_EQ(tcp.count(PROXY_REQ_CLIENT_REGSHM), 0u);
  EXPECT_EQ(app.exit(), 0);
}

// Nothing listens on this socket path. Listing after the failed connect must log its own error and
// leave a count of 0 with a null pointer, so that code looping over the endpoints does nothing.
TEST_F(BaseAppTest, FailedConnectAndListingLeaveTheListEmpty) {
  params_.connection.sock_file = (dir_ / "nobody.sock").string();
  BaseApp app("TestApp", &params_);
  ::testing::internal::CaptureStderr();
  EXPECT_NE(app.connect(), ZT_SUCCESS);
  app.set_end_point_list();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(app.get_connect_status(), ZT_SUCCESS);
  EXPECT_THAT(log, HasSubstr("failed to get list of endpoints: status="));
  EXPECT_EQ(app.get_active_endpoint_list(), std::make_pair(0, static_cast<zt_endpoint*>(nullptr)));
}

// No model is loaded in these cases, so the size to compare with is 0: an occupancy of 0 counts as
// equal and 5 as more. In the last case the statistics are answered with success, so the false can
// only come from the missing group.
TEST_F(BaseAppTest, DramComparisonNeedsTheStatistics) {
  params_.mode.infer.sync.models[0] = model("m0", {"1"});
  struct Case {
    const char* name;
    bool group;
    uint32_t status;
    uint64_t occupancy;
    bool result;
    const char* message;
  };
  const Case cases[] = {
      {"equal sizes", true, ZT_SUCCESS, 0, true, nullptr},
      {"more than the file", true, ZT_SUCCESS, 5, true, nullptr},
      {"statistics not read", true, ZT_INTERNAL_ERROR, 0, false, "zt_endpoint_get_dram_statistics is failed"},
      {"no group for model 0", false, ZT_SUCCESS, 0, false, "no endpoint group for model 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The mask 0b10 marks the record as endpoint 1, the one model m0 is placed on. Each round sets
    // the answer again before its app asks.
    proxy_.answer_with(PROXY_REQ_EP_DRAM_STATS, c.status,
                       zel::testing::record_bytes(std::vector<proxy_ep_dram_stats>{
                           zel::testing::dram_stats_record(0b10, c.occupancy)}),
                       1);
    auto app = connected_app();
    if (c.group) app->create_endpoint_group();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(app->compare_dram_model_size(), c.result);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (c.message != nullptr) {
      EXPECT_THAT(log, HasSubstr(c.message));
    }
    app->exit();
  }
}

// Asks twice for the same group, first with a good record and then with an error, so a reading
// left over from the first call would show up in the second.
TEST_F(BaseAppTest, TemperatureOnlyFromARecordThatArrived) {
  params_.mode.infer.sync.models[0] = model("m0", {"1"});
  auto app = connected_app();
  app->create_endpoint_group();
  // The app owns this group and releases it in exit(), so the pointer is used only before that.
  zt_endpoint* group = *app->get_ep_handle()->at(0);

  proxy_.answer_with(PROXY_REQ_EP_STATS, ZT_SUCCESS,
                     zel::testing::record_bytes(std::vector<proxy_resp_ep_stats_payload>{
                         zel::testing::endpoint_stats_record(0b10, ENDPOINT_STATE_ACTIVE, 400)}),
                     1);
  ::testing::internal::CaptureStderr();
  const float temperature = app->get_endpoint_temperature(group);
  std::string log = ::testing::internal::GetCapturedStderr();
  // The expected value comes from the library's own conversion of the raw 400, so the test does
  // not repeat the formula.
  EXPECT_FLOAT_EQ(temperature, tvx::wox::client_lib::api::core_temperature(400, 400));
  EXPECT_THAT(log, HasSubstr("ep status: ZT_ENDPOINT_STATE_ACTIVE"));

  proxy_.answer_with(PROXY_REQ_EP_STATS, ZT_INTERNAL_ERROR);
  ::testing::internal::CaptureStderr();
  // A failed read gives exactly 0, so callers cannot tell it from a real reading of zero by the
  // value alone; the log line is what marks it.
  EXPECT_EQ(app->get_endpoint_temperature(group), 0.0f);
  log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("zt_endpoint_get_statistics failed with status code"));
  app->exit();
}

// Registration depends on the mode: sync, async, async_parallel and factory_test models get
// statistics, while LLM models do not, even when configured.
TEST(BaseAppStats, FactoryTestModelsAreRegisteredToo) {
  struct Case {
    const char* mode;
    const char* infer;
    bool registered;
  };
  const Case cases[] = {{"infer", "sync", true},     {"infer", "async", true}, {"infer", "async_parallel", true},
                        {"factory_test", "", true},  {"infer", "llm", false},  {"list_devices", "", false}};
  zel::testing::TempDir dir;  // for the statistics files
  uint64_t key = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.infer);
    ModelrunParameters params;
    params.log.dump_path = dir.path().string() + "/";
    params.mode.type = c.mode;
    params.mode.infer.type = c.infer;
    // Stats is one object for the whole process and keeps its entries from case to case. With a
    // new key each time, 101 for the first case, an earlier registration cannot pass for a later
    // one.
    ++key;
    // The same key goes into all five model tables, so it is the mode and not a missing model that
    // decides whether anything is registered.
    for (auto* models : {&params.mode.infer.sync.models, &params.mode.infer.async.models,
                         &params.mode.infer.async_parallel.models, &params.mode.infer.llm.models,
                         &params.mode.factory_test.models})
      (*models)[key] = model("net" + std::to_string(key), {"0"});
    BaseApp app("TestApp", &params);
    ::testing::internal::CaptureStderr();
    app.init_stats();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto stats = tvx::wox::modelrun::utils::Stats::get_instance().get_model_stats(key);
    EXPECT_EQ(stats != nullptr, c.registered);
    if (std::string(c.mode) == "list_devices") {
      EXPECT_THAT(log, HasSubstr("mentioned config type= list_devices  doesnt need stats"));
    }
  }
}

// Neither call has a session or an endpoint to wait for, so both must return without polling: 1
// while the switch is off and "not available" once it is on.
TEST(BaseAppWait, WithoutItsSwitchesTheWaitReturnsAtOnce) {
  ModelrunParameters params;
  BaseApp app("TestApp", &params);
  EXPECT_EQ(app.wait_for_active_device(nullptr), static_cast<zt_status_code>(1));
  BaseApp::wait_armed = true;
  EXPECT_EQ(app.wait_for_active_device(nullptr), ZT_ENDPOINT_NOT_AVAILABLE);
  // The switch is static and outlives this app, so it is put back for the tests that follow. The
  // checks above are EXPECT, which means this line runs even when they fail.
  BaseApp::wait_armed = false;
}

}  // namespace
