// Re-initialisation of a real device over an emulated chip after the host
// resumed: through the sleep monitor on a private bus, and flow by flow as
// the sleep-exit flow drives them, for the ways the sequence can end.
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "BootedDeviceRig.hpp"
#include "DaemonSleepServices.hpp"
#include "DeviceManagerStub.hpp"
#include "FakeLoginManager.hpp"
#include "HostSleepMonitor.hpp"
#include "ComponentLogCapture.hpp"
#include "LogCapture.hpp"
#include "PrivateBus.hpp"
#include "TempDir.hpp"
#include "flows/DeviceReinitializationFlow.hpp"
#include "flows/InferenceFlow.hpp"

namespace {

using namespace rigtest;
using flows::DeviceReinitializationFlow;
namespace hif = tvx::wox::zeldevice;

constexpr uint64_t kScratch = 0x10005114;

class ListingDeviceManager : public zel::testing::StubDeviceManager {
 public:
  explicit ListingDeviceManager(device_manager::DeviceList devices) : devices_(std::move(devices)) {}
  std::string get_name() override { return "ListingDeviceManager"; }
  std::optional<device_manager::DeviceList> get_list_of_good_devices() override { return devices_; }
  std::optional<device_manager::DeviceList> get_list_of_devices() override { return devices_; }

 private:
  device_manager::DeviceList devices_;
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The flow's own lines, the rest of the log kept quiet.
struct FlowLog {
  zel::testing::LogCapture rest;
  zel::testing::ComponentLogCapture flow{"DeviceReinitializatioFlow"};
  bool contains(const std::string& fragment) { return flow.count(fragment) > 0; }
  std::string text() { return flow.text(); }
};

size_t model_loads(BootedDeviceRig& rig) { return rig.frame->requests_of_type(hif::MODEL_LOAD).size(); }

// A suspend, a power loss while asleep and a resume, as the login manager
// announces them: the device comes back with its model, and infers.
TEST(DeviceReinitialization, PowerLossDuringSleepThroughTheSleepMonitor) {
  FlowLog log;
  BootedDeviceRig rig;
  rig.start();
  ASSERT_EQ(rig.infer_once().first, 0u);
  ASSERT_EQ(rig.chip->peek(kScratch), 0xFAB1u);
  const size_t loads = model_loads(rig);

  zel::testing::TempDir dir;
  zel::testing::PrivateBus bus(dir.path());
  zel::testing::FakeLoginManager login(bus.socket_path());
  tvx::wox::proxy::HostSleepMonitor::Settings settings;
  settings.dm_dbus_system_path = bus.socket_path();
  settings.ddr_train_on_s3_exit = true;
  settings.services = flows::daemon_host_sleep_services(
      std::make_shared<ListingDeviceManager>(device_manager::DeviceList{rig.device}));
  settings.exit_process = [](int) {};
  tvx::wox::proxy::HostSleepMonitor monitor(std::move(settings));
  monitor.start();
  // The lock is handed out before the monitor subscribes; a signal sent before that reaches nobody.
  zel::testing::BusClient observer(bus.socket_path());
  ASSERT_TRUE(eventually([&] {
    const auto calls = login.inhibit_calls();
    return login.locks_held() == 1 && !calls.empty() && observer.match_rules(calls.front().sender) > 0;
  }));

  login.emit_prepare_for_sleep(true);
  ASSERT_TRUE(eventually([&] { return login.locks_held() == 0; }));
  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_PENDING_CONFIGURATION);
  rig.boot->power_loss(rig.models.get());
  login.emit_prepare_for_sleep(false);
  ASSERT_TRUE(eventually([&] { return !flows::InferenceFlow::is_inference_barrier_set(); }));
  monitor.stop();

  EXPECT_EQ(rig.device->get_device_state(), ENDPOINT_STATE_ACTIVE);
  EXPECT_EQ(rig.chip->peek(kScratch), 0xFAB1u);
  EXPECT_TRUE(rig.boot->mcp_booted());
  EXPECT_EQ(model_loads(rig), loads + 1);
  EXPECT_EQ(rig.models->model_count(), 1u);
  EXPECT_TRUE(log.contains("device scratch=0 sbp="));
  EXPECT_TRUE(log.contains("device was recovered successfully, updating same to scratch register."));
  const auto [status, right] = rig.infer_once();
  EXPECT_EQ(status, 0u);
  EXPECT_TRUE(right);
}

struct Outcome {
  zt_status_code status;
  ENDPOINT_STATE after_init;
  ENDPOINT_STATE after_finish;
};

// One flow from the daemon's factory, driven in the order the sleep-exit flow drives it.
Outcome reinitialise(BootedDeviceRig& rig, bool ddr,
                     const std::function<void(const std::shared_ptr<DeviceReinitializationFlow>&)>& prepare = {}) {
  auto services = flows::daemon_host_sleep_services(
      std::make_shared<ListingDeviceManager>(device_manager::DeviceList{rig.device}));
  auto made = services.make_device_reinitialization_flow("ProxyHostSleepExitFlow_1", rig.device, 0, ddr);
  auto flow = std::dynamic_pointer_cast<DeviceReinitializationFlow>(made);
  EXPECT_TRUE(flow);
  if (!flow) return {};
  EXPECT_EQ(flow->get_instance_name(), "ProxyHostSleepExitFlow_1");
  if (prepare) prepare(flow);
  flow->begin();
  flow->init();
  const ENDPOINT_STATE after_init = rig.device->get_device_state();
  EXPECT_EQ(flow->run(), ZT_SUCCESS);
  flow->wait();
  flow->finish();
  EXPECT_EQ(flow->get_flow_state(), flows::FLOW_ACTIVE);
  return {flow->get_status(), after_init, rig.device->get_device_state()};
}

TEST(DeviceReinitialization, IntactScratchLeavesTheDeviceAlone) {
  FlowLog log;
  BootedDeviceRig rig;
  rig.start();
  ASSERT_EQ(rig.infer_once().first, 0u);
  rig.device->next_context_index();
  const uint32_t inits = rig.emulated->init_calls();
  const size_t loads = model_loads(rig);
  rig.chip->clear_log();
  const Outcome o = reinitialise(rig, true);
  EXPECT_EQ(o.status, ZT_SUCCESS);
  EXPECT_EQ(o.after_init, ENDPOINT_STATE_PENDING_CONFIGURATION);
  EXPECT_EQ(o.after_finish, ENDPOINT_STATE_ACTIVE);
  // Only the flow's own backend init: the wrapper never marked the scratch register.
  EXPECT_EQ(rig.emulated->init_calls(), inits + 1);
  EXPECT_EQ(rig.chip->count(emu::AccessKind::reg_write, kScratch), 0u);
  EXPECT_EQ(model_loads(rig), loads);
  EXPECT_GE(rig.device->inference_context_counter(), 0);
  EXPECT_TRUE(log.contains("device scratch=fab1 sbp="));
  EXPECT_TRUE(log.contains("device scratch is intact - no need to re-initialize settings"));
  EXPECT_EQ(rig.infer_once().first, 0u);
}

TEST(DeviceReinitialization, AfterAPowerLoss) {
  struct Case {
    const char* name;
    bool ddr;
    uint32_t idle_time;
    bool reloaded;
    const char* warning;  // or nullptr for none
    std::vector<uint32_t> idle_words;  // the MCP_DYN_PWR_STATE words the flow sent, none when empty
  };
  const char* const kNoRetraining =
      "ddr_train_on_s3_exit is disabled. proxy behavior is undefined when ddr training is not preserved.";
  // A configured 4 reads as 0 (the configuration keeps only values above 4).
  const std::vector<Case> cases{
      {"retraining", true, 0, true, nullptr, {}},
      {"retraining, idle time 5", true, 5, true, nullptr, {1, 5}},
      {"no retraining", false, 5, false, kNoRetraining, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowLog log;
    BootedDeviceRig rig;
    rig.config.device_manager.device_idle_wait_time = c.idle_time;
    rig.start();
    ASSERT_EQ(rig.infer_once().first, 0u);
    const size_t loads = model_loads(rig);
    const size_t idle_requests = rig.frame->requests_of_type(hif::MCP_DYN_PWR_STATE).size();
    rig.boot->power_loss(rig.models.get());
    ASSERT_EQ(rig.chip->peek(kScratch), 0u);

    const Outcome o = reinitialise(rig, c.ddr);
    EXPECT_EQ(o.status, ZT_SUCCESS);
    EXPECT_EQ(o.after_init, ENDPOINT_STATE_PENDING_CONFIGURATION);
    EXPECT_EQ(o.after_finish, ENDPOINT_STATE_ACTIVE);
    EXPECT_EQ(rig.chip->peek(kScratch), 0xFAB1u);
    EXPECT_TRUE(rig.boot->mcp_booted());
    EXPECT_EQ(rig.device->inference_context_counter(), -1);
    EXPECT_EQ(model_loads(rig), loads + (c.reloaded ? 1 : 0));
    EXPECT_EQ(rig.models->model_count(), c.reloaded ? 1u : 0u);
    const auto idle = rig.frame->requests_of_type(hif::MCP_DYN_PWR_STATE);
    EXPECT_EQ(idle.size(), idle_requests + (c.idle_words.empty() ? 0 : 1));
    if (!c.idle_words.empty()) {
      EXPECT_EQ(rig.boot->idle_time_words(), c.idle_words);
    }
    EXPECT_EQ(log.contains(kNoRetraining), c.warning != nullptr);
    if (c.reloaded) {
      const auto [status, right] = rig.infer_once();
      EXPECT_EQ(status, 0u);
      EXPECT_TRUE(right);
    }
  }
}

TEST(DeviceReinitialization, SequencesThatFail) {
  struct Case {
    const char* name;
    bool ddr;
    std::function<void(BootedDeviceRig&, const std::shared_ptr<DeviceReinitializationFlow>&)> prepare;
    zt_status_code status;
    bool counters_reset;
    bool mcp_booted;
    const char* line;
  };
  const std::vector<Case> cases{
      // The sleep-enter flow aborts while MCP0's image goes in: the next checked access leaves the sequence.
      {"abort during the MCP boot", true,
       [](BootedDeviceRig& rig, const std::shared_ptr<DeviceReinitializationFlow>& flow) {
         std::weak_ptr<DeviceReinitializationFlow> weak = flow;
         rig.chip->on_memory_write(0x83800000, 0x838FFFFF, [weak](uint64_t, uint64_t) {
           if (auto f = weak.lock()) f->abort();
         });
       },
       ZT_ENDPOINT_NOT_AVAILABLE, false, false,
       "caught exception when brinign up device, err= pre check failed, jump out of current txn  marking flow as "
       "failed"},
      // The flows are still aborted and nothing is booted over the running processor.
      {"MCP0 does not stop", true,
       [](BootedDeviceRig&, const std::shared_ptr<DeviceReinitializationFlow>& flow) {
         flow->override_steps({[] { return 1; }, {}});
       },
       ZT_ENDPOINT_FIRMWARE_LOAD_FAILURE, true, false, "failed to stop mcp0"},
      // With retraining the failed flush does not end the sequence: the next step replaces its status.
      {"the management queue flush fails, retraining", true,
       [](BootedDeviceRig&, const std::shared_ptr<DeviceReinitializationFlow>& flow) {
         flow->override_steps({{}, [] { return ZT_HIF_TIMEOUT; }});
       },
       ZT_SUCCESS, true, true, "Device Management Queue flush failed"},
      // Without the VPU boot, whose status would replace the flush's.
      {"the management queue flush fails, no retraining", false,
       [](BootedDeviceRig& rig, const std::shared_ptr<DeviceReinitializationFlow>& flow) {
         auto settings = rig.config;
         settings.vpu_boot_en = false;
         rig.device->set_configuration(settings);
         flow->override_steps({{}, [] { return ZT_HIF_TIMEOUT; }});
       },
       ZT_HIF_TIMEOUT, true, false, "Device Management Queue flush failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowLog log;
    BootedDeviceRig rig;
    rig.start();
    ASSERT_EQ(rig.infer_once().first, 0u);
    rig.device->next_context_index();
    const int32_t counter = rig.device->inference_context_counter();
    ASSERT_GE(counter, 0);
    rig.boot->power_loss(rig.models.get());
    const Outcome o = reinitialise(rig, c.ddr, [&](const auto& flow) { c.prepare(rig, flow); });
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.after_finish, c.status == ZT_SUCCESS ? ENDPOINT_STATE_ACTIVE : ENDPOINT_STATE_CONFIGURATION_FAILED);
    EXPECT_EQ(rig.device->inference_context_counter(), c.counters_reset ? -1 : counter);
    EXPECT_EQ(rig.boot->mcp_booted(), c.mcp_booted);
    // A failed sequence leaves the in-progress mark, so the next resume runs it again.
    EXPECT_EQ(rig.chip->peek(kScratch), c.status == ZT_SUCCESS ? 0xFAB1u : 0xFAB3u);
    EXPECT_TRUE(log.contains(c.line)) << log.text();
  }
}

}  // namespace
