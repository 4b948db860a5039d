// A resume through the services exactly as the daemon binds them: devices
// that are not the proxy's own have no re-initialisation and stay held back
// (the proxy's own are re-initialised in proxy/flows/tests).
#include <gtest/gtest.h>

#include "DaemonSleepServices.hpp"
#include "DeviceManagerStub.hpp"
#include "ProxyHostSleepExitFlow.hpp"
#include "SleepDoubles.hpp"
#include "flows/InferenceFlow.hpp"

namespace {

using namespace tvx::wox::proxy;

// Gives the same fixed list to each device query, so the result does not depend on which one the
// bound services call. std::nullopt stands for a host without devices.
class ListingDeviceManager : public zel::testing::StubDeviceManager {
 public:
  explicit ListingDeviceManager(std::optional<device_manager::DeviceList> devices) : devices_(std::move(devices)) {}
  std::string get_name() override { return "ListingDeviceManager"; }
  std::optional<device_manager::DeviceList> get_list_of_good_devices() override { return devices_; }
  std::optional<device_manager::DeviceList> get_list_of_devices() override { return devices_; }
  std::optional<device_manager::DeviceList> devices_by_epid_bitmask(uint64_t) override { return devices_; }

 private:
  std::optional<device_manager::DeviceList> devices_;
};

// Drives the flow by hand in the order begin, init, run, wait, finish, and compares its result
// with the barrier. With two foreign devices finish fails and the barrier stays set; with no
// device there is nothing to recover, so finish succeeds and the barrier goes.
TEST(DaemonWiringTest, ResumeWithDevicesButNoReinitialisationKeepsTheBarrier) {
  auto log = std::make_shared<zel::testing::EventLog>();
  struct Case {
    const char* name;
    std::optional<device_manager::DeviceList> devices;
    bool recovered;
  };
  const std::vector<Case> cases{
      {"two devices", device_manager::DeviceList{std::make_shared<zel::testing::FakeDevice>("dev0", log),
                                                 std::make_shared<zel::testing::FakeDevice>("dev1", log)},
       false},
      {"no device", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto services = flows::daemon_host_sleep_services(std::make_shared<ListingDeviceManager>(c.devices));
    // The flow can only lift the barrier, so each case has to set it first; otherwise the check
    // below could not tell a lifted barrier from one never set.
    flows::InferenceFlow::set_inference_barrier();
    flows::ProxyHostSleepExitFlow flow(1, false, services);
    flow.begin();
    flow.init();
    flow.run();
    flow.wait();
    const zt_status_code finished = flow.finish();
    EXPECT_EQ(finished == ZT_SUCCESS, c.recovered);
    EXPECT_EQ(flow.get_status() == ZT_SUCCESS, c.recovered);
    EXPECT_EQ(flows::InferenceFlow::is_inference_barrier_set(), !c.recovered);
    if (!c.recovered) {
      EXPECT_EQ(flow.get_flow_state(), flows::FLOW_FAILURE);
    }
  }
  // The barrier is static state that outlives the flow; clearing it here keeps a failed
  // expectation above from leaving it set for later tests in the process.
  flows::InferenceFlow::clear_inference_barrier();
}

}  // namespace
