// The unload flows, their per-device sub-flow and the barrier, over devices
// whose firmware answers as the test says, with real tensor managers, a real
// connected client and its model map. Models are placed by the real load
// flow first, so that an unload has to give back exactly what a load took.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "ConnectedClientDoubles.hpp"
#include "ModelLoadDoubles.hpp"
#include "Zel2ModelFile.hpp"
#include "flows/FlowFactory.hpp"
#include "flows/ModelLoadFlow.hpp"
#include "flows/ModelLoadSubFlow.hpp"
#include "flows/ModelUnloadBarrierFlow.hpp"
#include "flows/ModelUnloadFlow.hpp"
#include "flows/ModelUnloadFlowRows.hpp"
#include "flows/ModelUnloadSubFlow.hpp"
#include "model/ModelParserFactory.hpp"
#include "model_map/MasterMap.hpp"

namespace {

using namespace tvx::wox::proxy;
using namespace std::chrono_literals;
using loadtest::LoadDevice;
namespace mf = zel::testing::model_files;
using DeviceRefs = std::set<std::shared_ptr<device_manager::IDevice>>;

// The default model id: load() builds the model file with it, and device bindings and
// manager->models are looked up by it. A test that needs a second model offsets it, as kCrc + 9
// does, so that the two do not share a binding.
constexpr uint32_t kCrc = 0x0FF10AD0;

// A tensor manager that can refuse to free, forwarding everything else.
class RefusingTensorManager : public tensor_manager::ITensorManager {
 public:
  explicit RefusingTensorManager(std::shared_ptr<tensor_manager::ITensorManager> real) : real(std::move(real)) {}
  bool allocate_ios_buffers(const ModelPtr& m) override { return real->allocate_ios_buffers(m); }
  std::optional<std::shared_ptr<tensor_manager::ITensor>> allocate_tensor(uint64_t size) override {
    return real->allocate_tensor(size);
  }
  std::optional<std::shared_ptr<tensor_manager::ITensor>> allocate_tensor_at_address(uint64_t size,
                                                                                     uint64_t address) override {
    return real->allocate_tensor_at_address(size, address);
  }
  // The count goes up before the refusal is decided, so a refused call is counted too. The refusal
  // hits the call that brings the count to 1: with two tensors the first free returns 0 and the
  // second is forwarded. A test that sets refuse_first_tensor must therefore zero tensor_frees
  // just before the unload.
  int deallocate_tensor(const std::shared_ptr<tensor_manager::ITensor>& tensor) override {
    ++tensor_frees;
    if (refuse_first_tensor && tensor_frees == 1) return 0;
    return real->deallocate_tensor(tensor);
  }
  std::optional<std::shared_ptr<tensor_manager::IOSBufferEnvelope>> get_ios_buffer(const ModelPtr& m) override {
    return real->get_ios_buffer(m);
  }
  std::shared_ptr<tensor_manager::IOSBufferList> get_list_of_ios_buffer(const ModelPtr& m) override {
    return real->get_list_of_ios_buffer(m);
  }
  void return_ios_buffer(const ModelPtr& m, const std::shared_ptr<tensor_manager::IOSBufferEnvelope>& e) override {
    real->return_ios_buffer(m, e);
  }
  bool deallocate_ios_buffers(const ModelPtr& m) override {
    // With refuse_ios set, the && stops before the real manager is asked, so the buffer sets stay
    // allocated and get_list_of_ios_buffer still finds them.
    return !refuse_ios && real->deallocate_ios_buffers(m);
  }
  std::string get_name() override { return real->get_name(); }
  // The lifecycle calls are not forwarded, unlike the others: starting or stopping the wrapper
  // leaves the real manager as it was.
  void init() override {}
  void run() override {}
  void exit() override {}
  std::shared_ptr<tensor_manager::IStats> get_stats() override { return real->get_stats(); }

  std::shared_ptr<tensor_manager::ITensorManager> real;
  bool refuse_first_tensor = false;
  bool refuse_ios = false;
  int tensor_frees = 0;
};

// The load device with an inference pipeline for barriers: an empty one
// passes them straight through (begin, wait, finish), a held one keeps them
// until pass_barriers. It counts its active load as the real device does.
class UnloadDevice : public LoadDevice {
 public:
  explicit UnloadDevice(uint64_t id) : LoadDevice(id) {
    // Wraps the manager the base class has already built. What the load flow allocates and what
    // the unload flow frees thus meet in the same real manager, and the refusal flags can be
    // flipped between the two.
    tensors = std::make_shared<RefusingTensorManager>(managers.manager);
  }

  // Ordinary items go to the base device's queue and run at drain(). A barrier takes its own path:
  // either it is held, or it has been begun, waited for and finished on the caller's thread by the
  // time this returns.
  zt_status_code submit(std::shared_ptr<lb::IWorkItem> item) override {
    if (item->get_work_type() != flows::MODEL_UNLOAD_BARRIER_FLOW) {
      const auto submitted = LoadDevice::submit(item);
      // A device task fast enough to run the flow before submit returns.
      if (submitted == ZT_SUCCESS && runs_before_submit_returns) drain();
      return submitted;
    }
    // Counted before the barrier can pass, because a passed barrier has its load taken off again
    // and no longer gives an estimate. It also has to stay outside the lock below, since
    // add_to_active_load takes the same non-recursive mutex.
    add_to_active_load(item->get_estimated_latency().value_or(0.0));
    auto flow = std::dynamic_pointer_cast<flows::IFlow>(item);
    {
      // The lock ends before pass() is called: finishing a barrier can come back into
      // remove_from_active_load, which would deadlock on a mutex still held here.
      std::lock_guard<std::mutex> lock(pipeline_mutex);
      ++barriers;
      if (hold_barriers) {
        pipeline.push_back(flow);
        return ZT_SUCCESS;
      }
    }
    pass(flow);
    return ZT_SUCCESS;
  }
  void pass_barriers() {
    std::vector<std::shared_ptr<flows::IFlow>> held;
    {
      std::lock_guard<std::mutex> lock(pipeline_mutex);
      // Swapping the list out under the lock lets the barriers run without it. A second call finds
      // an empty list and does nothing, and a barrier submitted meanwhile waits for the next call.
      held.swap(pipeline);
    }
    for (auto& f : held) pass(f);
  }
  int32_t add_to_active_load(double latency) override {
    std::lock_guard<std::mutex> lock(pipeline_mutex);
    // Loads are recorded one by one rather than summed. A barrier weighs 0.0, so a sum could not
    // tell one addition from two, whereas {0.0} and {0.0, 0.0} differ.
    loads.push_back(latency);
    return 0;
  }
  int32_t remove_from_active_load(double latency) override {
    std::lock_guard<std::mutex> lock(pipeline_mutex);
    removed_loads.push_back(latency);
    return 0;
  }
  std::shared_ptr<tensor_manager::ITensorManager> get_tensor_manager() override { return tensors; }
  // A refusal skips the base device, so the slot really stays taken and free_slot_count() does not
  // move. The binding's removal below is refused in the same way.
  bool free_cp_idx(uint64_t slot) override { return !refuse_free_cp && LoadDevice::free_cp_idx(slot); }
  bool remove_from_model_device_bind_map(uint32_t id) override {
    return !refuse_unbind && LoadDevice::remove_from_model_device_bind_map(id);
  }

  std::shared_ptr<RefusingTensorManager> tensors;
  bool hold_barriers = false;
  bool refuse_free_cp = false;
  bool refuse_unbind = false;
  bool runs_before_submit_returns = false;
  int barriers = 0;
  std::vector<double> loads, removed_loads;

 private:
  static void pass(const std::shared_ptr<flows::IFlow>& flow) {
    // A barrier that cannot begin, such as one aborted while it was held, is not waited for, but
    // it is finished all the same.
    if (flow->begin() == ZT_SUCCESS) flow->wait();
    flow->finish();
  }
  // Guards the held barriers and the counters while they are written. Tests read barriers, loads
  // and removed_loads without it, so they must do that only after the flow under test has ended.
  std::mutex pipeline_mutex;
  std::vector<std::shared_ptr<flows::IFlow>> pipeline;
};

class RecordingDeviceManager : public cctest::FakeDeviceManager {
 public:
  bool insert_into_model_map(uint32_t id, std::shared_ptr<model::IModel> m) override {
    // emplace keeps the model already stored under an id and answers false for the duplicate.
    // Removing an absent id answers false as well.
    return models.emplace(id, std::move(m)).second;
  }
  bool remove_from_model_map(uint32_t id) override { return models.erase(id) != 0; }
  // A model-flow task that may run the flow before submit_flow returns.
  bool submit_flow(std::shared_ptr<flows::IFlow> flow) override {
    // Without run_flows the flow is accepted but not run, and the test has to call run_on_manager
    // itself, as load() and unload() do. With it set, the flow can go through begin, wait and
    // finish before its own run() gets the answer.
    if (run_flows) run_flows(flow);
    return true;
  }
  std::function<void(const std::shared_ptr<flows::IFlow>&)> run_flows;
};

// Gives each test two devices, a real flow factory and one connected client. load() places a model
// through the real load flow and unload() takes it back through the flow under test. In both, the
// test thread plays the device manager's task and the devices' tasks in turn, through
// run_on_manager.
class ModelUnloadFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager->good = device_manager::DeviceList{dev0, dev1};
    manager->get_supported_version_map()["cnn_model"] = {zt_version{2, 0, 0, 0}};
    flows::FlowMakers makers;
    // load() hands this factory to the real load flow, so the factory needs a row for the load
    // sub-flow beside the unload rows.
    makers[flows::MODEL_LOAD_SUB_FLOW] = [this](const std::string& name, uint64_t id,
                                                const flows::FlowArguments& a) -> std::shared_ptr<flows::IFlow> {
      return std::make_shared<flows::ModelLoadSubFlow>(name, a.req, a.payload, a.client, a.parent, id, a.device,
                                                       a.model, manager);
    };
    flows::ModelUnloadSettings bounds;
    // A test in which a device does not run its sub-flow sits out this bound in full, so raising
    // it lengthens those tests by as much.
    bounds.subflow_wait = 300ms;
    bounds.barrier_bound = 300ms;
    // The factory is passed as a function because it is still null here: it is built from these
    // very makers a few lines below. A pointer taken now would stay null.
    flows::add_model_unload_rows(makers, {[this] { return std::shared_ptr<device_manager::IDeviceManager>(manager); },
                                          [this] { return static_cast<flows::IFlowFactory*>(factory.get()); },
                                          bounds});
    // A sub-flow the factory cannot make for the devices the test names.
    auto sub_row = makers[flows::MODEL_UNLOAD_SUB_FLOW];
    // The row is copied into sub_row first, since this assignment replaces the map entry it came
    // from. no_subflow_on is looked up whenever a sub-flow is made, so a test can change it
    // between cases.
    makers[flows::MODEL_UNLOAD_SUB_FLOW] = [this, sub_row](const std::string& name, uint64_t id,
                                                           const flows::FlowArguments& a) -> std::shared_ptr<flows::IFlow> {
      if (no_subflow_on.count(a.device) != 0) return nullptr;
      return sub_row(name, id, a);
    };
    factory = std::make_unique<flows::FlowFactory>("TestFlowFactory", std::move(makers));
    first = connect(7);
  }
  void TearDown() override {
    // A client that went through disconnect() has left the master map already, so this erase also
    // has to accept an absent client.
    for (auto& c : clients) manager->master->erase(c.client);
    for (auto& dev : {dev0, dev1}) dev->release();
  }

  struct Client {
    std::shared_ptr<client_manager::ConnectedClient> client;
    std::shared_ptr<cctest::FakeTransReceiver> transport;
  };
  // The client is given a raw pointer to the factory, so SetUp must build the factory before its
  // first call here. The copy kept in clients shares the same client and transport with the one
  // returned.
  Client connect(uint64_t id) {
    Client c{std::make_shared<client_manager::ConnectedClient>("ConnectedClient_" + std::to_string(id), id, manager,
                                                               factory.get(), &client_manager),
             std::make_shared<cctest::FakeTransReceiver>()};
    c.client->set_transreceiver(c.transport);
    c.client->init();
    clients.push_back(c);
    return c;
  }

  // As the device manager's model-flow task runs a flow, the devices' tasks
  // running what was queued on them.
  void run_on_manager(const std::shared_ptr<flows::IFlow>& flow) {
    // The order matters: begin queues the sub-flows, the drains run them on this thread, and only
    // then does the flow wait. Waiting before the drains would run into the bound, as nothing else
    // executes the sub-flows. A device with defer set keeps its queue.
    const auto begun = flow->begin();
    for (auto& dev : {dev0, dev1})
      if (!dev->defer) dev->drain();
    // A partial begin still has sub-flows under way on some devices, so it is waited for like a
    // full one. finish runs whatever begin answered.
    if (begun == ZT_SUCCESS || begun == ZT_PARTIAL_SUCCESS) flow->wait();
    flow->finish();
  }

  // Bit n of the mask selects device n, so 0x3 means both devices and 0x2 device 1 alone. A model
  // still placed under the same crc is shared: a second client's load then returns the same model
  // object.
  std::shared_ptr<model::IModel> load(const Client& c, uint64_t mask, uint32_t crc = kCrc) {
    auto req = cctest::request(++req_id, PROXY_REQ_MODEL_LOAD);
    req->ep_id = mask;
    auto flow = std::make_shared<flows::ModelLoadFlow>(
        "ModelLoadFlow_1", req,
        std::make_shared<std::vector<uint8_t>>(mf::build_zel2_model(mf::emulated_model({64, 16, 7, 100}, crc))),
        c.client, 1, manager, model::ModelParserFactory::get_instance(), factory.get());
    EXPECT_EQ(flow->init(), ZT_SUCCESS);
    EXPECT_EQ(flow->run(), ZT_SUCCESS);
    run_on_manager(flow);
    const auto sent = c.transport->take();
    EXPECT_EQ(sent.size(), 1u);
    // EXPECT does not end the function, so with no reply this compares 1 with 0 and fails, instead
    // of reading the first element of an empty vector.
    EXPECT_EQ(sent.empty() ? 1u : sent[0].header.status, 0u);
    return flow->get_model();
  }

  struct Unloaded {
    // What unload() returns when no reply was sent. It differs from the codes the tests expect, so
    // a missing answer cannot pass for a success, as a default of 0 would.
    uint32_t status = 0xffffffff;
    uint32_t failed_epids = 0;
    proxy_resp header{};
  };
  // A request the client connection accepted, run as the daemon runs it.
  Unloaded unload(const Client& c, const std::shared_ptr<model::IModel>& m, uint64_t mask) {
    auto req = cctest::request(++req_id, PROXY_REQ_MODEL_REMOVE);
    req->ep_id = mask;
    req->echo_tag = 0x5a;
    req->args.model.model_id = m->get_crc32();
    auto devices = std::make_shared<device_manager::DeviceList>(*manager->devices_by_epid_bitmask(mask));
    // After the type, the request is argument 1, the client 5, a single device 7, the model 8 and
    // the device list 9. The unload flow gets the list and no single device; the sub-flow helper
    // further down does the reverse.
    auto made = factory->create_flow(flows::MODEL_UNLOAD_FLOW, req, {}, {}, {}, c.client, {}, {}, m, devices);
    EXPECT_TRUE(made);
    auto flow = std::dynamic_pointer_cast<flows::ModelUnloadFlow>(*made);
    // A failed init or run is left without a finish here, so it shows below as a missing reply
    // unless the flow has sent one itself.
    if (flow->init() == ZT_SUCCESS && flow->run() == ZT_SUCCESS) run_on_manager(flow);
    const auto sent = c.transport->take();
    EXPECT_EQ(sent.size(), 1u);
    if (sent.empty()) return {};
    return {sent[0].header.status, flow->get_failed_epids(), sent[0].header};
  }

  DeviceRefs devices_of(const Client& c, const std::shared_ptr<model::IModel>& m) {
    // Stays empty when the client's map does not know the model. Being a set of pointers, the
    // result compares regardless of the order in which the devices were recorded.
    DeviceRefs out;
    const auto map = c.client->get_client_map();
    if (!map->has_model(m)) return out;
    for (const auto& d : map->get_devices(m)->snapshot()) out.insert(d);
    return out;
  }

  // Finds the first entry with this text, and gives trace.size() when there is none. In a trace of
  // "unload 3", "free_cp 3", "unbind" the positions are 0, 1 and 2, and a result below
  // trace.size() proves that the entry was recorded.
  static size_t position(const loadtest::Trace& trace, const std::string& what) {
    return static_cast<size_t>(std::find(trace.begin(), trace.end(), what) - trace.begin());
  }

  std::shared_ptr<RecordingDeviceManager> manager = std::make_shared<RecordingDeviceManager>();
  std::shared_ptr<UnloadDevice> dev0 = std::make_shared<UnloadDevice>(0);
  std::shared_ptr<UnloadDevice> dev1 = std::make_shared<UnloadDevice>(1);
  DeviceRefs no_subflow_on;
  // Members are destroyed in reverse order, so the clients below, which were given raw pointers to
  // the factory and to client_manager, are let go before either. Keep them declared after both.
  std::unique_ptr<flows::FlowFactory> factory;
  cctest::FakeClientManager client_manager;
  std::vector<Client> clients;
  Client first;
  uint64_t req_id = 0;
};

TEST_F(ModelUnloadFlowTest, UnloadFromEveryDeviceAsksTheFirmwareFirstThenGivesBackAllTheLoadTook) {
  const auto m = load(first, 0x3);
  ASSERT_TRUE(m);
  std::map<std::shared_ptr<UnloadDevice>, uint64_t> slots;
  // Read before the unload, because the slot index lives in the binding, and the binding is gone
  // afterwards.
  for (auto& dev : {dev0, dev1}) slots[dev] = (*dev->get_model_device_bind_by_id(kCrc))->get_cp_idx();

  const auto u = unload(first, m, 0x3);
  EXPECT_EQ(u.status, 0u);
  EXPECT_EQ(u.failed_epids, 0u);
  EXPECT_EQ(u.header.resp_type, PROXY_REQ_MODEL_REMOVE);
  EXPECT_EQ(u.header.echo_tag, 0x5a);
  EXPECT_EQ(u.header.status_word, 0u);
  EXPECT_EQ(u.header.payload_size, 0u);
  for (auto& dev : {dev0, dev1}) {
    SCOPED_TRACE(dev->get_id());
    // The firmware dropped the model before its slot went back and its binding went.
    const auto trace = dev->trace();
    const std::string cp = std::to_string(slots[dev]);
    EXPECT_LT(position(trace, "unload " + cp), position(trace, "free_cp " + cp));
    EXPECT_LT(position(trace, "free_cp " + cp), position(trace, "unbind"));
    EXPECT_TRUE(dev->firmware_models.empty());
    EXPECT_TRUE(dev->holds_nothing());
    // One barrier, its 0.0 load added and taken off once.
    EXPECT_EQ(dev->barriers, 1);
    EXPECT_EQ(dev->loads, std::vector<double>{0.0});
    EXPECT_EQ(dev->removed_loads, std::vector<double>{0.0});
  }
  EXPECT_FALSE(first.client->get_client_map()->has_model(m));
  EXPECT_EQ(manager->models.count(kCrc), 0u);

  // Nothing of the first placement is left to be found: a new load places it afresh.
  const auto again = load(first, 0x1);
  ASSERT_TRUE(again);
  // The test still holds the old model, so its address cannot have been reused, and a different
  // pointer really means a newly made model.
  EXPECT_NE(again, m);
  EXPECT_TRUE(dev0->get_model_device_bind_by_id(kCrc));
}

TEST_F(ModelUnloadFlowTest, OneOfTwoDevicesAndADeviceAnotherClientStillUses) {
  const auto m = load(first, 0x3);
  // Only bit 0 is asked for, so device 1 keeps its binding, and the manager keeps the model for as
  // long as one device has it.
  const auto u = unload(first, m, 0x1);
  EXPECT_EQ(u.status, 0u);
  EXPECT_EQ(devices_of(first, m), DeviceRefs{dev1});
  EXPECT_TRUE(dev0->holds_nothing());
  EXPECT_TRUE(dev1->get_model_device_bind_by_id(kCrc));
  EXPECT_EQ(manager->models.count(kCrc), 1u);

  // A second client shares the placement on device 1: the first client's
  // unload there touches nothing but its own map.
  const auto second = connect(8);
  // The load gives back m itself: the second client joins the placement on device 1 instead of
  // making another.
  ASSERT_EQ(load(second, 0x2), m);
  const auto shared = unload(first, m, 0x2);
  EXPECT_EQ(shared.status, 0u);
  // The counter runs from the start of the test, so 0 covers both unloads so far: the first did
  // not name device 1, and this one found it in use by the second client.
  EXPECT_EQ(dev1->barriers, 0);
  EXPECT_FALSE(first.client->get_client_map()->has_model(m));
  EXPECT_EQ(devices_of(second, m), DeviceRefs{dev1});
  EXPECT_TRUE(dev1->get_model_device_bind_by_id(kCrc));
  EXPECT_EQ(manager->models.count(kCrc), 1u);

  // Once the last client unloads it, it goes.
  EXPECT_EQ(unload(second, m, 0x2).status, 0u);
  EXPECT_TRUE(dev1->holds_nothing());
  EXPECT_EQ(manager->models.count(kCrc), 0u);
}

TEST_F(ModelUnloadFlowTest, AFailedUnloadFreesNothingAndLeavesTheModelToTheClient) {
  struct Case {
    const char* what;
    std::function<void(UnloadDevice&)> fault;
    // The status expected in the reply. With a single device requested, its own error is answered
    // rather than a partial success.
    uint32_t status;
  };
  const Case cases[] = {
      {"negative firmware answer", [](UnloadDevice& d) { d.unload_answer = 0xFAB0FAB1; }, ZT_MODEL_UNLOAD_FAILURE},
      {"request not pushed", [](UnloadDevice& d) { d.push_status = ZT_HIF_TIMEOUT; }, ZT_MODEL_UNLOAD_FAILURE},
      {"no answer in time", [](UnloadDevice& d) { d.wait_status = ZT_HIF_TIMEOUT; }, ZT_MODEL_UNLOAD_FAILURE},
      {"device inactive", [](UnloadDevice& d) { d.state = ENDPOINT_STATE_INACTIVE; }, ZT_ENDPOINT_NOT_AVAILABLE},
      {"device never runs the sub-flow", [](UnloadDevice& d) { d.defer = true; }, ZT_MODEL_UNLOAD_FAILURE},
      {"device refuses the sub-flow", [](UnloadDevice& d) { d.submit_status = ZT_ENDPOINT_NOT_AVAILABLE; },
       ZT_ENDPOINT_NOT_AVAILABLE},
      {"negative answer before submit returns",
       [](UnloadDevice& d) {
         d.unload_answer = 0xFAB0FAB1;
         d.runs_before_submit_returns = true;
       },
       ZT_MODEL_UNLOAD_FAILURE},
  };
  // Each case loads the model, fails to unload it, then lifts the fault and unloads it for real,
  // so the next case starts with an empty device.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto m = load(first, 0x1);
    // Taken after the load and before the fault, as the state the failed unload has to leave
    // untouched.
    const auto binding = *dev0->get_model_device_bind_by_id(kCrc);
    const size_t slots = dev0->free_slot_count();
    k.fault(*dev0);
    const auto u = unload(first, m, 0x1);
    EXPECT_EQ(u.status, k.status);
    EXPECT_EQ(u.failed_epids, 0x1u);
    // Everything stays placed and recorded: the binding, its slot, its buffer sets.
    dev0->defer = false;
    dev0->drain();
    EXPECT_EQ(*dev0->get_model_device_bind_by_id(kCrc), binding);
    EXPECT_EQ(dev0->free_slot_count(), slots);
    EXPECT_TRUE(dev0->get_tensor_manager()->get_list_of_ios_buffer(m));
    EXPECT_EQ(devices_of(first, m), DeviceRefs{dev0});
    EXPECT_EQ(manager->models.count(kCrc), 1u);

    // So the model can be found and unloaded once the fault is gone.
    dev0->unload_answer = tvx::wox::zeldevice::HIF_RSP_POSITIVE;
    dev0->push_status = dev0->wait_status = dev0->submit_status = ZT_SUCCESS;
    dev0->runs_before_submit_returns = false;
    dev0->state = ENDPOINT_STATE_ACTIVE;
    EXPECT_EQ(unload(first, m, 0x1).status, 0u);
    EXPECT_TRUE(dev0->holds_nothing());
    EXPECT_EQ(manager->models.count(kCrc), 0u);
  }
}

TEST_F(ModelUnloadFlowTest, AFailureBeforeSubmitReturnsIsAnsweredOnceAndKeepsTheModel) {
  const auto m = load(first, 0x1);
  // From here on the flow's run() takes it through begin, wait and finish before returning. It is
  // set after load(), which runs its flow by hand and would otherwise run it twice.
  manager->run_flows = [this](const std::shared_ptr<flows::IFlow>& flow) { run_on_manager(flow); };
  dev0->unload_answer = 0xFAB0FAB1;
  auto req = cctest::request(++req_id, PROXY_REQ_MODEL_REMOVE);
  req->ep_id = 0x1;
  auto devices = std::make_shared<device_manager::DeviceList>(device_manager::DeviceList{dev0});
  auto flow = *factory->create_flow(flows::MODEL_UNLOAD_FLOW, req, {}, {}, {}, first.client, {}, {}, m, devices);
  // What the client connection does with a flow it starts.
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  // The flow has already failed and finished inside run(). If run() passed that failure on as its
  // own, this line would finish the flow again, and the check for exactly one reply is there to
  // catch a second answer.
  if (flow->run() != ZT_SUCCESS) flow->finish();
  const auto sent = first.transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, ZT_MODEL_UNLOAD_FAILURE);
  EXPECT_EQ(devices_of(first, m), DeviceRefs{dev0});
}

TEST_F(ModelUnloadFlowTest, AnInactiveDeviceAmongTheRequestedGivesAPartialSuccess) {
  const auto m = load(first, 0x3);
  dev1->state = ENDPOINT_STATE_INACTIVE;
  const auto u = unload(first, m, 0x3);
  EXPECT_EQ(u.status, ZT_PARTIAL_SUCCESS);
  // Bit 1 stands for device 1, the inactive one; bit 0 stays clear because device 0 was unloaded.
  // Some success next to some failure is what makes the status partial.
  EXPECT_EQ(u.failed_epids, 0x2u);
  EXPECT_TRUE(dev0->holds_nothing());
  EXPECT_TRUE(dev1->get_model_device_bind_by_id(kCrc));
  EXPECT_EQ(devices_of(first, m), DeviceRefs{dev1});
  EXPECT_EQ(manager->models.count(kCrc), 1u);
}

TEST_F(ModelUnloadFlowTest, AnAbortBeforeTheDeviceManagerRunsItAnswers702) {
  const auto m = load(first, 0x1);
  auto req = cctest::request(++req_id, PROXY_REQ_MODEL_REMOVE);
  req->ep_id = 0x1;
  auto devices = std::make_shared<device_manager::DeviceList>(device_manager::DeviceList{dev0});
  auto flow = *factory->create_flow(flows::MODEL_UNLOAD_FLOW, req, {}, {}, {}, first.client, {}, {}, m, devices);
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  ASSERT_EQ(flow->run(), ZT_SUCCESS);
  // run() has only handed the flow to the manager, which accepts it without running it, so the
  // abort lands while the flow is still waiting its turn.
  EXPECT_EQ(flow->abort(), ZT_FLOW_ABORTED);
  // The manager runs the flow regardless of the abort. It must still answer exactly once and leave
  // the device alone: the binding stays and no barrier is submitted.
  run_on_manager(flow);
  const auto sent = first.transport->take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.status, ZT_FLOW_ABORTED);
  EXPECT_TRUE(dev0->get_model_device_bind_by_id(kCrc));
  EXPECT_EQ(dev0->barriers, 0);
}

// The sub-flow alone, on a model the load flow placed.
class ModelUnloadSubFlowTest : public ModelUnloadFlowTest {
 protected:
  std::shared_ptr<flows::IFlow> subflow(const std::shared_ptr<model::IModel>& m) {
    // Made without a request or a parent, so its outcome is read from the sub-flow's own status
    // and state, not from a reply.
    return *factory->create_flow(flows::MODEL_UNLOAD_SUB_FLOW, {}, {}, {}, {}, first.client, {}, dev0, m, {});
  }
  // init, run, the device's begin and finish, the parent's wait.
  std::shared_ptr<flows::IFlow> run_subflow(const std::shared_ptr<model::IModel>& m) {
    auto sub = subflow(m);
    EXPECT_EQ(sub->init(), ZT_SUCCESS);
    // The drain has to come before the wait, which would otherwise sit out its bound. If run()
    // fails, no device is going to finish the sub-flow, so that is done here.
    if (sub->run() == ZT_SUCCESS) {
      dev0->drain();
    } else {
      sub->finish();
    }
    sub->wait();
    return sub;
  }
};

TEST_F(ModelUnloadSubFlowTest, FreeingStopsAtTheFirstStepThatFails) {
  struct Case {
    const char* what;
    // The flag switches the fault on for the unload and off again before the next case loads onto
    // the same device.
    std::function<void(UnloadDevice&, bool)> fault;
    uint32_t status;
    flows::FlowState state;
    // How far the freeing got. The steps go tensors, slot, buffer sets, binding: a refused slot
    // leaves the buffer sets allocated, while refused buffer sets come after the slot has gone
    // back. A refused binding sets no error status, but the state stays FLOW_ACTIVE.
    bool slot_freed, ios_freed;
  };
  const Case cases[] = {
      {"a tensor", [](UnloadDevice& d, bool on) { d.tensors->refuse_first_tensor = on; }, ZT_TENSOR_FREE_ERROR,
       flows::FLOW_FAILURE, false, false},
      {"the slot", [](UnloadDevice& d, bool on) { d.refuse_free_cp = on; }, ZT_MODEL_UNLOAD_FAILURE,
       flows::FLOW_FAILURE, false, false},
      {"the buffer sets", [](UnloadDevice& d, bool on) { d.tensors->refuse_ios = on; }, ZT_TENSOR_FREE_ERROR,
       flows::FLOW_FAILURE, true, false},
      {"the binding", [](UnloadDevice& d, bool on) { d.refuse_unbind = on; }, 0, flows::FLOW_ACTIVE, true, true},
  };
  // Every case leaves its binding on the device, so each needs an id of its own. The increment
  // comes before the use, so the four cases load kCrc + 2 to kCrc + 5.
  uint32_t crc = kCrc + 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto m = load(first, 0x1, ++crc);
    const size_t sections = m->get_model_bins()->size();
    // With a single tensor, the count below could not show that freeing goes on past a refused
    // one.
    ASSERT_GE(sections, 2u);
    const std::string cp = std::to_string((*dev0->get_model_device_bind_by_id(crc))->get_cp_idx());
    const size_t free_slots = dev0->free_slot_count();
    k.fault(*dev0, true);
    // The counter carries over from earlier cases, and refuse_first_tensor acts only when it
    // reaches 1.
    dev0->tensors->tensor_frees = 0;
    const auto sub = run_subflow(m);
    k.fault(*dev0, false);
    EXPECT_EQ(sub->get_status(), k.status);
    EXPECT_EQ(sub->get_flow_state(), k.state);
    // The firmware was asked first; every tensor's free was tried, even after one failed.
    const auto trace = dev0->trace();
    EXPECT_LT(position(trace, "unload " + cp), trace.size());
    EXPECT_EQ(dev0->tensors->tensor_frees, static_cast<int>(sections));
    // Starting from 5 free slots, the refused buffer sets must leave 6 and the refused slot 5.
    EXPECT_EQ(dev0->free_slot_count(), free_slots + (k.slot_freed ? 1 : 0));
    EXPECT_EQ(static_cast<bool>(dev0->get_tensor_manager()->get_list_of_ios_buffer(m)), !k.ios_freed);
    EXPECT_TRUE(dev0->get_model_device_bind_by_id(crc));
  }
}

TEST_F(ModelUnloadSubFlowTest, TheBindingGoneBeforeBeginAndADeviceThatNeverRunsIt) {
  const auto m = load(first, 0x1);
  auto binding = *dev0->get_model_device_bind_by_id(kCrc);
  // The qualified call goes straight to the base device, past the override that can refuse. The
  // binding was fetched beforehand so that it can be put back for the second half of the test.
  ASSERT_TRUE(dev0->LoadDevice::remove_from_model_device_bind_map(kCrc));
  auto sub = run_subflow(m);
  EXPECT_EQ(sub->get_status(), ZT_ENDPOINT_MODEL_BINDING_FAILURE);
  EXPECT_EQ(sub->get_flow_state(), flows::FLOW_FAILURE);
  ASSERT_TRUE(dev0->insert_in_model_device_bind_map(kCrc, binding));

  // The parent's wait ends at its bound; the device that runs it late frees nothing.
  sub = subflow(m);
  ASSERT_EQ(sub->init(), ZT_SUCCESS);
  ASSERT_EQ(sub->run(), ZT_SUCCESS);
  // Nothing drains the device before this, so the wait lasts the full 300 ms set in SetUp and
  // reports the failure itself.
  EXPECT_EQ(sub->wait(), ZT_MODEL_UNLOAD_FAILURE);
  EXPECT_EQ(std::dynamic_pointer_cast<flows::ModelUnloadSubFlow>(sub)->get_wait_result(), 1);
  // pushed grows with each request sent to the firmware. An unchanged size after the drain shows
  // that the late sub-flow asked for nothing; otherwise the model would vanish after its unload
  // had been reported as failed.
  const size_t unloads_before = dev0->pushed.size();
  dev0->drain();
  EXPECT_EQ(dev0->pushed.size(), unloads_before);
  EXPECT_TRUE(dev0->get_model_device_bind_by_id(kCrc));
  // A second finish is refused as the one-shot it is.
  EXPECT_THROW(sub->finish(), std::future_error);
}

TEST_F(ModelUnloadSubFlowTest, AMismatchFoundOnTheWayOutIsReportedButTheUnloadCompletes) {
  const auto m = load(first, 0x1);
  // Set after the load, so the model went in intact and the mismatch first appears when it is read
  // back during the unload.
  dev0->corrupt_reads = true;
  flows::ModelUnloadSettings checking;
  checking.check_integrity = true;
  // Built directly because the factory's row is tied to the settings made in SetUp, which do not
  // switch the integrity check on.
  auto sub = std::make_shared<flows::ModelUnloadSubFlow>("ModelUnloadSubFlow_1", nullptr, nullptr, first.client,
                                                         nullptr, 1, dev0, m, factory.get(), checking);
  ASSERT_EQ(sub->init(), ZT_SUCCESS);
  ASSERT_EQ(sub->run(), ZT_SUCCESS);
  dev0->drain();
  sub->wait();
  // Status and state part ways here: the status carries the mismatch, while the state is a success
  // because everything was freed.
  EXPECT_EQ(sub->get_status(), ZT_TENSOR_INTEGRITY_CHECK_FAILURE);
  EXPECT_EQ(sub->get_flow_state(), flows::FLOW_SUCCESS);
  EXPECT_TRUE(dev0->holds_nothing());
}

TEST(ModelUnloadBarrierTest, TheBarrierEndsOnceReachedAbortedOrPastItsBound) {
  struct Case {
    const char* what;
    std::function<void(flows::IFlow&, UnloadDevice&)> then;
    // With a bound of 60 seconds, a wait that ends because of the event gives that event's code.
    // Had the event been missed, the bound would end the wait with ZT_REQUEST_TIMEDOUT and the
    // case would fail.
    std::chrono::milliseconds bound;
    zt_status_code result;
  };
  // Only the barrier that is never reached meets its bound.
  const Case cases[] = {
      {"reached", [](flows::IFlow&, UnloadDevice& d) { d.pass_barriers(); }, 60000ms, ZT_SUCCESS},
      {"aborted", [](flows::IFlow& b, UnloadDevice&) { b.abort(); }, 60000ms, ZT_FLOW_ABORTED},
      {"never reached", [](flows::IFlow&, UnloadDevice&) {}, 200ms, ZT_REQUEST_TIMEDOUT},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto dev = std::make_shared<UnloadDevice>(3);
    // Without this the barrier would already pass inside run(), leaving nothing to abort or to
    // time out.
    dev->hold_barriers = true;
    auto barrier = std::make_shared<flows::ModelUnloadBarrierFlow>("ModelUnloadBarrierFlow_1", nullptr, nullptr, 1,
                                                                  dev, k.bound);
    ASSERT_EQ(barrier->init(), ZT_SUCCESS);
    ASSERT_EQ(barrier->run(), ZT_SUCCESS);
    // The wait needs a thread of its own, since the event has to come from this one. The event may
    // also happen before the waiter gets going, and the result has to be the same.
    auto waited = std::async(std::launch::async, [&] { return barrier->wait_for_completion(); });
    k.then(*barrier, *dev);
    EXPECT_EQ(waited.get(), k.result);
    // Its 0.0 load is taken off once, by the waiter or by finish, whichever comes first.
    barrier->finish();
    EXPECT_EQ(dev->loads, std::vector<double>{0.0});
    EXPECT_EQ(dev->removed_loads, std::vector<double>{0.0});
    EXPECT_FALSE(barrier->get_estimated_latency());
    // An aborted or timed-out barrier is still held by the device, and passes here after its
    // finish without throwing. This also drops the device's reference to it.
    dev->pass_barriers();
    dev->release();
  }
}

TEST(ModelUnloadBarrierTest, AbortKeepsAnEarlierStatusAndTheOneShotsRefuseASecondUse) {
  auto dev = std::make_shared<UnloadDevice>(3);
  auto barrier =
      std::make_shared<flows::ModelUnloadBarrierFlow>("ModelUnloadBarrierFlow_2", nullptr, nullptr, 2, dev, 200ms);
  // Before init there is no completion to wait for, and the wait throws rather than blocking.
  EXPECT_THROW(barrier->wait_for_completion(), std::future_error);
  ASSERT_EQ(barrier->init(), ZT_SUCCESS);
  EXPECT_THROW(barrier->init(), std::future_error);
  ASSERT_EQ(barrier->run(), ZT_SUCCESS);  // an empty pipeline: passed at once
  EXPECT_EQ(barrier->wait_for_completion(), ZT_SUCCESS);
  // The device double already called wait() when it passed the barrier inside run(), so this is
  // the second use.
  EXPECT_THROW(barrier->wait(), std::future_error);
  EXPECT_EQ(barrier->abort(), ZT_FLOW_ABORTED);
  EXPECT_EQ(barrier->abort(), ZT_FLOW_ABORTED);
  EXPECT_EQ(barrier->get_flow_state(), flows::FLOW_ABORTED);
  EXPECT_EQ(barrier->get_cycles(), 0u);
  dev->release();
}

// The clean-up of a client that went away.
class DisconnectUnloadTest : public ModelUnloadFlowTest {
 protected:
  std::shared_ptr<flows::ClientDisconnectModelUnloadFlow> disconnect(const Client& c) {
    auto made = factory->create_flow(flows::CLIENT_DISCONNECT_MODEL_UNLOAD_FLOW, {}, {}, {}, {}, c.client, {}, {}, {},
                                     {});
    EXPECT_TRUE(made);
    auto flow = std::dynamic_pointer_cast<flows::ClientDisconnectModelUnloadFlow>(*made);
    // The client leaves the master map before the flow starts, as one that is already gone.
    manager->master->erase(c.client);
    if (flow->init() == ZT_SUCCESS && flow->run() == ZT_SUCCESS) {
      // run() has to empty the client's own map at once, before the manager's task gets to the
      // flow.
      EXPECT_TRUE(c.client->get_client_map()->get_models().empty());
      run_on_manager(flow);
    }
    // The client is gone, so this flow must send no reply, whatever its outcome.
    EXPECT_TRUE(c.transport->take().empty());
    return flow;
  }
};

TEST_F(DisconnectUnloadTest, AClientThatLoadedNothingUnloadsNothing) {
  const auto flow = disconnect(first);
  EXPECT_EQ(flow->get_status(), ZT_SUCCESS);
  EXPECT_EQ(dev0->barriers + dev1->barriers, 0);
}

TEST_F(DisconnectUnloadTest, EveryModelLeavesEveryDeviceNoOtherClientUses) {
  const auto m = load(first, 0x3);
  // Device 0 now holds two models of this client, while device 1 holds m alone.
  const auto n = load(first, 0x1, kCrc + 9);
  const auto second = connect(8);
  ASSERT_EQ(load(second, 0x2), m);

  const auto flow = disconnect(first);
  EXPECT_EQ(flow->get_status(), ZT_SUCCESS);
  EXPECT_EQ(flow->get_failed_epids(), 0u);
  // Both models left device 0; device 1 keeps m for the other client.
  EXPECT_TRUE(dev0->holds_nothing());
  EXPECT_TRUE(dev1->get_model_device_bind_by_id(kCrc));
  EXPECT_EQ(dev1->barriers, 0);
  EXPECT_EQ(manager->models.count(kCrc), 1u);
  EXPECT_EQ(manager->models.count(kCrc + 9), 0u);
  EXPECT_EQ(devices_of(second, m), DeviceRefs{dev1});

  disconnect(second);
  EXPECT_TRUE(dev1->holds_nothing());
  EXPECT_TRUE(manager->models.empty());
}

TEST_F(DisconnectUnloadTest, DevicesWithoutASubFlowOrWithAFailedOneKeepTheModelTheOthersAreUnloaded) {
  struct Case {
    const char* what;
    std::function<void()> fault;
  };
  const Case cases[] = {
      {"no sub-flow for device 1", [this] { no_subflow_on.insert(dev1); }},
      {"device 1's firmware refuses", [this] { dev1->unload_answer = 0xFAB0FAB1; }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto c = connect(20);
    const auto m = load(c, 0x3);
    k.fault();
    const auto flow = disconnect(c);
    // Bit 1 is device 1. Its failure does not hold back device 0, which has lost its binding.
    EXPECT_EQ(flow->get_failed_epids(), 0x2u);
    EXPECT_FALSE(dev0->get_model_device_bind_by_id(kCrc));
    EXPECT_TRUE(dev1->get_model_device_bind_by_id(kCrc));
    // Still placed on device 1: the model stays findable.
    EXPECT_EQ(manager->models.count(kCrc), 1u);
    // Clear device 1 for the next case by hand.
    no_subflow_on.clear();
    dev1->unload_answer = tvx::wox::zeldevice::HIF_RSP_POSITIVE;
    // The client that failed is gone and cannot try again. A new client loads the same id on
    // device 1, is given the model left there, and takes it away when it disconnects in turn.
    const auto left = connect(21);
    ASSERT_EQ(load(left, 0x2), m);
    disconnect(left);
    EXPECT_TRUE(dev1->holds_nothing());
    EXPECT_TRUE(manager->models.empty());
  }
}

TEST_F(DisconnectUnloadTest, AFlowRunBeforeSubmitReturnsIsNotFinishedASecondTime) {
  const auto c = connect(30);
  load(c, 0x3);
  // With device 1 left out and device 0 unloaded, the outcome is a partial success, which run()
  // must not report as its own failure.
  no_subflow_on.insert(dev1);
  int runs = 0;
  // The lambda refers to the local counter, so no flow may be submitted through this manager once
  // the test body has ended.
  manager->run_flows = [&](const std::shared_ptr<flows::IFlow>& flow) {
    ++runs;
    run_on_manager(flow);
  };
  auto flow = *factory->create_flow(flows::CLIENT_DISCONNECT_MODEL_UNLOAD_FLOW, {}, {}, {}, {}, c.client, {}, {}, {},
                                    {});
  manager->master->erase(c.client);
  ASSERT_EQ(flow->init(), ZT_SUCCESS);
  // The client connection finishes a flow whose run fails: this one ran
  // already, with a partial outcome.
  EXPECT_EQ(flow->run(), ZT_SUCCESS);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(flow->get_status(), ZT_PARTIAL_SUCCESS);
  EXPECT_TRUE(dev0->holds_nothing());
  EXPECT_TRUE(dev1->get_model_device_bind_by_id(kCrc));
}

}  // namespace
