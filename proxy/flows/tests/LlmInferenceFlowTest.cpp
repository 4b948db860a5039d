// The LLM inference flows and the LLM settings flow against doubles of their
// device, device manager and client, over a real tensor manager, the real
// load balancer and real LLM model records: refusals before any device
// access, failed transfers, time-outs and their diagnosis, the buffer pins
// and the settings' push.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "InferenceDoubles.hpp"
#include "LlmEmulatedFile.hpp"
#include "LogCapture.hpp"
#include "TempDir.hpp"
#include "flows/LlmConfigUpdateFlow.hpp"
#include "flows/LlmInferenceFlow.hpp"
#include "flows/LlmLoadSubFlow.hpp"
#include "flows/LlmV1InferenceFlow.hpp"
#include "model/LlmModelParsers.hpp"
#include "protocol/infer_stats.hpp"

namespace {

using namespace inftest;
using flows::FLOW_ABORTED;
using flows::LLMConfigUpdateFlow;
using flows::LLMInferenceFlow;
using flows::LLMv2InferenceFlow;
namespace mf = zel::testing::model_files;
using Layout = mf::EmulatedLlmLayout;
namespace rsp_field = tvx::wox::zeldevice::hif_rsp_field;

const uint32_t kPromptE = mf::emulated_llm_embedding_bytes(Layout::kPromptInput);
const uint32_t kPromptFull = Layout::kPromptInput + kPromptE + kPromptE / 64;
const uint32_t kTokenE = mf::emulated_llm_embedding_bytes(Layout::kTokenInput);
const uint32_t kTokenFull = Layout::kTokenInput + kTokenE + kTokenE / 64;
constexpr uint32_t kLogits = Layout::kLogitsRows * (Layout::kOutput / 4) * 4;

uint64_t word(const flows::status_code_fields& f) {
  uint64_t w;
  std::memcpy(&w, &f, sizeof w);
  return w;
}
uint64_t word(uint32_t status, uint16_t extended, uint8_t category, uint8_t severity) {
  return word(flows::status_code_fields{status, extended, category, severity});
}

class LlmFlowTest : public ::testing::Test {
 protected:
  // A binding and a submitted flow hold their device, which holds them.
  void TearDown() override {
    device->bindings.clear();
    device->submitted.clear();
  }

  // A model of `file` bound on the device as a load would leave it.
  std::shared_ptr<model::IModel> bind(const std::vector<uint8_t>& file, bool v2 = true) {
    const auto path = dir / ("m" + std::to_string(++files) + ".bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    const std::string text = path.string();
    auto payload = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
    auto parsed = v2 ? model::LLMv2ModelParser("LLMv2ModelParser").parse_model(payload)
                     : model::LLMModelParser("LLMModelParser").parse_model(payload);
    EXPECT_TRUE(parsed && *parsed);
    auto m = *parsed;
    auto tensors = std::make_shared<model::ModelDeviceBinding::TensorList>();
    // Sized and placed as a load places it: the header's areas lie in the tensor.
    const auto& record = *m->get_proxy_model_metadata_ptr();
    uint64_t scratch = 0;
    std::memcpy(&scratch, record.bytes + flows::LLMModelLoadSubFlow::kScratchAddrOffset, sizeof scratch);
    const uint64_t size = std::max<uint64_t>(scratch - flows::LLMModelLoadSubFlow::kLlmMemoryBase, file.size()) +
                          flows::LLMModelLoadSubFlow::kScratchMargin;
    auto tensor = device->tensors.manager->allocate_tensor(size);
    EXPECT_TRUE(tensor && *tensor);
    tensors->push_back(*tensor);
    const auto context = flows::LLMModelLoadSubFlow::rebase_llm_params(record, (*tensor)->get_address());
    binding = std::make_shared<model::ModelDeviceBinding>(m, device->tensors.manager, device, tensors, context, 3);
    device->bindings[m->get_crc32()] = binding;
    manager->models = {m};
    manager->devices = {device};
    client->map->add_model(m, std::make_shared<model_map::DeviceSet>(model_map::DeviceSet{device}));
    return m;
  }

  std::shared_ptr<proxy_req> request(uint16_t code, uint32_t model_id) {
    auto req = std::make_shared<proxy_req>();
    std::memset(req.get(), 0, sizeof(proxy_req));
    req->vermagic = vermagic;
    req->req_id = ++next_id;
    req->req_type = code;
    req->ep_id = 1;
    req->args.model.model_id = model_id;
    req->args.model.active_tokens = 9;
    req->args.model.valid_tokens = 9;
    return req;
  }

  std::shared_ptr<LLMv2InferenceFlow> v2(uint16_t code, const std::shared_ptr<model::IModel>& m, size_t payload,
                                         transporter::FdAttributeList ip = nullptr,
                                         transporter::FdAttributeList op = nullptr) {
    auto bytes = payload == 0 ? nullptr : std::make_shared<std::vector<uint8_t>>(payload, 0x11);
    auto f = std::make_shared<LLMv2InferenceFlow>("LLMv2InferenceFlow_" + std::to_string(next_id + 1),
                                                  request(code, m->get_crc32()), bytes, std::move(ip), std::move(op),
                                                  client, next_id + 1, manager, balancer);
    f->use_configuration(settings);
    return f;
  }

  // A token step of the first request family, with its 8192 input bytes.
  std::shared_ptr<LLMInferenceFlow> v1_token_step(const std::shared_ptr<model::IModel>& m) {
    auto f = std::make_shared<LLMInferenceFlow>("LLMInferenceFlow_1", request(PROXY_REQ_LLM_TOKEN_GEN, m->get_crc32()),
                                                std::make_shared<std::vector<uint8_t>>(8192, 1), client, 1, manager,
                                                balancer);
    f->use_configuration(settings);
    return f;
  }

  // The device's part after a successful run: begin, then wait unless begin
  // failed, then finish. The answer.
  template <typename Flow>
  Answer drive(const std::shared_ptr<Flow>& f) {
    if (f->init() == ZT_SUCCESS && f->run() == ZT_SUCCESS) {
      if (f->begin() == ZT_SUCCESS) f->wait();
    }
    f->finish();
    std::lock_guard<std::mutex> lock(client->mutex);
    EXPECT_FALSE(client->answers.empty());
    return client->answers.empty() ? Answer{} : client->answers.back();
  }

  static transporter::FdAttributeList refs(std::initializer_list<transporter::fd_attributes> list) {
    auto out = std::make_shared<std::vector<std::shared_ptr<transporter::fd_attributes>>>();
    for (const auto& entry : list) out->push_back(std::make_shared<transporter::fd_attributes>(entry));
    return out;
  }

  void register_buffer(uint32_t id, size_t size) {
    const int fd = ::open((dir / ("shm" + std::to_string(id))).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    client->register_shm(id, fd, size);
    ::close(fd);
  }

  // A firmware answering every inference positively at position 9.
  void positive_firmware() {
    device->firmware = [](FakeDevice&, const hif_req_t&, hif_rsp_t& rsp) {
      tvx::wox::zeldevice::hif_put<rsp_field::INFER_STATUS, uint32_t>(rsp, tvx::wox::zeldevice::HIF_RSP_POSITIVE);
      tvx::wox::zeldevice::hif_put<rsp_field::TOKEN_CNT, uint32_t>(rsp, 9);
      tvx::wox::zeldevice::hif_put<rsp_field::LLM_POSITION_2, uint32_t>(rsp, 9);
      tvx::wox::zeldevice::hif_put<rsp_field::HW_TOTAL_CYCLES, uint32_t>(rsp, 1000);
    };
  }

  zel::testing::LogCapture log;
  zel::testing::TempDir dir;
  int files = 0;
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>(0);
  std::shared_ptr<FakeDeviceManager> manager = std::make_shared<FakeDeviceManager>();
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<lb::LoadBalancer> balancer = std::make_shared<lb::LoadBalancer>("LoadBalancer");
  std::shared_ptr<model::ModelDeviceBinding> binding;
  tvx::wox::conf_mgmnt::proxy::Proxy settings;
  uint64_t next_id = 100;
};

TEST_F(LlmFlowTest, RequestsThatDoNotCoverTheInferenceAreRefusedBeforeAnyDeviceAccess) {
  positive_firmware();
  auto m = bind(mf::emulated_llm_v2_file());
  register_buffer(1, 64 * 1024);
  register_buffer(2, 1024);
  const struct {
    const char* name;
    uint16_t code;
    size_t payload;
    transporter::FdAttributeList ip;
    transporter::FdAttributeList op;
    uint32_t status;
    uint64_t fields;
  } cases[] = {
      {"first prompt one byte short", PROXY_REQ_LLM_V2_PROMPT_PROCESSING, kPromptFull - 1, nullptr, nullptr, 561,
       word(561, 27, 1, 1)},
      {"token step one byte short", PROXY_REQ_LLM_V2_TOKEN_GEN, kTokenFull - 1, nullptr, nullptr, 561,
       word(561, 27, 1, 1)},
      {"input reference too small", PROXY_REQ_LLM_V2_TOKEN_GEN_SHM, 0, refs({{1, 0, kTokenFull - 1}}),
       refs({{1, 4096, kLogits + 24}}), 250, word(250, 0, 1, 0)},
      {"output reference without the scale blocks", PROXY_REQ_LLM_V2_TOKEN_GEN_SHM, 0, refs({{1, 0, kTokenFull}}),
       refs({{1, 4096, kLogits}}), 250, word(250, 0, 1, 0)},
      {"reference past its buffer", PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM, 0, refs({{2, 0, kPromptFull}}),
       refs({{1, 0, kLogits}}), 250, word(250, 0, 1, 0)},
      {"unknown buffer", PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM, 0, refs({{7, 0, kPromptFull}}),
       refs({{1, 0, kLogits}}), 250, word(250, 0, 1, 0)},
      {"no output reference", PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM, 0, refs({{1, 0, kPromptFull}}), refs({}), 702,
       word(702, 20, 1, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device->writes.clear();
    device->pushed.clear();
    const Answer a = drive(v2(c.code, m, c.payload, c.ip, c.op));
    EXPECT_EQ(a.header.status, c.status);
    EXPECT_EQ(a.header.status_word, c.fields);
    EXPECT_FALSE(a.with_payload);
    EXPECT_TRUE(device->writes.empty());
    EXPECT_TRUE(device->pushed.empty());
  }
  // Exactly enough is accepted.
  const Answer fits = drive(v2(PROXY_REQ_LLM_V2_PROMPT_PROCESSING, m, kPromptFull));
  EXPECT_EQ(fits.header.status, 0u);
  EXPECT_EQ(fits.payload.size(), kLogits + kInferStatsSize);
}

TEST_F(LlmFlowTest, AFailedTransferAnswersItsStatusWithoutAPayload) {
  positive_firmware();
  auto m = bind(mf::emulated_llm_v2_file());
  auto v1_model = m;
  const struct {
    const char* name;
    bool fail_writes;
    bool fail_reads;
    uint32_t status;
  } cases[] = {
      {"input write", true, false, 541},
      {"output read", false, true, 542},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device->fail_writes = c.fail_writes;
    device->fail_reads = c.fail_reads;
    device->pushed.clear();
    const Answer a = drive(v2(PROXY_REQ_LLM_V2_TOKEN_GEN, m, kTokenFull));
    EXPECT_EQ(a.header.status, c.status);
    EXPECT_EQ(a.header.status_word, word(c.status, 3, 2, 1));
    EXPECT_FALSE(a.with_payload);
    // A failed input never reaches the firmware.
    EXPECT_EQ(device->pushed.size(), c.fail_writes ? 0u : 1u);
  }
}

TEST_F(LlmFlowTest, AnExceptionWhileTheOutputsAreReadStillAnswersAndLetsGo) {
  positive_firmware();
  auto m = bind(mf::emulated_llm_v2_file());
  device->throw_reads = true;
  const Answer a = drive(v2(PROXY_REQ_LLM_V2_TOKEN_GEN, m, kTokenFull));
  EXPECT_EQ(a.header.status, static_cast<uint32_t>(ZT_INTERNAL_ERROR));
  EXPECT_FALSE(a.with_payload);
  EXPECT_EQ(device->in_flight, 0);
  device->throw_reads = false;
  EXPECT_EQ(drive(v2(PROXY_REQ_LLM_V2_TOKEN_GEN, m, kTokenFull)).header.status, 0u);
}

TEST_F(LlmFlowTest, ATimeOutIsDiagnosedAndAThermalShutdownAnswers568) {
  settings.firmware_logging_en = true;
  settings.write_tse_debug_info = true;
  auto m = bind(mf::emulated_llm_v2_file());
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const struct {
    const char* name;
    ENDPOINT_STATE thermal;
    uint32_t status;
    uint64_t fields;
  } cases[] = {
      {"time-out", ENDPOINT_STATE_ACTIVE, 560, word(560, 19, 2, 3)},
      {"thermal shutdown", ENDPOINT_STATE_FAIL_SAFE, 568, word(568, 18, 2, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device->state = ENDPOINT_STATE_ACTIVE;
    device->thermal = ENDPOINT_STATE_ACTIVE;
    device->wait_status = ZT_HIF_TIMEOUT;
    device->reads.clear();
    auto f = v2(PROXY_REQ_LLM_V2_PROMPT_PROCESSING, m, kPromptFull);
    ASSERT_EQ(f->init(), ZT_SUCCESS);
    ASSERT_EQ(f->run(), ZT_SUCCESS);
    ASSERT_EQ(f->begin(), ZT_SUCCESS);
    // The chip overheats while the step runs.
    device->thermal = c.thermal;
    f->wait();
    f->finish();
    const Answer a = client->answers.back();
    EXPECT_EQ(a.header.status, c.status);
    EXPECT_EQ(a.header.status_word, c.fields);
    EXPECT_FALSE(a.with_payload);
    EXPECT_EQ(device->waited_us, settings.inference.llm_inf_timeout_us);
    // The model's section was read back for the integrity check.
    ASSERT_FALSE(device->reads.empty());
    EXPECT_EQ(device->reads.front().address, (*binding->get_bin_tensors())[0]->get_address());
    EXPECT_EQ(device->get_device_state(), c.thermal == ENDPOINT_STATE_FAIL_SAFE ? ENDPOINT_STATE_FAIL_SAFE
                                                                                 : ENDPOINT_STATE_ACTIVE);
  }
  EXPECT_TRUE(log.contains("cp_index"));
  size_t dumps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    dumps += entry.path().filename().string().rfind("fw_log_dev_id_0_flow_id_", 0) == 0;
  std::filesystem::current_path(cwd);
  EXPECT_GE(dumps, 1u);
  // The second family asks for no tensor-engine dump.
  EXPECT_TRUE(device->debug_infos.empty());
}

TEST_F(LlmFlowTest, FirstFamilyTimeOutAsksForTheTensorEngineDumpAndAnswersWithoutFields) {
  settings.write_tse_debug_info = true;
  auto m = bind(mf::emulated_llm_v1_file(false), false);
  device->wait_status = ZT_HIF_TIMEOUT;
  const Answer a = drive(v1_token_step(m));
  EXPECT_EQ(a.header.status, 560u);
  EXPECT_EQ(a.header.status_word, 0u);
  EXPECT_EQ(device->debug_infos, std::vector<std::string>{"llm_model"});
  // The request carries no slot and the active tokens at 28.
  ASSERT_EQ(device->pushed.size(), 1u);
  EXPECT_EQ(device->pushed[0].type, tvx::wox::zeldevice::LLM_INFER_TOKEN);
  EXPECT_EQ((tvx::wox::zeldevice::hif_get<16, uint32_t>(device->pushed[0])), 0u);
  EXPECT_EQ((tvx::wox::zeldevice::hif_get<28, uint32_t>(device->pushed[0])), 9u);
}

// Only a time-out takes the time-out road: a wait that fails otherwise
// answers what it found, with no diagnosis, and leaves the device as it is.
TEST_F(LlmFlowTest, AWaitFailureThatIsNotATimeOutAnswersItsOwnStatusUndiagnosed) {
  settings.firmware_logging_en = true;
  settings.write_tse_debug_info = true;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  device->wait_status = ZT_HIF_POP_FAILED;
  const Answer second = drive(v2(PROXY_REQ_LLM_V2_TOKEN_GEN, bind(mf::emulated_llm_v2_file()), kTokenFull));
  EXPECT_EQ(second.header.status, 305u);
  EXPECT_EQ(second.header.status_word, word(305, 17, 2, 3));
  EXPECT_FALSE(second.with_payload);
  const Answer a = drive(v1_token_step(bind(mf::emulated_llm_v1_file(false), false)));
  EXPECT_EQ(a.header.status, 305u);
  EXPECT_EQ(a.header.status_word, 0u);
  EXPECT_FALSE(a.with_payload);
  size_t dumps = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
    dumps += entry.path().filename().string().rfind("fw_log_dev_id_0_flow_id_", 0) == 0;
  std::filesystem::current_path(cwd);
  EXPECT_EQ(dumps, 0u);
  EXPECT_FALSE(log.contains("infer timedout"));
  EXPECT_TRUE(device->debug_infos.empty());
  // Not read back for a check, not put into another state.
  EXPECT_TRUE(device->reads.empty());
  EXPECT_TRUE(device->state_changes.empty());
}

TEST_F(LlmFlowTest, EveryNamedBufferIsLetGoOnceHoweverTheStepEnds) {
  positive_firmware();
  auto m = bind(mf::emulated_llm_v2_file());
  register_buffer(0, 64 * 1024);
  register_buffer(1, 64 * 1024);
  const struct {
    const char* name;
    transporter::FdAttributeList ip;
    transporter::FdAttributeList op;
    std::map<uint32_t, int> decrements;
    uint32_t status;
  } cases[] = {
      {"one buffer named twice", refs({{1, 0, kTokenFull}}), refs({{1, 4096, kLogits + 24}}), {{1, 1}}, 0},
      {"buffer 0 and buffer 1", refs({{0, 0, kTokenFull}}), refs({{1, 0, kLogits + 24}}), {{0, 1}, {1, 1}}, 0},
      {"an empty output list", refs({{0, 0, kTokenFull}, {1, 0, kTokenFull}}), refs({}), {{0, 1}, {1, 1}}, 702},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->decrements.clear();
    const Answer a = drive(v2(PROXY_REQ_LLM_V2_TOKEN_GEN_SHM, m, 0, c.ip, c.op));
    EXPECT_EQ(client->decrements, c.decrements);
    // Before the answer: a client may unregister a buffer as soon as it has it.
    EXPECT_EQ(a.released, c.decrements);
    EXPECT_EQ(a.header.status, c.status);
    // No tensor bytes over the socket: a served step answers the statistics alone.
    EXPECT_EQ(a.payload.size(), c.status == 0 ? kInferStatsSize : 0u);
  }
}

TEST_F(LlmFlowTest, AnAbortedStepAnswers702AndLeavesTheActiveLoadOnce) {
  positive_firmware();
  auto m = bind(mf::emulated_llm_v2_file());
  auto f = v2(PROXY_REQ_LLM_V2_TOKEN_GEN, m, kTokenFull);
  ASSERT_EQ(f->init(), ZT_SUCCESS);
  ASSERT_EQ(f->run(), ZT_SUCCESS);
  EXPECT_EQ(f->abort(), ZT_FLOW_ABORTED);
  f->begin();
  f->finish();
  EXPECT_EQ(f->get_flow_state(), FLOW_ABORTED);
  EXPECT_EQ(device->removals, 1);
  ASSERT_EQ(client->answers.size(), 1u);
  EXPECT_EQ(client->answers[0].header.status, 702u);
  EXPECT_EQ(client->answers[0].header.status_word, word(702, 20, 1, 0));
  EXPECT_TRUE(device->pushed.empty());
}

TEST_F(LlmFlowTest, SettingsAreStoredOnlyAfterTheFirmwareTookThem) {
  auto m = bind(mf::emulated_llm_v2_file());
  zt_llm_cfg_upd_req_t record{};
  record.prompt_pre_on_mcp = 1;
  const std::vector<uint8_t> bytes(reinterpret_cast<const uint8_t*>(&record),
                                   reinterpret_cast<const uint8_t*>(&record) + sizeof record);
  device->firmware = [](FakeDevice&, const hif_req_t&, hif_rsp_t& rsp) {
    tvx::wox::zeldevice::hif_put<rsp_field::COMMAND_STATUS, uint32_t>(rsp, tvx::wox::zeldevice::HIF_RSP_POSITIVE);
  };
  const struct {
    const char* name;
    size_t size;
    zt_status_code push;
    uint32_t status;
    size_t pushed;
    bool stored;
  } cases[] = {
      {"a 40-byte record", 40, ZT_SUCCESS, 312, 0, false},
      {"a push the device refuses", 48, ZT_ENDPOINT_NOT_REACHABLE, ZT_ENDPOINT_NOT_REACHABLE, 1, false},
      {"an accepted record", 48, ZT_SUCCESS, 0, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    device->pushed.clear();
    device->push_status = c.push;
    device->waited_us = 0;
    auto f = std::make_shared<LLMConfigUpdateFlow>(
        "LLMConfigUpdateFlow_1", request(PROXY_REQ_LLM_CFG_PARAM, m->get_crc32()),
        std::make_shared<std::vector<uint8_t>>(bytes.begin(), bytes.begin() + static_cast<long>(c.size)), client, 1,
        manager);
    ASSERT_EQ(f->init(), ZT_SUCCESS);
    ASSERT_EQ(f->run(), ZT_SUCCESS);
    // The device's request task runs all three whatever they answer.
    f->begin();
    f->wait();
    f->finish();
    EXPECT_EQ(client->answers.back().header.status, c.status);
    EXPECT_EQ(device->pushed.size(), c.pushed);
    // A request that never went out is not waited for.
    EXPECT_EQ(device->waited_us, c.stored ? int64_t{LLMConfigUpdateFlow::kWaitUs} : 0);
    EXPECT_EQ(binding->get_llm_cfg_prompt_pre_on_mcp(), c.stored);
  }
  ASSERT_EQ(device->pushed.size(), 1u);
  EXPECT_EQ(device->pushed[0].type, tvx::wox::zeldevice::LLM_CONFIG_UPDATE);
  EXPECT_EQ((tvx::wox::zeldevice::hif_get<64, uint32_t>(device->pushed[0])), 3u);
  EXPECT_EQ((tvx::wox::zeldevice::hif_get<44, uint32_t>(device->pushed[0])), 1u);
}

}  // namespace
