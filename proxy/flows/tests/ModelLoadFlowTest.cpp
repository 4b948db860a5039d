// The model load flow and its per-device sub-flow over devices whose
// firmware answers as the test says, with real tensor managers, a real
// connected client and its model map: responses, placements, and what a
// failed load gives back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "ConnectedClientDoubles.hpp"
#include "LlmModelFile.hpp"
#include "ModelFileIo.hpp"
#include "ModelLoadDoubles.hpp"
#include "TempDir.hpp"
#include "Zel2ModelFile.hpp"
#include "flows/FlowFactory.hpp"
#include "flows/ModelLoadFlow.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "model/ModelParserFactory.hpp"
#include "model_map/MasterMap.hpp"

namespace {

using namespace tvx::wox::proxy;
using loadtest::LoadDevice;
namespace mf = zel::testing::model_files;

constexpr uint32_t kCrc = 0x600DF00D;

class RecordingDeviceManager : public cctest::FakeDeviceManager {
 public:
  bool insert_into_model_map(uint32_t id, std::shared_ptr<model::IModel> m) override {
    return models.emplace(id, std::move(m)).second;
  }
  // A model-flow task that may run the flow before submit_flow returns.
  bool submit_flow(std::shared_ptr<flows::IFlow> flow) override {
    if (refuse_flows) return false;
    if (run_flows) run_flows(flow);
    return true;
  }
  std::function<void(const std::shared_ptr<flows::IFlow>&)> run_flows;
  bool refuse_flows = false;
};

std::vector<uint8_t> model_bytes(uint32_t crc = kCrc, std::array<uint8_t, 4> version = {2, 1, 0, 0}) {
  auto m = mf::emulated_model({64, 16, 7, 100}, crc);
  m.version = version;
  return mf::build_zel2_model(m);
}

class ModelLoadFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager->good = device_manager::DeviceList{dev0, dev1};
    manager->get_supported_version_map()["cnn_model"] = {zt_version{2, 0, 0, 0}};
    flows::FlowMakers makers;
    makers[flows::MODEL_LOAD_SUB_FLOW] = [this](const std::string& name, uint64_t id,
                                                const flows::FlowArguments& a) -> std::shared_ptr<flows::IFlow> {
      return std::make_shared<flows::ModelLoadSubFlow>(name, a.req, a.payload, a.client, a.parent, id, a.device,
                                                       a.model, manager, settings);
    };
    factory = std::make_unique<flows::FlowFactory>("TestFlowFactory", std::move(makers));
    client = std::make_shared<client_manager::ConnectedClient>("ConnectedClient_7", 7, manager, factory.get(),
                                                                &client_manager);
    transport = std::make_shared<cctest::FakeTransReceiver>();
    client->set_transreceiver(transport);
    client->init();
  }
  void TearDown() override {
    manager->master->erase(client);
    for (auto& c : others) manager->master->erase(c);
    for (auto& dev : made) dev->release();
  }

  // A device of the test's own, released with the fixture's.
  std::shared_ptr<LoadDevice> fresh(uint64_t id) {
    made.push_back(std::make_shared<LoadDevice>(id));
    return made.back();
  }

  std::shared_ptr<flows::ModelLoadFlow> make(uint16_t code, uint64_t mask, std::vector<uint8_t> payload,
                                             transporter::FdAttributeList fds = {},
                                             std::shared_ptr<client_manager::ConnectedClient> from = {}) {
    auto req = cctest::request(900 + code, code);
    req->ep_id = mask;
    req->echo_tag = 0x3c;
    return std::make_shared<flows::ModelLoadFlow>(
        "ModelLoadFlow_1", req, std::make_shared<std::vector<uint8_t>>(std::move(payload)), from ? from : client, 1,
        manager, model::ModelParserFactory::get_instance(), factory.get(), fds);
  }

  struct OtherClient {
    std::shared_ptr<client_manager::ConnectedClient> client;
    std::shared_ptr<cctest::FakeTransReceiver> transport;
  };
  // A second connected client, out of the master map again at the end.
  OtherClient another_client(uint64_t id) {
    OtherClient c{std::make_shared<client_manager::ConnectedClient>("ConnectedClient_" + std::to_string(id), id,
                                                                    manager, factory.get(), &client_manager),
                  std::make_shared<cctest::FakeTransReceiver>()};
    c.client->set_transreceiver(c.transport);
    c.client->init();
    others.push_back(c.client);
    return c;
  }

  // As the client connection and the device manager's model-flow task drive it.
  cctest::Sent drive(const std::shared_ptr<flows::ModelLoadFlow>& flow) {
    if (flow->init() == ZT_SUCCESS && flow->run() == ZT_SUCCESS) {
      const auto begun = flow->begin();
      run_devices();
      if (begun == ZT_SUCCESS || begun == ZT_PARTIAL_SUCCESS) flow->wait();
    }
    flow->finish();
    auto sent = transport->take();
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? cctest::Sent{} : sent[0];
  }

  // The devices' model-flow tasks, except where the test holds them back.
  void run_devices() {
    for (const auto& d : manager->good.value_or(device_manager::DeviceList{})) {
      auto dev = std::dynamic_pointer_cast<LoadDevice>(d);
      if (dev && !dev->defer) dev->drain();
    }
  }

  static uint32_t status_field(const cctest::Sent& s) { return static_cast<uint32_t>(s.header.status_word); }
  static uint8_t severity(const cctest::Sent& s) { return static_cast<uint8_t>(s.header.status_word >> 56); }
  static uint16_t extended(const cctest::Sent& s) { return static_cast<uint16_t>(s.header.status_word >> 32); }

  std::set<std::shared_ptr<device_manager::IDevice>> client_devices(const std::shared_ptr<model::IModel>& m) {
    std::set<std::shared_ptr<device_manager::IDevice>> out;
    auto map = client->get_client_map();
    if (!map->has_model(m)) return out;
    for (const auto& d : map->get_devices(m)->snapshot()) out.insert(d);
    return out;
  }

  flows::ModelLoadSettings settings;
  std::shared_ptr<RecordingDeviceManager> manager = std::make_shared<RecordingDeviceManager>();
  std::vector<std::shared_ptr<LoadDevice>> made;
  std::vector<std::shared_ptr<client_manager::ConnectedClient>> others;
  std::shared_ptr<LoadDevice> dev0 = fresh(0);
  std::shared_ptr<LoadDevice> dev1 = fresh(1);
  std::unique_ptr<flows::FlowFactory> factory;
  cctest::FakeClientManager client_manager;
  std::shared_ptr<client_manager::ConnectedClient> client;
  std::shared_ptr<cctest::FakeTransReceiver> transport;
};

TEST_F(ModelLoadFlowTest, LoadOnTwoDevicesPlacesTheSectionsAndAnswersWithTheModelId) {
  const auto bytes = model_bytes();
  auto flow = make(PROXY_REQ_MODEL_LOAD, 0x3, bytes);
  const auto s = drive(flow);
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.resp_type, PROXY_REQ_MODEL_LOAD);
  EXPECT_EQ(s.header.resp_id, 960u);
  EXPECT_EQ(s.header.echo_tag, 0x3c);
  EXPECT_EQ(s.header.status_word, uint64_t{1} << 48);  // {0, 0, 1, 0}
  EXPECT_EQ(s.header.args.model_load.ep_id, 0u);
  EXPECT_EQ(s.header.args.model_load.model_id_t, kCrc);
  EXPECT_EQ(s.header.payload_size, 0u);

  const auto m = flow->get_model();
  ASSERT_TRUE(m);
  EXPECT_EQ(client_devices(m), (std::set<std::shared_ptr<device_manager::IDevice>>{dev0, dev1}));
  EXPECT_EQ(manager->models.at(kCrc), m);
  for (auto& dev : {dev0, dev1}) {
    const auto binding = dev->get_model_device_bind_by_id(kCrc);
    ASSERT_TRUE(binding);
    const auto tensors = (*binding)->get_bin_tensors();
    const auto bins = m->get_model_bins();
    ASSERT_EQ(tensors->size(), bins->size());
    for (size_t n = 0; n < bins->size(); ++n) {
      const auto meta = (*bins)[n]->get_bin_meta();
      EXPECT_EQ(std::memcmp(dev->at((*tensors)[n]->get_address()), meta->data, meta->size), 0) << n;
    }
    EXPECT_EQ(dev->firmware_models.count((*binding)->get_cp_idx()), 1u);
    EXPECT_TRUE(dev->get_tensor_manager()->get_list_of_ios_buffer(m));
  }
}

TEST_F(ModelLoadFlowTest, ModelsAlreadyPlacedAreNotPlacedAgain) {
  // A first client loads on device 0.
  const auto first = make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes());
  ASSERT_EQ(drive(first).header.status, 0u);
  const auto writes_before = dev0->trace().size();

  // A second client of the same model on both devices: device 0 is left
  // alone, and the flow goes on with the model object the manager holds.
  auto [other, other_transport] = another_client(8);
  auto second = make(PROXY_REQ_MODEL_LOAD, 0x3, model_bytes(), {}, other);
  ASSERT_EQ(second->init(), ZT_SUCCESS);
  ASSERT_EQ(second->begin(), ZT_SUCCESS);
  run_devices();
  second->wait();
  second->finish();
  const auto sent = other_transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, 0u);
  EXPECT_EQ(second->get_model(), first->get_model());
  EXPECT_EQ(dev0->trace().size(), writes_before);
  EXPECT_EQ(dev0->submitted.size(), 1u);
  EXPECT_EQ(dev1->submitted.size(), 1u);
  auto map = other->get_client_map();
  ASSERT_TRUE(map->has_model(first->get_model()));
  EXPECT_EQ(map->get_devices(first->get_model())->size(), 2u);
}

TEST_F(ModelLoadFlowTest, RefusalsBeforeAnyPlacementAnswerWithTheirStatus) {
  struct Case {
    const char* what;
    uint64_t mask;
    std::array<uint8_t, 4> version;
    uint32_t status;
    uint64_t word;
    uint32_t model_id;
  };
  const Case cases[] = {
      {"no device in the mask", 0x4, {2, 1, 0, 0}, 232, 232 | uint64_t{2} << 32 | uint64_t{1} << 48 | uint64_t{1} << 56, 0},
      {"major version 3", 0x1, {3, 0, 0, 0}, 244, 244 | uint64_t{10} << 32 | uint64_t{1} << 48 | uint64_t{1} << 56, 0},
      {"version 0.0.0.0", 0x1, {0, 0, 0, 0}, 0, uint64_t{1} << 48, kCrc},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    manager->models.clear();
    const auto s = drive(make(PROXY_REQ_MODEL_LOAD, c.mask, model_bytes(kCrc, c.version)));
    EXPECT_EQ(s.header.status, c.status);
    EXPECT_EQ(s.header.status_word, c.word);
    EXPECT_EQ(s.header.args.model_load.model_id_t, c.model_id);
    if (c.status != 0) {
      EXPECT_TRUE(dev0->holds_nothing());
    }
  }
  // A payload that is no model.
  const auto s = drive(make(PROXY_REQ_MODEL_LOAD, 0x1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(s.header.status, 243u);
  EXPECT_EQ(status_field(s), 520u);
}

TEST_F(ModelLoadFlowTest, TheClientConnectionAnswersOnceHoweverSoonTheManagerRunsTheFlow) {
  manager->run_flows = [this](const std::shared_ptr<flows::IFlow>& flow) {
    const auto begun = flow->begin();
    run_devices();
    if (begun == ZT_SUCCESS || begun == ZT_PARTIAL_SUCCESS) flow->wait();
    flow->finish();
  };
  struct Case {
    const char* what;
    uint64_t mask;
    zt_status_code device_takes;
    bool manager_takes;
    uint32_t status;
  };
  const Case cases[] = {
      {"placed before submit returns", 0x1, ZT_SUCCESS, true, 0},
      {"failed in begin before submit returns", 0x2, ZT_ENDPOINT_NOT_AVAILABLE, true, ZT_MODEL_LOAD_SUBMIT_FAILED},
      {"the manager takes no flow", 0x2, ZT_SUCCESS, false, ZT_MODEL_LOAD_SUBMIT_FAILED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dev1->submit_status = c.device_takes;
    manager->refuse_flows = !c.manager_takes;
    auto flow = make(PROXY_REQ_MODEL_LOAD, c.mask, model_bytes());
    // What the client connection does with a flow it starts.
    ASSERT_EQ(flow->init(), ZT_SUCCESS);
    if (flow->run() != ZT_SUCCESS) flow->finish();
    const auto sent = transport->take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.status, c.status);
  }
  EXPECT_TRUE(dev1->holds_nothing());
}

TEST_F(ModelLoadFlowTest, OneDeviceFailingGivesAPartialLoadAndLeavesNothingOnIt) {
  dev1->context_status = ZT_MODEL_LOAD_FAILURE;
  auto flow = make(PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  const auto s = drive(flow);
  EXPECT_EQ(s.header.status, 523u);
  EXPECT_EQ(status_field(s), 523u);
  EXPECT_EQ(severity(s), 2);
  EXPECT_EQ(extended(s), 6);
  EXPECT_EQ(s.header.args.model_load.ep_id, 0x2u);
  EXPECT_EQ(s.header.args.model_load.model_id_t, kCrc);
  EXPECT_EQ(client_devices(flow->get_model()), (std::set<std::shared_ptr<device_manager::IDevice>>{dev0}));
  EXPECT_TRUE(dev1->holds_nothing());
  EXPECT_TRUE(dev1->pushed.empty());  // the firmware never held it
  EXPECT_EQ(dev0->bound(), 1u);
}

TEST_F(ModelLoadFlowTest, EveryDeviceFailingAnswers520AndLeavesNothingAnywhere) {
  dev0->context_status = ZT_MODEL_LOAD_FAILURE;
  dev1->write_status = static_cast<zt_status_code>(901);
  auto flow = make(PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  const auto s = drive(flow);
  EXPECT_EQ(s.header.status, 520u);
  EXPECT_EQ(status_field(s), 520u);
  EXPECT_EQ(severity(s), 3);
  EXPECT_EQ(s.header.args.model_load.ep_id, 0x3u);
  EXPECT_TRUE(dev0->holds_nothing());
  EXPECT_TRUE(dev1->holds_nothing());
  EXPECT_FALSE(client->get_client_map()->has_model(flow->get_model()));
}

// After the firmware took the model, a later failure first has it let go,
// then frees the slot and the memory the model's context points at.
TEST_F(ModelLoadFlowTest, FailuresAfterTheFirmwareTookTheModelUnloadItBeforeFreeing) {
  struct Case {
    const char* what;
    std::function<void(LoadDevice&)> arrange;
    uint32_t device_status;
  };
  const Case cases[] = {
      {"binding refused", [](LoadDevice& d) { d.refuse_binding = true; }, 505},
      {"device inactive at finish",
       [](LoadDevice& d) { d.before_finish = [&d] { d.state = ENDPOINT_STATE_INACTIVE; }; }, 233},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = fresh(0);
    manager->good = device_manager::DeviceList{dev};
    c.arrange(*dev);
    const auto s = drive(make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes()));
    EXPECT_EQ(s.header.status, 520u);
    ASSERT_EQ(dev->pushed.size(), 1u);
    EXPECT_EQ(dev->pushed[0].type, 257);
    EXPECT_TRUE(dev->firmware_models.empty());
    EXPECT_TRUE(dev->holds_nothing());
    // The unload comes before the slot and the tensors are given back.
    const auto trace = dev->trace();
    const auto unload = std::find_if(trace.begin(), trace.end(), [](auto& e) { return e.rfind("unload", 0) == 0; });
    const auto freed = std::find_if(trace.begin(), trace.end(), [](auto& e) { return e.rfind("free_cp", 0) == 0; });
    ASSERT_NE(unload, trace.end());
    EXPECT_LT(unload - trace.begin(), freed - trace.begin());
  }
}

TEST_F(ModelLoadFlowTest, ATimedOutDeviceIsFailedAndItsSubFlowCleansUpWhenItRuns) {
  settings.model_ld_timeout_us = 0;
  dev1->defer = true;
  auto flow = make(PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  ASSERT_EQ(flow->begin(), ZT_SUCCESS);
  run_devices();
  // Device 1's task places the model, and the parent's wait times out just
  // before that sub-flow's finish.
  dev1->before_finish = [&] { flow->wait(); };
  dev1->drain();
  flow->finish();
  const auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, 523u);
  EXPECT_EQ(sent[0].header.args.model_load.ep_id, 0x2u);
  EXPECT_EQ(status_field(sent[0]), 523u);
  EXPECT_EQ(extended(sent[0]), 15);
  // It gave everything back, the firmware's copy first.
  EXPECT_TRUE(dev1->holds_nothing());
  ASSERT_EQ(dev1->pushed.size(), 1u);
  EXPECT_EQ(dev1->pushed[0].type, 257);
  EXPECT_TRUE(dev1->firmware_models.empty());
  EXPECT_EQ(client_devices(flow->get_model()), (std::set<std::shared_ptr<device_manager::IDevice>>{dev0}));

  // The whole load fails while the sub-flow is still placing the model: the
  // parent's undo leaves that device alone, and the sub-flow gives back all it took.
  auto busy = fresh(3);
  busy->defer = true;
  manager->good = device_manager::DeviceList{busy};
  auto whole = make(PROXY_REQ_MODEL_LOAD, 0x8, model_bytes(0x4321));
  ASSERT_EQ(whole->init(), ZT_SUCCESS);
  ASSERT_EQ(whole->begin(), ZT_SUCCESS);
  busy->before_finish = [&] {
    whole->wait();
    whole->finish();
    // The parent answered; the sub-flow's binding and buffer sets are still its own.
    EXPECT_EQ(busy->bound(), 1u);
    EXPECT_TRUE(busy->get_tensor_manager()->get_list_of_ios_buffer(whole->get_model()));
  };
  busy->drain();
  const auto answered = transport->take();
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0].header.status, 520u);
  EXPECT_TRUE(busy->holds_nothing());
  EXPECT_EQ(busy->pushed.size(), 1u);

  // A sub-flow that the device reaches only after the time-out places nothing.
  auto late = fresh(2);
  late->defer = true;
  manager->good = device_manager::DeviceList{late};
  const auto s = drive(make(PROXY_REQ_MODEL_LOAD, 0x4, model_bytes(0x1234)));
  EXPECT_EQ(s.header.status, 520u);
  EXPECT_EQ(extended(s), 15);
  late->drain();
  EXPECT_TRUE(late->holds_nothing());
  EXPECT_TRUE(late->pushed.empty());
}

TEST_F(ModelLoadFlowTest, AnAbortedLoadUndoesItsPlacementsButNotAnotherClients) {
  // Another client holds the model on device 0.
  const auto first = make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes());
  ASSERT_EQ(drive(first).header.status, 0u);
  ASSERT_EQ(dev0->bound(), 1u);
  auto [other, other_transport] = another_client(9);
  auto flow = make(PROXY_REQ_MODEL_LOAD, 0x3, model_bytes(), {}, other);
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  ASSERT_EQ(flow->begin(), ZT_SUCCESS);
  run_devices();
  EXPECT_EQ(flow->abort(), ZT_FLOW_ABORTED);
  flow->wait();
  flow->finish();
  const auto sent = other_transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, 702u);
  EXPECT_EQ(sent[0].header.status_word, 520 | uint64_t{8} << 32 | uint64_t{1} << 48 | uint64_t{3} << 56);
  // Device 1's placement is undone, firmware first; device 0 stays as the first client left it.
  EXPECT_TRUE(dev1->holds_nothing());
  EXPECT_EQ(dev1->pushed.size(), 1u);
  EXPECT_EQ(dev0->bound(), 1u);
  EXPECT_TRUE(dev0->pushed.empty());
  EXPECT_EQ(flow->abort(), ZT_FLOW_ABORTED);  // a second abort keeps the status
}

// An abort while begin hands the sub-flows to their devices makes the device
// manager skip wait: finish gives up on each sub-flow, and one that then
// places the model takes it back itself.
TEST_F(ModelLoadFlowTest, ALoadAbortedWhileItsSubFlowsStartLeavesNothingOnceTheyFinish) {
  dev0->defer = true;
  dev1->defer = true;
  auto flow = make(PROXY_REQ_MODEL_LOAD, 0x3, model_bytes());
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  ASSERT_EQ(flow->begin(), ZT_SUCCESS);
  EXPECT_EQ(flow->abort(), ZT_FLOW_ABORTED);
  // Device 0 places the model before the load gives up; device 1 after.
  dev0->drain();
  flow->finish();
  dev1->drain();
  const auto sent = transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, 702u);
  for (const auto& dev : {dev0, dev1}) {
    EXPECT_TRUE(dev->holds_nothing());
    EXPECT_TRUE(dev->firmware_models.empty());
  }
  EXPECT_FALSE(client->get_client_map()->has_model(flow->get_model()));
}

// A failed load undoes only its own placements: one that another load has
// made on a device but not yet recorded stays, whether the failed load ends
// on the connection's thread (its init failed) or on its own way.
TEST_F(ModelLoadFlowTest, AFailedLoadLeavesAPlacementItDidNotMake) {
  // The other client's load has placed the model on device 0 and not recorded it yet.
  auto [other, other_transport] = another_client(9);
  auto placing = make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes(), {}, other);
  ASSERT_EQ(placing->init(), ZT_SUCCESS);
  ASSERT_EQ(placing->begin(), ZT_SUCCESS);
  run_devices();
  ASSERT_EQ(dev0->bound(), 1u);
  // Our loads of the same id fail: one in init (its version), one on device 1.
  auto early = make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes(kCrc, {9, 0, 0, 0}));
  EXPECT_EQ(early->init(), ZT_MODEL_UNSUPPORTED_VERSION);
  early->finish();
  EXPECT_EQ(transport->take().at(0).header.status, ZT_MODEL_UNSUPPORTED_VERSION);
  dev1->context_status = ZT_MODEL_LOAD_FAILURE;
  EXPECT_EQ(drive(make(PROXY_REQ_MODEL_LOAD, 0x3, model_bytes())).header.status, 523u);
  EXPECT_EQ(dev0->bound(), 1u);
  EXPECT_TRUE(dev0->pushed.empty());
  ASSERT_EQ(placing->wait(), ZT_SUCCESS);
  placing->finish();
  ASSERT_EQ(other_transport->take().at(0).header.status, 0u);
  EXPECT_EQ(dev0->firmware_models.size(), 1u);
}

// The firmware keeps a model it refuses to drop: its slot and the memory its
// context names are not handed out again.
TEST_F(ModelLoadFlowTest, AFirmwareThatKeepsTheModelOfAFailedLoadKeepsItsSlotAndMemory) {
  dev0->refuse_binding = true;
  dev0->unload_answer = 0xFAB0FAB1;
  manager->good = device_manager::DeviceList{dev0};
  EXPECT_EQ(drive(make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes())).header.status, 520u);
  EXPECT_EQ(dev0->firmware_models.size(), 1u);
  EXPECT_EQ(dev0->free_slot_count(), 127u);
  EXPECT_FALSE(dev0->holds_nothing());
}

TEST_F(ModelLoadFlowTest, SubFlowFailuresOnOneDeviceAnswerWithTheirRecords) {
  struct Case {
    const char* what;
    std::function<void(LoadDevice&)> arrange;
    uint32_t status;
    uint16_t extended_code;
  };
  const Case cases[] = {
      // The only device could not even be asked: the load was never submitted.
      {"device not active at run", [](LoadDevice& d) { d.state = ENDPOINT_STATE_IDLE; }, 256, 12},
      {"device refuses the submission", [](LoadDevice& d) { d.submit_status = ZT_INFER_SUBMIT_FAILURE; }, 256, 12},
      {"section write refused", [](LoadDevice& d) { d.write_status = ZT_TENSOR_WRITE_FAILURE; }, 520, 4},
      {"read-back differs", [](LoadDevice& d) { d.corrupt_reads = true; }, 520, 1},
      {"firmware refuses the model", [](LoadDevice& d) { d.context_status = ZT_MODEL_LOAD_FAILURE; }, 520, 6},
      {"no context slot free", [](LoadDevice& d) { while (d.get_new_cp_idx()) {} }, 520, 5},
  };
  zel::testing::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dev = fresh(0);
    manager->good = device_manager::DeviceList{dev};
    c.arrange(*dev);
    const auto slots = dev->free_slot_count();
    const auto s = drive(make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes()));
    EXPECT_EQ(s.header.status, c.status);
    EXPECT_EQ(extended(s), c.extended_code);
    EXPECT_EQ(dev->managers.allocated_blocks(), dev->baseline_blocks);
    EXPECT_EQ(dev->bound(), 0u);
    EXPECT_EQ(dev->free_slot_count(), slots);
  }
  // The read-back mismatch dumped the differing chunk of every section.
  size_t folders = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("mismatch_on_load_", 0) != 0) continue;
    ++folders;
    EXPECT_TRUE(std::filesystem::exists(entry.path() / "bin_0" / "chunk_0" / "actual.bin"));
    EXPECT_TRUE(std::filesystem::exists(entry.path() / "bin_6" / "chunk_0" / "expected.bin"));
  }
  EXPECT_EQ(folders, 1u);
  std::filesystem::current_path(cwd);
}

TEST_F(ModelLoadFlowTest, AModelAlreadyBoundOnTheDeviceIsReportedLoadedWithoutWriting) {
  manager->good = device_manager::DeviceList{dev0};
  ASSERT_EQ(drive(make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes())).header.status, 0u);
  // No client holds it any more, but the device still has it bound.
  manager->master->erase(client);
  client->get_client_map()->set_model_map(std::make_shared<model_map::ModelDeviceMap>());
  manager->master->insert(client, std::make_shared<model_map::ModelDeviceMap>());
  const auto events = dev0->trace().size();
  const auto s = drive(make(PROXY_REQ_MODEL_LOAD, 0x1, model_bytes()));
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(dev0->trace().size(), events);
  EXPECT_EQ(dev0->bound(), 1u);
}

TEST_F(ModelLoadFlowTest, ALoadByPathReadsTheDescriptorTheConnectionOpenedNeverThePath) {
  zel::testing::TempDir dir;
  const auto file = dir.path() / "net.ztm";
  mf::write_model_file(file, model_bytes());
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The payload names a path that does not exist: only the descriptor counts.
  const std::string path = (dir.path() / "missing.ztm").string();
  std::vector<uint8_t> payload(path.begin(), path.end());
  payload.push_back(0);
  auto flow = make(65, 0x1, payload, cctest::records({{fd, 0, 0}}));
  const auto s = drive(flow);
  EXPECT_EQ(s.header.status, 0u);
  EXPECT_EQ(s.header.args.model_load.model_id_t, kCrc);
  const auto bins = flow->get_model()->get_model_bins();
  EXPECT_EQ(bins->front()->get_bin_meta()->kind, model::kBinKindMapped);
  flow.reset();

  // Without a descriptor nothing is opened: the file cannot be mapped.
  std::string real = file.string();
  std::vector<uint8_t> named(real.begin(), real.end());
  named.push_back(0);
  EXPECT_EQ(drive(make(65, 0x1, named)).header.status, 242u);
  EXPECT_EQ(drive(make(PROXY_REQ_LLM_V2_MODEL_LOAD, 0x1, named)).header.status, 242u);
  // A v2 load of a file without the v2 magic is no v2 model.
  const int again = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(drive(make(PROXY_REQ_LLM_V2_MODEL_LOAD, 0x1, named, cctest::records({{again, 0, 0}}))).header.status,
            243u);
}

TEST_F(ModelLoadFlowTest, AFirstFormatLlmModelIsNotTakenForAnotherUnderTheSharedId) {
  zel::testing::TempDir dir;
  auto header = mf::llm_v1_header(false);
  const auto held_file = dir.path() / "held.ztm";
  mf::write_model_file(held_file, mf::llm_model_file(header));
  header.num_layers = 12;
  const auto other_file = dir.path() / "other.ztm";
  mf::write_model_file(other_file, mf::llm_model_file(header));
  const auto descriptor = [](const std::filesystem::path& p) {
    return cctest::records({{::open(p.c_str(), O_RDONLY | O_CLOEXEC), 0, 0}});
  };
  manager->get_supported_version_map()["llm_model"] = {zt_version{3, 0, 0, 0}};
  // The manager holds the first file's model under the id every such model reports.
  auto held = make(PROXY_REQ_LLM_MODEL_LOAD, 0x1, {0}, descriptor(held_file));
  ASSERT_EQ(held->init(), ZT_SUCCESS);
  ASSERT_EQ(held->get_model_id(), 12345u);
  manager->models[12345] = held->get_model();

  // Another file under that id is refused, never answered with the held model.
  auto other = make(PROXY_REQ_LLM_MODEL_LOAD, 0x1, {0}, descriptor(other_file));
  const auto s = drive(other);
  EXPECT_EQ(s.header.status, 520u);
  EXPECT_EQ(status_field(s), 520u);
  EXPECT_FALSE(other->get_model());
  EXPECT_TRUE(dev0->submitted.empty());
  // The same file again goes on with the held model object.
  auto again = make(PROXY_REQ_LLM_MODEL_LOAD, 0x1, {0}, descriptor(held_file));
  ASSERT_EQ(again->init(), ZT_SUCCESS);
  again->begin();
  EXPECT_EQ(again->get_model(), held->get_model());
}

}  // namespace
