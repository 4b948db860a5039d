// The connected client with test doubles around it: the immediate answers,
// the dispatch of every request code to its flow, the checks of the
// processing routines, the shared-memory table, the access rules and the
// clean-up after a disconnect.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <pwd.h>

#include <gtest/gtest.h>

#include "ConnectedClientDoubles.hpp"
#include "flows/InferenceFlow.hpp"
#include "TempDir.hpp"

namespace cctest {
namespace {

class ConnectedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    devices = std::make_shared<FakeDeviceManager>();
    client = std::make_shared<ConnectedClient>("ConnectedClient_7", 7, devices, &factory, &manager);
    transport = std::make_shared<FakeTransReceiver>();
    client->set_transreceiver(transport);
    client->init();
  }
  void TearDown() override {
    // Leave no clean-up task running on the doubles of this test.
    if (!client) return;
    if (auto done = client->cleanup_completion(); done.valid()) done.wait_for(std::chrono::seconds(10));
    // The master map holds the client, the client the manager that holds the map.
    devices->master->erase(client);
  }

  std::shared_ptr<FakePayload> raw(size_t n = 0) {
    auto p = std::make_shared<FakePayload>();
    if (n) p->bytes = std::make_shared<std::vector<uint8_t>>(n, 0x5a);
    return p;
  }

  // Registers a memfd region and answers the id (128 on refusal).
  uint32_t register_region(size_t file_size, uint64_t offset, uint64_t size, uint32_t* status = nullptr) {
    const int fd = make_memfd(file_size);
    auto p = std::make_shared<FakePayload>();
    p->type = transporter::kSfdPayloadType;
    p->inputs = records({{fd, offset, size}});
    client->on_request(request(900, PROXY_REQ_CLIENT_REGSHM), p);
    auto sent = transport->take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return 128;
    // A registered buffer keeps its descriptor; a refused one is closed.
    EXPECT_EQ(fd_open(fd), sent[0].header.status == ZT_SUCCESS);
    if (status) *status = sent[0].header.status;
    return sent[0].header.args.shm.buf_id;
  }

  uint32_t unregister(uint32_t id) {
    auto req = request(901, PROXY_REQ_CLIENT_UNREGSHM);
    req->ep_id = id;
    client->on_request(req, raw());
    auto sent = transport->take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return 0xffffffff;
    EXPECT_EQ(sent[0].header.resp_type, PROXY_REQ_CLIENT_UNREGSHM);
    EXPECT_EQ(sent[0].header.vermagic, vermagic);
    return sent[0].header.status;
  }

  // A shared-memory inference payload as the transport builds it: records
  // for the registered ids are pinned.
  std::shared_ptr<FakePayload> shm_payload(std::vector<transporter::fd_attributes> in,
                                           std::vector<transporter::fd_attributes> out) {
    auto p = std::make_shared<FakePayload>();
    p->inputs = records(in);
    p->outputs = records(out);
    std::set<uint32_t> ids;
    for (auto& r : in) ids.insert(static_cast<uint32_t>(r.fd));
    for (auto& r : out) ids.insert(static_cast<uint32_t>(r.fd));
    for (uint32_t id : ids) client->increment_shm_bufid_counter(id);
    return p;
  }

  // The flows made so far, once one is made and has taken `steps` calls:
  // loads are made on the client's load thread, not the caller's.
  std::vector<FlowCall> wait_for_flow(size_t steps) {
    std::vector<FlowCall> calls;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto more = factory.take();
      calls.insert(calls.end(), more.begin(), more.end());
      if (!calls.empty() && (!calls.back().flow || calls.back().flow->calls().size() >= steps)) return calls;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ADD_FAILURE() << "no flow was made";
    return calls;
  }

  // Model 5, held by the client on device 0, the one good device.
  void hold_model_5() {
    auto d0 = std::make_shared<FakeDevice>(0);
    devices->good = device_manager::DeviceList{d0};
    auto model = std::make_shared<FakeModel>(0xabc, 1);
    devices->models[5] = model;
    client->get_client_map()->add_model(model, std::make_shared<model_map::DeviceSet>(model_map::DeviceSet{d0}));
  }

  // Runs `body` in a child that dropped to the unprivileged user and may
  // start no thread (its process limit 0); the child's exit status, or -1.
  int without_threads(const std::function<int()>& body) {
    passwd* nobody = ::getpwnam("nobody");
    const uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
    const gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
    const pid_t child = ::fork();
    if (child == 0) {
      const rlimit none{0, 0};
      if (::setgid(gid) != 0 || ::setuid(uid) != 0 || ::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(90);
      ::_exit(body());
    }
    int status = 0;
    if (child <= 0 || ::waitpid(child, &status, 0) != child) return -1;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  FakeFlowFactory factory;
  FakeClientManager manager;
  std::shared_ptr<FakeDeviceManager> devices;
  std::shared_ptr<ConnectedClient> client;
  std::shared_ptr<FakeTransReceiver> transport;
};

TEST_F(ConnectedClientTest, ImmediateAnswers) {
  auto version = request(1, PROXY_REQ_VERSION_GET);
  EXPECT_EQ(client->on_request(version, raw()), ZT_SUCCESS);
  auto reg = request(2, PROXY_REQ_CLIENT_REGISTER);
  reg->ep_id = 0x1122334455667788ULL;
  client->on_request(reg, raw());
  client->on_request(request(3, PROXY_REQ_MODEL_REFCNT), raw());
  auto echo = request(4, PROXY_REQ_UTILS_ECHO);
  echo->ep_id = 0xfeed;
  echo->payload_size = 5;
  client->on_request(echo, raw(5));

  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header.vermagic, vermagic);
    EXPECT_EQ(sent[i].header.resp_id, i + 1);
    EXPECT_EQ(sent[i].header.resp_ret_type, 2);
    EXPECT_EQ(sent[i].header.echo_tag, 0xab);
    EXPECT_EQ(sent[i].header.status, ZT_SUCCESS);
  }
  EXPECT_EQ(sent[0].header.args.echo.msg, vermagic);
  EXPECT_EQ(sent[0].header.payload_size, 0u);
  EXPECT_EQ(sent[1].header.args.echo.msg, 0x1122334455667788ULL);
  EXPECT_EQ(sent[2].header.args.shm.buf_id, 1u);
  EXPECT_EQ(sent[3].header.payload_size, 5u);
  EXPECT_EQ(sent[3].header.args.echo.msg, 0xfeedu);
  EXPECT_EQ(sent[3].payload, std::vector<uint8_t>(5, 0x5a));
  EXPECT_TRUE(factory.take().empty());
}

TEST_F(ConnectedClientTest, UnimplementedCodesGetNoAnswer) {
  for (uint16_t code : {0, 22, 23, 42, 45, 101, 130, 131, 200}) {
    EXPECT_EQ(client->on_request(request(code, code), raw()), ZT_REQUEST_PROCESSING_FAILED) << code;
  }
  EXPECT_TRUE(transport->take().empty());
  EXPECT_TRUE(factory.take().empty());
}

struct DispatchCase {
  uint16_t code;
  flows::FlowType type;
  bool bytes;       // payload bytes reach the flow
  bool lists;       // record lists reach the flow
  std::vector<std::string> calls;
};

TEST_F(ConnectedClientTest, EachCodeReachesItsFlow) {
  const std::vector<std::string> standard{"init", "run"};
  const std::vector<std::string> inline_run{"init", "run", "begin", "wait", "finish"};
  const std::vector<DispatchCase> cases{
      {PROXY_REQ_CLIENT_VERSION_VALIDATE, flows::CLIENT_VERSION_VALIDATE_FLOW, true, false, inline_run},
      {PROXY_REQ_SUPPORTED_VERSIONS, flows::SUPPORTED_VERSIONS_FLOW, true, false, inline_run},
      {PROXY_REQ_CURRENT_VERSIONS, flows::CURRENT_VERSIONS_FLOW, true, false, inline_run},
      {PROXY_REQ_EP_LIST, flows::ENDPOINT_LIST_FLOW, true, false, standard},
      {PROXY_REQ_EP_BRING_UP, flows::ENDPOINT_BRINGUP_FLOW, true, false, standard},
      {PROXY_REQ_EP_STATS, flows::ENDPOINT_STATS_FLOW, true, false, standard},
      {PROXY_REQ_EP_DRAM_STATS, flows::ENDPOINT_DRAM_STAT_FLOW, true, false, standard},
      {PROXY_REQ_EP_POWER_STATE_SWITCH, flows::ENDPOINT_POWER_SWITCH_FLOW, true, false, standard},
      {PROXY_REQ_EP_STATUS, flows::ENDPOINT_STATUS_FLOW, true, false, inline_run},
      {PROXY_REQ_EP_BSY_STATS, flows::ENDPOINT_BUSY_STATS_FLOW, true, false, standard},
      {PROXY_REQ_LLM_CFG_PARAM, flows::LLM_CONFIG_UPDATE_FLOW, true, false, standard},
      {PROXY_REQ_MODEL_LOAD, flows::MODEL_LOAD_FLOW, true, false, standard},
      {PROXY_REQ_INFER, flows::INFERENCE_FLOW, true, false, standard},
      {PROXY_REQ_LLM_TOKEN_GEN, flows::LLM_INFERENCE_FLOW, true, false, standard},
      {PROXY_REQ_LLM_PROMPT_PROCESSING, flows::LLM_INFERENCE_FLOW, true, false, standard},
      {PROXY_REQ_LLM_V2_TOKEN_GEN, flows::LLMV2_INFERENCE_FLOW, true, false, standard},
      {PROXY_REQ_LLM_V2_FOLLOWUP_PROMPT_PROCESSING, flows::LLMV2_INFERENCE_FLOW, true, false, standard},
      {PROXY_REQ_INFER_SHM, flows::INFERENCE_FLOW, false, true, standard},
      {PROXY_REQ_LLM_V2_TOKEN_GEN_SHM, flows::LLMV2_INFERENCE_FLOW, false, true, standard},
      {PROXY_REQ_QUARLO_REGREAD, flows::QUARLO_REG_READ_FLOW, true, false, standard},
      {PROXY_REQ_QUARLO_MEMREAD, flows::QUARLO_MEM_READ_FLOW, true, false, standard},
      {PROXY_REQ_QUARLO_REGWRITE, flows::QUARLO_REG_WRITE_FLOW, true, false, standard},
      {PROXY_REQ_QUARLO_MEMWRITE, flows::QUARLO_MEM_WRITE_FLOW, true, false, standard},
      {PROXY_REQ_QUARLO_BLKREAD, flows::QUARLO_BLK_READ_FLOW, true, false, standard},
      {PROXY_REQ_QUARLO_BLKWRITE, flows::QUARLO_BLK_WRITE_FLOW, true, false, standard},
  };
  devices->good = device_manager::DeviceList{std::make_shared<FakeDevice>(0)};
  const uint32_t buf = register_region(8192, 0, 8192);
  ASSERT_EQ(buf, 127u);
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto req = request(++id, c.code);
    req->ep_id = 1;
    std::shared_ptr<FakePayload> payload =
        c.lists ? shm_payload({{static_cast<int32_t>(buf), 0, 16}}, {{static_cast<int32_t>(buf), 16, 16}}) : raw(3);
    EXPECT_EQ(client->on_request(req, payload), ZT_SUCCESS);
    const bool off_loop = c.code == PROXY_REQ_MODEL_LOAD || c.code == PROXY_REQ_LLM_CFG_PARAM;
    auto calls = off_loop ? wait_for_flow(c.calls.size()) : factory.take();
    ASSERT_EQ(calls.size(), 1u);
    // A load or a model's settings never hold the thread that reads every
    // client's requests.
    EXPECT_EQ(calls[0].thread != std::this_thread::get_id(), off_loop);
    EXPECT_EQ(calls[0].type, c.type);
    EXPECT_EQ(calls[0].request, req);
    EXPECT_EQ(calls[0].client, client);
    EXPECT_EQ(calls[0].payload != nullptr, c.bytes);
    if (c.type == flows::LLM_INFERENCE_FLOW)
      EXPECT_EQ(calls[0].ip_fds, nullptr);
    else
      EXPECT_EQ(calls[0].ip_fds != nullptr, c.lists);
    EXPECT_EQ(calls[0].op_fds != nullptr, c.lists);
    EXPECT_EQ(calls[0].device != nullptr, c.code == PROXY_REQ_EP_STATUS);
    EXPECT_EQ(calls[0].flow->calls(), c.calls);
    if (c.lists) {
      client->decrement_shm_bufid_counter(buf);
      EXPECT_EQ(client->get_shm_bufid_counter(buf), 1u);
    }
    if (off_loop) {
      // The requests after a load wait for its answer; once it left they
      // are served at once again.
      EXPECT_TRUE(client->ordered_requests_pending());
      client->send_response(ConnectedClient::make_answer(*req, 0), nullptr);
      transport->take();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (client->ordered_requests_pending() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ASSERT_FALSE(client->ordered_requests_pending());
    } else if (&c != &cases.back()) {
      // A model request waits for every earlier answer: none is left out.
      client->send_response(ConnectedClient::make_answer(*req, 0), nullptr);
      transport->take();
    }
  }
  // Flows that answer later are in the flows map until their answer leaves.
  const size_t before = client->flows_in_flight();
  EXPECT_EQ(before, 1u);
  client->send_response(ConnectedClient::make_answer(*request(id, PROXY_REQ_QUARLO_BLKWRITE), 0), nullptr);
  EXPECT_EQ(client->flows_in_flight(), before - 1);
}

TEST_F(ConnectedClientTest, FlowStartsStopAtTheFirstFailure) {
  struct Case {
    uint16_t code;
    zt_status_code init, run, begin;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases{
      {PROXY_REQ_INFER, ZT_INTERNAL_ERROR, ZT_SUCCESS, ZT_SUCCESS, {"init", "finish"}},
      {PROXY_REQ_INFER, ZT_SUCCESS, ZT_INTERNAL_ERROR, ZT_SUCCESS, {"init", "run", "finish"}},
      {PROXY_REQ_EP_STATUS, ZT_SUCCESS, ZT_SUCCESS, ZT_INTERNAL_ERROR, {"init", "run", "begin", "finish"}},
      // A debug access that cannot be set up answers its failure and never runs.
      {PROXY_REQ_QUARLO_MEMWRITE, ZT_INTERNAL_ERROR, ZT_SUCCESS, ZT_SUCCESS, {"init", "finish"}},
      {PROXY_REQ_QUARLO_MEMWRITE, ZT_SUCCESS, ZT_INTERNAL_ERROR, ZT_SUCCESS, {"init", "run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    factory.init_status = c.init;
    factory.run_status = c.run;
    factory.begin_status = c.begin;
    client->on_request(request(5, c.code), raw(1));
    auto calls = factory.take();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].flow->calls(), c.calls);
  }
}

TEST_F(ConnectedClientTest, NoFlowIsAnsweredAtOnce) {
  factory.make_flows = false;
  const std::vector<std::pair<uint16_t, uint32_t>> cases{
      {26, ZT_FLOW_CREATE_FAILED},  {27, ZT_FLOW_CREATE_FAILED},  {28, ZT_FLOW_CREATE_FAILED},
      {40, ZT_FLOW_CREATE_FAILED},  {47, ZT_FLOW_CREATE_FAILED},  {60, ZT_FLOW_CREATE_FAILED},
      {61, ZT_ENDPOINT_NOT_FOUND}, {100, ZT_FLOW_CREATE_FAILED}, {103, ZT_FLOW_CREATE_FAILED},
      {120, ZT_FLOW_CREATE_FAILED}, {126, ZT_OPERATION_NOT_SUPPORTED}, {127, ZT_OPERATION_NOT_SUPPORTED},
  };
  for (auto [code, status] : cases) {
    SCOPED_TRACE(code);
    client->on_request(request(code, code), raw(1));
    auto sent = transport->take();
    // A load or an unload is answered from the client's ordered thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((code == PROXY_REQ_MODEL_LOAD || code == PROXY_REQ_MODEL_REMOVE) && sent.empty() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      sent = transport->take();
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.status, status);
    EXPECT_EQ(sent[0].header.resp_id, code);
    EXPECT_EQ(sent[0].header.resp_type, code);
  }
  EXPECT_EQ(client->flows_in_flight(), 0u);
}

TEST_F(ConnectedClientTest, DescriptorsOnCodesThatMayNotCarryThemAreRefused) {
  for (uint16_t code : std::vector<uint16_t>{PROXY_REQ_INFER, PROXY_REQ_INFER_SHM, PROXY_REQ_MODEL_LOAD,
                                             PROXY_REQ_EP_LIST, PROXY_REQ_CLIENT_VERSION_VALIDATE,
                                             PROXY_REQ_UTILS_ECHO}) {
    SCOPED_TRACE(code);
    const int fd = make_memfd(64);
    auto p = std::make_shared<FakePayload>();
    p->type = transporter::kSfdPayloadType;
    p->inputs = records({{fd, 0, 64}});
    client->on_request(request(8, code), p);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_TRUE(factory.take().empty());
    auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.status, ZT_INVALID_VALUE);
  }
}

TEST_F(ConnectedClientTest, EpidBitmaskAgainstGoodDevices) {
  devices->good = device_manager::DeviceList{std::make_shared<FakeDevice>(0), std::make_shared<FakeDevice>(2),
                                             std::make_shared<FakeDevice>(40)};
  const std::vector<std::pair<uint64_t, bool>> cases{
      {0x1, true}, {0x2, false}, {0x3, true}, {0x4, true}, {uint64_t{1} << 40, true}, {uint64_t{1} << 41, false}, {0, false}};
  for (auto [mask, valid] : cases) {
    auto req = request(1, PROXY_REQ_MODEL_REMOVE);
    req->ep_id = mask;
    EXPECT_EQ(client->validate_epid_bitmask(*req), valid) << std::hex << mask;
  }
  devices->good = device_manager::DeviceList{};
  EXPECT_FALSE(client->validate_epid_bitmask(*request(1, 61)));
  devices->good.reset();
  EXPECT_FALSE(client->validate_epid_bitmask(*request(1, 61)));
}

TEST_F(ConnectedClientTest, ModelUnloadIsCheckedAgainstTheClientsModels) {
  auto d0 = std::make_shared<FakeDevice>(0);
  auto d1 = std::make_shared<FakeDevice>(1);
  devices->good = device_manager::DeviceList{d0, d1};
  auto model = std::make_shared<FakeModel>(0xabc, 1);
  devices->models[5] = model;
  auto unload = [&](uint64_t mask) {
    auto req = request(50, PROXY_REQ_MODEL_REMOVE);
    req->ep_id = mask;
    req->args.model.model_id = 5;
    client->on_request(req, raw());
    // Checked on the ordered thread: done once it answered or made the flow.
    std::vector<FlowCall> calls;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto more = factory.take();
      calls.insert(calls.end(), more.begin(), more.end());
      if (!calls.empty() ? calls[0].flow->calls().size() >= 2 : !client->ordered_requests_pending()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return calls.empty() ? FlowCall{} : calls[0];
  };
  // A rejected request gets no flow and is answered with why.
  auto rejected_with = [&](uint64_t mask) {
    const auto call = unload(mask);
    EXPECT_FALSE(call.flow);
    const auto sent = transport->take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? 0u : sent[0].header.status;
  };

  // Not loaded by this client.
  EXPECT_EQ(rejected_with(0x1), ZT_MODEL_INVALID_HANDLE);
  EXPECT_EQ(client->flows_in_flight(), 0u);
  // A model the daemon does not know at all.
  devices->models.erase(5);
  EXPECT_EQ(rejected_with(0x1), ZT_MODEL_INVALID_HANDLE);
  devices->models[5] = model;

  client->get_client_map()->add_model(model, std::make_shared<model_map::DeviceSet>(model_map::DeviceSet{d0}));
  // A device the client did not load it on, and a mask that names no device.
  EXPECT_EQ(rejected_with(0x3), ZT_ENDPOINT_NOT_FOUND);
  EXPECT_EQ(rejected_with(0x4), ZT_ENDPOINT_NOT_FOUND);

  auto valid = unload(0x1);
  EXPECT_EQ(valid.type, flows::MODEL_UNLOAD_FLOW);
  EXPECT_EQ(valid.model, model);
  ASSERT_TRUE(valid.devices);
  EXPECT_EQ(valid.devices->size(), 1u);
  EXPECT_EQ(valid.flow->calls(), (std::vector<std::string>{"init", "run"}));
  EXPECT_EQ(client->flows_in_flight(), 1u);
}

TEST_F(ConnectedClientTest, ShmInferenceChecksEveryEntry) {
  const uint32_t buf = register_region(4096, 0, 4096);
  ASSERT_EQ(buf, 127u);
  const int32_t b = static_cast<int32_t>(buf);
  struct Case {
    const char* name;
    std::vector<transporter::fd_attributes> in, out;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"inside", {{b, 0, 4096}}, {{b, 4000, 96}}, true},
      {"unregistered output", {{b, 0, 16}}, {{5, 0, 16}}, false},
      {"past the end", {{b, 4000, 97}}, {{b, 0, 16}}, false},
      {"offset past the end", {{b, 4097, 0}}, {{b, 0, 16}}, false},
      {"wrapping size", {{b, 16, UINT64_MAX - 8}}, {{b, 0, 16}}, false},
      {"negative id", {{-1, 0, 16}}, {{b, 0, 16}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = shm_payload(c.in, c.out);
    client->on_request(request(77, PROXY_REQ_INFER_SHM), payload);
    auto calls = factory.take();
    auto sent = transport->take();
    if (c.accepted) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(client->get_shm_bufid_counter(buf), 2u);
      client->decrement_shm_bufid_counter(buf);
    } else {
      EXPECT_TRUE(calls.empty());
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header.status, ZT_INFER_INVALID_SHM_BUFFERS);
      EXPECT_EQ(sent[0].header.resp_type, PROXY_REQ_INFER_SHM);
      EXPECT_EQ(sent[0].header.payload_size, 0u);
    }
    // A refused request lets go of its pins.
    EXPECT_EQ(client->get_shm_bufid_counter(buf), 1u);
  }
  factory.make_flows = false;
  client->on_request(request(78, PROXY_REQ_LLM_V2_PROMPT_PROCESSING_SHM), shm_payload({{b, 0, 8}}, {{b, 8, 8}}));
  EXPECT_EQ(client->get_shm_bufid_counter(buf), 1u);
}

TEST_F(ConnectedClientTest, DescriptorInferenceWithoutFlowClosesItsDescriptors) {
  factory.make_flows = false;
  const int in = make_memfd(64);
  const int out = make_memfd(64);
  auto p = std::make_shared<FakePayload>();
  p->type = transporter::kSfdPayloadType;
  p->inputs = records({{in, 0, 64}});
  p->outputs = records({{out, 0, 64}});
  client->on_request(request(3, PROXY_REQ_INFER_SFD), p);
  EXPECT_FALSE(fd_open(in));
  EXPECT_FALSE(fd_open(out));
  EXPECT_EQ(factory.take().size(), 1u);
  auto unmade = transport->take();
  ASSERT_EQ(unmade.size(), 1u);
  EXPECT_EQ(unmade[0].header.status, ZT_FLOW_CREATE_FAILED);

  factory.make_flows = true;
  const int small = make_memfd(16);
  p->inputs = records({{small, 0, 64}});
  p->outputs = records({});
  client->on_request(request(4, PROXY_REQ_INFER_SFD), p);
  EXPECT_TRUE(factory.take().empty());
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, ZT_INVALID_VALUE);
  EXPECT_FALSE(fd_open(small));
}

TEST_F(ConnectedClientTest, ShmRegistrationAndUnregistration) {
  EXPECT_EQ(register_region(4096, 0, 4096), 127u);
  EXPECT_EQ(register_region(4096, 0, 4096), 126u);
  EXPECT_EQ(unregister(126), ZT_SUCCESS);
  EXPECT_EQ(unregister(126), ZT_INFER_INVALID_SHM_BUFFERS);
  EXPECT_EQ(register_region(4096, 0, 4096), 126u);

  // Pinned by an inference: refused until the pin ends.
  ASSERT_TRUE(client->increment_shm_bufid_counter(127));
  EXPECT_EQ(unregister(127), ZT_INFER_INVALID_SHM_BUFFERS);
  ASSERT_TRUE(client->decrement_shm_bufid_counter(127));
  EXPECT_EQ(unregister(127), ZT_SUCCESS);

  // A count lowered to 0 is refused with a full answer.
  ASSERT_TRUE(client->decrement_shm_bufid_counter(126));
  EXPECT_EQ(client->get_shm_bufid_counter(126), 0u);
  EXPECT_EQ(unregister(126), ZT_INFER_INVALID_SHM_BUFFERS);

  EXPECT_FALSE(client->get_shm_buf(128));
  EXPECT_FALSE(client->get_shm_buf(5));
  EXPECT_FALSE(client->increment_shm_bufid_counter(128));
  EXPECT_FALSE(client->decrement_shm_bufid_counter(5));
}

TEST_F(ConnectedClientTest, BadRegistrationsAreRefusedBeforeMapping) {
  const long page = ::sysconf(_SC_PAGESIZE);
  struct Case {
    const char* name;
    size_t file;
    uint64_t offset, size;
  };
  const std::vector<Case> cases{
      {"past the end", 4096, 0, 8192},
      {"offset past the end", 8192, static_cast<uint64_t>(2 * page) * 4, 16},
      {"wrapping", 8192, static_cast<uint64_t>(page), UINT64_MAX - 10},
      {"empty", 4096, 0, 0},
      {"unaligned", 8192, 100, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t status = 0;
    EXPECT_EQ(register_region(c.file, c.offset, c.size, &status), 128u);
    EXPECT_EQ(status, ZT_INFER_INVALID_SHM_BUFFERS);
  }
  // A pipe is no file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto p = std::make_shared<FakePayload>();
  p->type = transporter::kSfdPayloadType;
  p->inputs = records({{fds[0], 0, 16}});
  client->on_request(request(9, PROXY_REQ_CLIENT_REGSHM), p);
  ::close(fds[1]);
  EXPECT_FALSE(fd_open(fds[0]));
  // Without a descriptor.
  client->on_request(request(10, PROXY_REQ_CLIENT_REGSHM), raw());
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 2u);
  for (auto& s : sent) {
    EXPECT_EQ(s.header.status, ZT_INFER_INVALID_SHM_BUFFERS);
    EXPECT_EQ(s.header.args.shm.buf_id, 128u);
  }
  EXPECT_EQ(client->registered_shm_buffers(), 0u);
  // None of the refusals used up an id.
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(register_region(4096, 0, 4096), 127 - i);
  uint32_t status = 0;
  EXPECT_EQ(register_region(4096, 0, 4096, &status), 128u);
  EXPECT_EQ(status, ZT_INFER_INVALID_SHM_BUFFERS);
}

TEST_F(ConnectedClientTest, ExtraDescriptorsOfARegistrationAreClosed) {
  const int a = make_memfd(4096);
  const int b = make_memfd(4096);
  auto p = std::make_shared<FakePayload>();
  p->type = transporter::kSfdPayloadType;
  p->inputs = records({{a, 0, 4096}, {b, 0, 4096}});
  client->on_request(request(9, PROXY_REQ_CLIENT_REGSHM), p);
  // The first descriptor is the registered buffer's now.
  EXPECT_TRUE(fd_open(a));
  EXPECT_FALSE(fd_open(b));
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, ZT_SUCCESS);
  EXPECT_EQ(sent[0].header.args.shm.buf_id, 127u);
  // The buffer reads and writes the client's file itself.
  auto buf = client->get_shm_buf(127);
  ASSERT_TRUE(buf);
  EXPECT_EQ(buf->get_mapped_size(), 4096u);
  EXPECT_EQ(buf->descriptor(), a);
  ASSERT_EQ(::pwrite(a, "abc", 3, 10), 3);
  char back[3] = {};
  EXPECT_EQ(buf->read(10, back, 3), ZT_SUCCESS);
  EXPECT_EQ(std::string(back, 3), "abc");
}

TEST_F(ConnectedClientTest, PrivilegedRequestsNeedARootOrOwnPeer) {
  const uid_t own = ::geteuid();
  struct Case {
    const char* name;
    std::optional<transporter::PeerCredentials> creds;
    bool allowed;
  };
  const std::vector<Case> cases{
      {"root", transporter::PeerCredentials{10, 0, 0}, true},
      {"own user", transporter::PeerCredentials{10, own, 0}, true},
      {"other user", transporter::PeerCredentials{10, own == 4242 ? 4243u : 4242u, 4242}, false},
      {"tcp", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->creds = c.creds;
    auto stats = request(1, PROXY_REQ_EP_STATS);
    stats->flag = 2;
    auto plain_stats = request(2, PROXY_REQ_EP_STATS);
    plain_stats->flag = 5;
    for (auto req : {request(3, PROXY_REQ_QUARLO_REGREAD), request(4, PROXY_REQ_QUARLO_L1_WRITE), stats,
                     request(6, PROXY_REQ_EP_BRING_UP), request(7, PROXY_REQ_EP_POWER_STATE_SWITCH)})
      client->on_request(req, raw());
    client->on_request(plain_stats, raw());
    auto calls = factory.take();
    auto sent = transport->take();
    if (c.allowed) {
      EXPECT_EQ(calls.size(), 5u);
      // L1 access has no flow: refused as not supported, never as not permitted.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].header.status, ZT_OPERATION_NOT_SUPPORTED);
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].request, plain_stats);
      ASSERT_EQ(sent.size(), 5u);
      for (auto& s : sent) EXPECT_EQ(s.header.status, ZT_OPERATION_NOT_PERMITTED);
      // The kill request is refused too (allowed peers are not tried here:
      // they would stop the test).
      client->on_request(request(5, PROXY_REQ_KILL_PROXY), raw());
      auto kill = transport->take();
      ASSERT_EQ(kill.size(), 1u);
      EXPECT_EQ(kill[0].header.status, ZT_OPERATION_NOT_PERMITTED);
      EXPECT_EQ(kill[0].header.resp_type, PROXY_REQ_KILL_PROXY);
    }
  }
}

// The fault-injection bits of a CNN inference reach the flow only from a
// privileged peer; any other peer's inference runs as a normal one.
TEST_F(ConnectedClientTest, FaultInjectionBitsNeedARootOrOwnPeer) {
  const uid_t own = ::geteuid();
  const uid_t other = own == 4242 ? 4243u : 4242u;
  struct Case {
    const char* name;
    std::optional<transporter::PeerCredentials> creds;
    uint16_t code;
    uint16_t flag;
    uint16_t reaches;
  };
  const std::vector<Case> cases{
      {"root", transporter::PeerCredentials{10, 0, 0}, PROXY_REQ_INFER, 0xff, 0xff},
      {"own user", transporter::PeerCredentials{10, own, 0}, PROXY_REQ_INFER, 0x08, 0x08},
      {"other user", transporter::PeerCredentials{10, other, 4242}, PROXY_REQ_INFER, 0xff, 0x03},
      {"other user, shared memory", transporter::PeerCredentials{10, other, 4242}, PROXY_REQ_INFER_SHM, 0x40, 0},
      {"tcp", std::nullopt, PROXY_REQ_INFER, 0x10, 0},
      // Only the CNN inference reads these bits.
      {"other user, token step", transporter::PeerCredentials{10, other, 4242}, PROXY_REQ_LLM_TOKEN_GEN, 0xff, 0xff},
  };
  devices->good = device_manager::DeviceList{std::make_shared<FakeDevice>(0)};
  const uint32_t buf = register_region(8192, 0, 8192);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport->creds = c.creds;
    auto req = request(11, c.code);
    req->flag = c.flag;
    req->ep_id = 1;
    const bool shm = c.code == PROXY_REQ_INFER_SHM;
    std::shared_ptr<FakePayload> payload =
        shm ? shm_payload({{static_cast<int32_t>(buf), 0, 16}}, {{static_cast<int32_t>(buf), 16, 16}}) : raw(3);
    client->on_request(req, payload);
    auto calls = factory.take();
    ASSERT_EQ(calls.size(), 1u);
    const uint16_t reached = calls[0].request->flag;  // a packed field: copied, not bound
    EXPECT_EQ(reached, c.reaches);
    if (shm) client->decrement_shm_bufid_counter(buf);
  }
}

TEST_F(ConnectedClientTest, ModelLoadFromAPathIsCheckedWithThePeersIdentity) {
  zel::testing::TempDir dir;
  const auto open_file = dir.path() / "open.bin";
  const auto private_file = dir.path() / "private.bin";
  std::ofstream(open_file) << "model";
  std::ofstream(private_file) << "model";
  std::filesystem::permissions(open_file, std::filesystem::perms(0644));
  std::filesystem::permissions(private_file, std::filesystem::perms(0600));
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0666), 0);
  // The answer when the load was refused, 0 when a load flow got the file;
  // the file is opened off the calling thread, so both are waited for.
  auto load_bytes = [&](uint16_t code, std::vector<uint8_t> bytes) -> uint32_t {
    auto p = raw();
    p->bytes = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
    client->on_request(request(code, code), p);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      auto calls = factory.take();
      if (!calls.empty()) {
        EXPECT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].type, flows::MODEL_LOAD_FLOW);
        EXPECT_TRUE(transport->take().empty());
        // The flow gets the descriptor that was opened, whole, and owns it.
        if (!calls[0].ip_fds || calls[0].ip_fds->size() != 1) return 1;
        const auto& record = *calls[0].ip_fds->front();
        struct stat st {};
        EXPECT_EQ(::fstat(record.fd, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(record.offset, 0u);
        EXPECT_EQ(record.size, static_cast<uint64_t>(st.st_size));
        ::close(record.fd);
        // The next load waits for this one's answer, which can come once
        // the flow was started (and entered under its request id).
        while (calls[0].flow->calls().size() < 2 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        client->send_response(ConnectedClient::make_answer(*calls[0].request, 0), nullptr);
        transport->take();
        return 0;
      }
      auto sent = transport->take();
      if (!sent.empty()) {
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].header.resp_type, code);
        return sent[0].header.status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "no answer and no flow";
    return 1;
  };
  auto load = [&](const std::filesystem::path& path, uint16_t code = 65) {
    std::string text = path.string();
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    return load_bytes(code, std::move(bytes));
  };

  transport->creds = transporter::PeerCredentials{1, ::geteuid(), ::getegid()};
  for (uint16_t code : std::vector<uint16_t>{PROXY_REQ_LLM_MODEL_LOAD, PROXY_REQ_LLM_V2_MODEL_LOAD, 65}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(load(open_file, code), 0u);
    EXPECT_EQ(load(private_file, code), 0u);
    EXPECT_EQ(load(dir.path() / "missing.bin", code), ZT_RESOURCE_NOT_FOUND);
    EXPECT_EQ(load(open_file / "below", code), ZT_RESOURCE_NOT_FOUND);
    EXPECT_EQ(load(dir.path(), code), ZT_INVALID_VALUE);
    EXPECT_EQ(load(dir.path() / "fifo", code), ZT_INVALID_VALUE);
  }
  // The path is the whole payload up to its one terminator.
  const std::string inner = open_file.string() + std::string(1, '\0') + private_file.string();
  const std::string plain = open_file.string();
  struct Framing {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Framing> framings{
      {"inner zero", std::vector<uint8_t>(inner.begin(), inner.end())},
      {"no terminator", std::vector<uint8_t>(plain.begin(), plain.end())},
      {"only a terminator", std::vector<uint8_t>{0}},
      {"empty", {}},
  };
  framings[0].bytes.push_back(0);
  for (auto& f : framings) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(load_bytes(65, f.bytes), ZT_INVALID_VALUE);
  }
  transport->creds.reset();
  EXPECT_EQ(load(open_file), ZT_OPERATION_NOT_PERMITTED);
  EXPECT_EQ(load(open_file, PROXY_REQ_LLM_MODEL_LOAD), ZT_OPERATION_NOT_PERMITTED);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to check the file as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  transport->creds = transporter::PeerCredentials{1, nobody->pw_uid, nobody->pw_gid};
  EXPECT_EQ(load(open_file), 0u);
  EXPECT_EQ(load(private_file), ZT_OPERATION_NOT_PERMITTED);
  // A link the peer may follow still leads only where the peer may read.
  std::filesystem::create_symlink(private_file, dir.path() / "link.bin");
  EXPECT_EQ(load(dir.path() / "link.bin"), ZT_OPERATION_NOT_PERMITTED);
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0700));
  EXPECT_EQ(load(open_file), ZT_OPERATION_NOT_PERMITTED);  // no search permission on the directory
}

TEST_F(ConnectedClientTest, LoadsRunInOrderOffTheCallingThreadAndStopOnceTheClientIsGone) {
  devices->good = device_manager::DeviceList{std::make_shared<FakeDevice>(0)};
  for (uint64_t id : {21, 22, 23}) {
    auto req = request(id, PROXY_REQ_MODEL_LOAD);
    req->ep_id = 1;
    EXPECT_EQ(client->on_request(req, raw(3)), ZT_SUCCESS);
  }
  std::vector<FlowCall> calls;
  while (calls.size() < 3 && !HasFailure()) {
    auto more = wait_for_flow(2);
    // Each is made only once the one before was answered.
    EXPECT_EQ(more.size(), 1u);
    for (const auto& call : more) client->send_response(ConnectedClient::make_answer(*call.request, 0), nullptr);
    calls.insert(calls.end(), more.begin(), more.end());
  }
  ASSERT_EQ(calls.size(), 3u);
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].request->req_id, 21 + i);
    EXPECT_NE(calls[i].thread, std::this_thread::get_id());
  }
  // A load taken up after the clean-up emptied the flows map is aborted by
  // its own start, so it places nothing for a client that has gone.
  client->on_disconnect();
  auto req = request(24, PROXY_REQ_MODEL_LOAD);
  req->ep_id = 1;
  client->on_request(req, raw(3));
  std::shared_ptr<FakeFlow> late;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((!late || late->calls().size() < 3) && std::chrono::steady_clock::now() < deadline) {
    for (const auto& call : factory.take())
      if (call.type == flows::MODEL_LOAD_FLOW) late = call.flow;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(late);
  // Aborted before it starts; the client's clean-up may abort it once more.
  const auto seen = late->calls();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
            (std::vector<std::string>{"abort", "init", "run"}));
  for (size_t i = 3; i < seen.size(); ++i) EXPECT_EQ(seen[i], "abort");
}

// Behind a load that is not answered yet, the connection's unload and
// inference wait, and follow in order once it is; other requests are
// answered at once meanwhile. What still waits when the client goes is let
// go, and the buffers it pinned with it.
TEST_F(ConnectedClientTest, ModelRequestsWaitBehindAnUnansweredLoadInOrder) {
  hold_model_5();
  auto wait_idle = [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (client->ordered_requests_pending() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return !client->ordered_requests_pending();
  };
  auto answer = [&](const FlowCall& call) {
    client->send_response(ConnectedClient::make_answer(*call.request, 0), nullptr);
  };

  auto load = request(31, PROXY_REQ_MODEL_LOAD);
  load->ep_id = 1;
  client->on_request(load, raw(3));
  const auto loading = wait_for_flow(2);
  ASSERT_EQ(loading.size(), 1u);
  auto unload = request(32, PROXY_REQ_MODEL_REMOVE);
  unload->ep_id = 1;
  unload->args.model.model_id = 5;
  client->on_request(unload, raw());
  auto infer = request(33, PROXY_REQ_INFER);
  infer->args.model.model_id = 5;
  client->on_request(infer, raw(3));
  client->on_request(request(34, PROXY_REQ_UTILS_ECHO), raw());
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.resp_id, 34u);
  EXPECT_TRUE(factory.take().empty());

  // The load's answer lets the unload go; the inference waits for the unload's.
  answer(loading[0]);
  const auto unloading = wait_for_flow(2);
  ASSERT_EQ(unloading.size(), 1u);
  EXPECT_EQ(unloading[0].type, flows::MODEL_UNLOAD_FLOW);
  EXPECT_NE(unloading[0].thread, std::this_thread::get_id());
  EXPECT_TRUE(factory.take().empty());
  answer(unloading[0]);
  const auto inferring = wait_for_flow(2);
  ASSERT_EQ(inferring.size(), 1u);
  EXPECT_EQ(inferring[0].type, flows::INFERENCE_FLOW);
  EXPECT_EQ(inferring[0].request, infer);
  ASSERT_TRUE(wait_idle());
  answer(inferring[0]);
  // Behind nothing, an inference starts on the calling thread again...
  client->on_request(request(35, PROXY_REQ_INFER), raw(3));
  auto calls = factory.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  answer(calls[0]);
  // ...but not while inferences wait at the barrier: that thread serves others.
  flows::InferenceFlow::set_inference_barrier();
  client->on_request(request(36, PROXY_REQ_INFER), raw(3));
  calls = wait_for_flow(2);
  flows::InferenceFlow::clear_inference_barrier();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
  ASSERT_TRUE(wait_idle());
  answer(calls[0]);
  transport->take();

  // A shared-memory inference waits behind another load when the client goes.
  const uint32_t buf = register_region(4096, 0, 4096);
  ASSERT_EQ(buf, 127u);
  auto again = request(37, PROXY_REQ_MODEL_LOAD);
  again->ep_id = 1;
  client->on_request(again, raw(3));
  ASSERT_EQ(wait_for_flow(2).size(), 1u);
  const int32_t b = static_cast<int32_t>(buf);
  client->on_request(request(38, PROXY_REQ_INFER_SHM), shm_payload({{b, 0, 16}}, {{b, 16, 16}}));
  EXPECT_EQ(client->get_shm_bufid_counter(buf), 2u);
  client->on_disconnect();
  auto done = client->cleanup_completion();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_TRUE(wait_idle());
  for (const auto& call : factory.take()) EXPECT_NE(call.type, flows::INFERENCE_FLOW);
  // Its pin went with it, and so did the buffer.
  EXPECT_EQ(client->registered_shm_buffers(), 0u);
}

// Requests queued behind an unanswered load hold their payloads in the
// daemon: they count against the client's budget, and what does not fit is
// answered out of host memory at once instead of being kept.
TEST_F(ConnectedClientTest, RequestsQueuedPastTheBudgetAreAnsweredOutOfHostMemory) {
  tvx::wox::conf_mgmnt::proxy::ClientLimits limits;
  limits.payload_budget_per_connection = 64 * 1024;
  client->apply_limits(limits);
  hold_model_5();

  auto load = request(41, PROXY_REQ_MODEL_LOAD);
  load->ep_id = 1;
  client->on_request(load, raw(3));
  const auto loading = wait_for_flow(2);
  ASSERT_EQ(loading.size(), 1u);
  // 16 KiB each: three fit beside their bookkeeping, the rest do not.
  for (uint64_t id = 42; id < 50; ++id) {
    auto infer = request(id, PROXY_REQ_INFER);
    infer->args.model.model_id = 5;
    client->on_request(infer, raw(16 * 1024));
  }
  auto sent = transport->take();
  ASSERT_EQ(sent.size(), 5u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].header.resp_id, 45u + i);
    EXPECT_EQ(sent[i].header.status, static_cast<uint32_t>(ZT_HOST_OUT_OF_MEMORY));
  }
  EXPECT_TRUE(factory.take().empty());

  // Once the load is answered the queued ones start, in order, and their
  // bytes are given back: the next request fits again.
  client->send_response(ConnectedClient::make_answer(*loading[0].request, 0), nullptr);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client->ordered_requests_pending() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto inferring = factory.take();
  ASSERT_EQ(inferring.size(), 3u);
  for (size_t i = 0; i < inferring.size(); ++i) EXPECT_EQ(inferring[i].request->req_id, 42u + i);
  for (const auto& call : inferring) client->send_response(ConnectedClient::make_answer(*call.request, 0), nullptr);
  auto again = request(50, PROXY_REQ_MODEL_LOAD);
  again->ep_id = 1;
  client->on_request(again, raw(48 * 1024));
  EXPECT_EQ(wait_for_flow(2).size(), 1u);
  for (const auto& answer : transport->take()) EXPECT_NE(answer.header.resp_id, 50u);
}

// An unload, a model's settings and a load each wait for the answers to
// every request the connection sent before them, so that none cuts off an
// earlier inference; what comes after waits for the model request's answer.
// Inferences between them start at once and are answered as they finish.
TEST_F(ConnectedClientTest, AModelRequestWaitsForTheAnswersToEveryEarlierRequest) {
  hold_model_5();
  auto answer = [&](const FlowCall& call) {
    client->send_response(ConnectedClient::make_answer(*call.request, 0), nullptr);
  };
  auto infer = [&](uint64_t id) {
    auto req = request(id, PROXY_REQ_INFER);
    req->args.model.model_id = 5;
    client->on_request(req, raw(3));
  };
  // Nothing more is made for a while: the road waits.
  auto nothing_made = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return factory.take().empty();
  };

  infer(61);
  infer(62);
  auto inferring = factory.take();
  ASSERT_EQ(inferring.size(), 2u);
  auto unload = request(63, PROXY_REQ_MODEL_REMOVE);
  unload->ep_id = 1;
  unload->args.model.model_id = 5;
  client->on_request(unload, raw());
  infer(64);
  client->on_request(request(65, PROXY_REQ_LLM_CFG_PARAM), raw(3));
  EXPECT_TRUE(nothing_made());
  // Answers in any order; the unload goes once both left.
  answer(inferring[1]);
  EXPECT_TRUE(nothing_made());
  answer(inferring[0]);
  const auto unloading = wait_for_flow(2);
  ASSERT_EQ(unloading.size(), 1u);
  EXPECT_EQ(unloading[0].type, flows::MODEL_UNLOAD_FLOW);
  EXPECT_TRUE(nothing_made());
  answer(unloading[0]);
  const auto later = wait_for_flow(2);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].request->req_id, 64u);
  // The settings wait for the inference before them in turn.
  EXPECT_TRUE(nothing_made());
  answer(later[0]);
  const auto setting = wait_for_flow(2);
  ASSERT_EQ(setting.size(), 1u);
  EXPECT_EQ(setting[0].type, flows::LLM_CONFIG_UPDATE_FLOW);
  answer(setting[0]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client->ordered_requests_pending() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(client->ordered_requests_pending());
  EXPECT_EQ(client->flows_in_flight(), 0u);
}

// With no thread to be had for the ordered road (the user's process limit
// reached), its requests are refused at once: nothing is served on the
// calling thread, which reads every client's requests and must not wait for
// answers or at the barrier there.
TEST_F(ConnectedClientTest, AnOrderedThreadThatCannotStartRefusesItsRequest) {
  hold_model_5();
  const int failed = without_threads([&] {
    int failures = 0;
    // Each answered at once with 400 and no flow made.
    auto refused = [&](const std::shared_ptr<proxy_req>& req, size_t bytes, int bit) {
      client->on_request(req, raw(bytes));
      const auto sent = transport->take();
      const bool ok = factory.take().empty() && sent.size() == 1 && sent[0].header.resp_id == req->req_id &&
                      sent[0].header.status == ZT_HOST_OUT_OF_MEMORY && !client->ordered_requests_pending();
      if (!ok) failures |= bit;
    };
    auto load = request(71, PROXY_REQ_MODEL_LOAD);
    load->ep_id = 1;
    refused(load, 3, 1);
    auto unload = request(72, PROXY_REQ_MODEL_REMOVE);
    unload->ep_id = 1;
    unload->args.model.model_id = 5;
    refused(unload, 0, 2);
    refused(request(73, PROXY_REQ_LLM_CFG_PARAM), 3, 4);
    // An inference that would wait at the barrier.
    flows::InferenceFlow::set_inference_barrier();
    auto held = request(74, PROXY_REQ_INFER);
    held->args.model.model_id = 5;
    refused(held, 3, 8);
    flows::InferenceFlow::clear_inference_barrier();
    // What needs no thread is served as before.
    auto infer = request(75, PROXY_REQ_INFER);
    infer->args.model.model_id = 5;
    client->on_request(infer, raw(3));
    if (factory.take().size() != 1) failures |= 16;
    client->on_request(request(76, PROXY_REQ_UTILS_ECHO), raw());
    const auto echoed = transport->take();
    if (echoed.size() != 1 || echoed[0].header.status != ZT_SUCCESS) failures |= 32;
    return failures;
  });
  EXPECT_EQ(failed, 0) << "failed checks (bits): " << failed;
}

TEST_F(ConnectedClientTest, SendAfterCloseIsRefused) {
  client->insert_into_flows_map(9, std::make_shared<FakeFlow>());
  EXPECT_EQ(client->on_request(request(1, PROXY_REQ_CLIENT_CLOSE), raw()), ZT_SUCCESS);
  EXPECT_EQ(transport->shutdowns.load(), 1);
  EXPECT_EQ(client->on_disconnect(), ZT_SUCCESS);
  EXPECT_EQ(manager.removed, std::vector<uint64_t>{7});
  EXPECT_EQ(client->send_response(ConnectedClient::make_answer(*request(9, 100), 0), nullptr), ZT_INTERNAL_ERROR);
  EXPECT_TRUE(transport->take().empty());
  EXPECT_FALSE(devices->master->contains(client));
}

TEST_F(ConnectedClientTest, DisconnectAbortsFlowsUnloadsModelsAndReleasesBuffers) {
  std::vector<std::shared_ptr<FakeFlow>> flows;
  for (uint64_t id : {11, 12, 13}) {
    flows.push_back(std::make_shared<FakeFlow>());
    client->insert_into_flows_map(id, flows.back());
  }
  const uint32_t idle = register_region(4096, 0, 4096);
  const uint32_t pinned = register_region(4096, 0, 4096);
  ASSERT_TRUE(client->increment_shm_bufid_counter(pinned));
  std::weak_ptr<ClientSHMBuffer> pinned_buffer = client->get_shm_buf(pinned);
  std::weak_ptr<ClientSHMBuffer> idle_buffer = client->get_shm_buf(idle);

  EXPECT_EQ(client->on_disconnect(), ZT_SUCCESS);
  auto done = client->cleanup_completion();
  ASSERT_TRUE(done.valid());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);

  for (auto& f : flows) EXPECT_EQ(f->count("abort"), 1);
  EXPECT_EQ(client->flows_in_flight(), 0u);
  auto calls = factory.take();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].type, flows::CLIENT_DISCONNECT_MODEL_UNLOAD_FLOW);
  EXPECT_EQ(calls[0].client, client);
  EXPECT_FALSE(calls[0].request);
  EXPECT_EQ(calls[0].flow->calls(), (std::vector<std::string>{"init", "run"}));
  calls.clear();

  EXPECT_TRUE(idle_buffer.expired());
  EXPECT_EQ(client->registered_shm_buffers(), 1u);
  // The last pin of the busy buffer releases it.
  ASSERT_TRUE(client->decrement_shm_bufid_counter(pinned));
  EXPECT_EQ(client->registered_shm_buffers(), 0u);
  EXPECT_TRUE(pinned_buffer.expired());

  // Nothing keeps the client alive any more.
  std::weak_ptr<ConnectedClient> weak = client;
  flows.clear();
  client.reset();
  EXPECT_TRUE(weak.expired());
}

TEST_F(ConnectedClientTest, RegistrationsPastTheClientsLimitsAnswer250) {
  tvx::wox::conf_mgmnt::proxy::ClientLimits limits;
  limits.shm_buffers_per_client = 2;
  limits.shm_bytes_per_client = 3 * 4096;
  client->apply_limits(limits);
  uint32_t status = 0;
  const uint32_t small = register_region(4096, 0, 4096, &status);
  EXPECT_EQ(status, ZT_SUCCESS);
  register_region(8192, 0, 8192, &status);
  EXPECT_EQ(status, ZT_SUCCESS);
  // A third buffer passes the count.
  register_region(4096, 0, 4096, &status);
  EXPECT_EQ(status, ZT_INFER_INVALID_SHM_BUFFERS);
  // Releasing one gives back its place and its bytes, no more.
  EXPECT_EQ(unregister(small), ZT_SUCCESS);
  register_region(8192, 0, 8192, &status);
  EXPECT_EQ(status, ZT_INFER_INVALID_SHM_BUFFERS);
  register_region(4096, 0, 4096, &status);
  EXPECT_EQ(status, ZT_SUCCESS);
  EXPECT_EQ(client->registered_shm_buffers(), 2u);
}

// With no thread to be had (the user's process limit reached), the clean-up
// runs in place instead of ending the process.
TEST_F(ConnectedClientTest, ACleanUpThreadThatCannotStartNeverEndsTheProcess) {
  register_region(4096, 0, 4096);
  ASSERT_EQ(client->registered_shm_buffers(), 1u);
  EXPECT_EQ(without_threads([&] {
              client->on_disconnect();
              auto done = client->cleanup_completion();
              const bool cleaned = done.valid() &&
                                   done.wait_for(std::chrono::seconds(10)) == std::future_status::ready &&
                                   client->registered_shm_buffers() == 0;
              return cleaned ? 0 : 1;
            }),
            0);
}

TEST_F(ConnectedClientTest, APinnedBufferDoesNotKeepItsClientAlive) {
  const uint32_t id = register_region(4096, 0, 4096);
  auto buffer = client->get_shm_buf(id);
  std::weak_ptr<ConnectedClient> weak = client;
  // The master map holds every client until it disconnects.
  devices->master->erase(client);
  client.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_GE(buffer->descriptor(), 0);
  client = std::make_shared<ConnectedClient>("ConnectedClient_8", 8, devices, &factory, &manager);
}

}  // namespace
}  // namespace cctest
