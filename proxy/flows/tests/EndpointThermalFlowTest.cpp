// The thermal flow: made by the factory for type 15, queued by its run on the
// thermal task, which polls the device while it reports the inactive state.
// Sleeps go through the access layer's clock, so a virtual clock counts them.
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DeviceStub.hpp"
#include "EmulatedZelIO.hpp"
#include "LogCapture.hpp"
#include "VirtualClock.hpp"
#include "Zel2Chip.hpp"
#include "device_manager/Device.hpp"
#include "flows/EndpointThermalFlow.hpp"
#include "flows/FlowFactory.hpp"
#include "signal_handler/SignalHandler.hpp"

namespace {

using namespace tvx::wox::proxy;
using flows::EndpointThermalFlow;

// Reports the scripted thermal states, then the last one again.
class ThermalDevice : public zel::testing::StubDevice {
 public:
  explicit ThermalDevice(std::deque<ENDPOINT_STATE> script) : StubDevice(0), script_(std::move(script)) {}
  // Hands out the script one state per call and keeps the last entry in place, so {INACTIVE, SLOW}
  // answers INACTIVE, SLOW, SLOW and so on. The script needs at least one entry, because front()
  // on an empty deque is undefined.
  ENDPOINT_STATE get_device_thermal_state() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++queries;
    const ENDPOINT_STATE next = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return next;
  }
  // Records the state before passing it to the base, so the test can see each value the flow sets
  // and not just the final one.
  int32_t set_device_state(ENDPOINT_STATE s) override {
    std::lock_guard<std::mutex> lock(mutex_);
    set_states.push_back(s);
    return StubDevice::set_device_state(s);
  }
  // Guards the script, the query count and the recorded states, which the handler's thermal task
  // changes while the test thread reads them.
  std::mutex mutex_;
  std::deque<ENDPOINT_STATE> script_;
  size_t queries = 0;
  std::vector<ENDPOINT_STATE> set_states;
};

// Waits in real time on the steady clock, so a virtual clock does not count or shorten these
// sleeps. The condition is tested before the deadline, and false comes back after about 30 seconds
// instead of a hang.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(EndpointThermalFlow, TheFactoryMakesItForType15) {
  zel::testing::LogCapture log;
  const auto device = std::make_shared<ThermalDevice>(std::deque<ENDPOINT_STATE>{ENDPOINT_STATE_ACTIVE});
  auto made = flows::get_flow_factory()->create_flow(flows::ENDPOINT_THERMAL_FLOW, {}, {}, {}, {}, {}, {}, device, {},
                                                     {});
  // Two layers are checked: the optional is empty when the factory refuses the type, and the
  // pointer inside it could still be null.
  ASSERT_TRUE(made && *made);
  auto flow = std::dynamic_pointer_cast<EndpointThermalFlow>(*made);
  ASSERT_TRUE(flow);
  // rfind with position 0 is a starts-with test. The number after the prefix is left open because
  // it depends on the flows made earlier in the process.
  EXPECT_EQ(flow->get_instance_name().rfind("EndpointThermalStateFlow_", 0), 0u);
  EXPECT_EQ(flow->get_work_type(), flows::ENDPOINT_THERMAL_FLOW);
  EXPECT_EQ(flow->get_device(), device);
  EXPECT_EQ(flow->get_cycles(), 0u);
  // Asked before init and run, so the answer has to come back at once without any queued work.
  EXPECT_EQ(flow->wait_for_result().status, static_cast<uint32_t>(ZT_OPERATION_NOT_SUPPORTED));
  // Its run queues it on the process-wide thermal queue.
  const auto& queue = signal_handler::SignalHandler::get_instance()->get_queue();
  // The queue is shared by the whole process, so the test compares with the size found here and
  // later pops only down to it.
  const size_t before = queue->size();
  EXPECT_EQ(flow->init(), ZT_SUCCESS);
  EXPECT_EQ(flow->run(), ZT_SUCCESS);
  EXPECT_EQ(queue->size(), before + 1);
  while (queue->size() > before) queue->try_pop();
  // A flow not held by a shared pointer cannot queue itself.
  EndpointThermalFlow plain("EndpointThermalStateFlow_0", {}, {}, {}, device, {}, 0);
  // Queuing needs shared_from_this, which throws std::bad_weak_ptr for an object that no
  // shared_ptr owns, such as this one on the stack.
  EXPECT_THROW(plain.run(), std::bad_weak_ptr);
}

TEST(EndpointThermalFlow, PollsWhileTheDeviceIsInactive) {
  // One sleep follows each inactive answer, so sleeps is queries minus one: three queries in the
  // first case give two sleeps, or 1000 ms of virtual time.
  struct Case {
    const char* name;
    std::deque<ENDPOINT_STATE> script;
    size_t queries;
    uint64_t sleeps;
    ENDPOINT_STATE recorded;
  };
  const std::vector<Case> cases{
      {"inactive twice, then thermal slow", {ENDPOINT_STATE_INACTIVE, ENDPOINT_STATE_INACTIVE,
                                              ENDPOINT_STATE_THERMAL_ACTIVE_SLOW}, 3, 2,
       ENDPOINT_STATE_THERMAL_ACTIVE_SLOW},
      {"already active", {ENDPOINT_STATE_ACTIVE}, 1, 0, ENDPOINT_STATE_ACTIVE},
      // A failure value ends the wait as well, and becomes the device state.
      {"inactive, then fail-safe", {ENDPOINT_STATE_INACTIVE, ENDPOINT_STATE_FAIL_SAFE}, 2, 1,
       ENDPOINT_STATE_FAIL_SAFE},
  };
  zel::testing::LogCapture log;
  // The flows below are given this handler, so they do not go through the process-wide queue. It
  // is started once and serves all the cases in turn.
  auto handler = std::make_shared<signal_handler::SignalHandler>("SignalHandler");
  handler->init();
  handler->run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock for each case starts the sleep count at zero. It has to be in place before run
    // queues the flow, or the first sleeps could go to the real clock.
    tvx::wox::emulator::ScopedVirtualClock clock;
    const auto device = std::make_shared<ThermalDevice>(c.script);
    auto flow = std::make_shared<EndpointThermalFlow>("EndpointThermalStateFlow_7", nullptr, nullptr, nullptr, device,
                                                      nullptr, 7, handler);
    EXPECT_EQ(flow->init(), ZT_SUCCESS);
    EXPECT_EQ(flow->run(), ZT_SUCCESS);
    // run only queues the flow, so the test waits for the recorded state. That state is set after
    // the last poll, so the query and sleep counts are final by then. The lambda releases the
    // mutex before the test locks it again below.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lock(device->mutex_);
      return !device->set_states.empty();
    }));
    std::lock_guard<std::mutex> lock(device->mutex_);
    EXPECT_EQ(device->queries, c.queries);
    // Exactly one entry is expected: the inactive answers that were polled past are not recorded.
    EXPECT_EQ(device->set_states, std::vector<ENDPOINT_STATE>{c.recorded});
    EXPECT_EQ(clock.clock().sleeps(), c.sleeps);
    // The configured default of 500 ms per poll.
    EXPECT_EQ(clock.clock().slept(), std::chrono::milliseconds(500 * c.sleeps));
    // The flow's own state is separate from the device's and stays active even when the recorded
    // state is fail-safe.
    EXPECT_EQ(flow->get_flow_state(), flows::FLOW_ACTIVE);
  }
  handler->exit();
}

// The real device reads the thermal field of the chip's status word.
TEST(EndpointThermalFlow, ARealDeviceRecordsTheStateOfItsChip) {
  zel::testing::LogCapture log;
  auto chip = std::make_shared<tvx::wox::emulator::Zel2Chip>();
  auto io = tvx::wox::emulator::EmulatedZelIO::create(chip, "emulated_chip_0");
  ASSERT_EQ(io->init(), ZT_SUCCESS);
  auto device = std::make_shared<device_manager::Device>("Device_0", 0, io, false, false, 0);
  // Starts from a different state, so the value checked at the end can only come from the flow.
  device->set_device_state(ENDPOINT_STATE_ACTIVE);
  // A field value of 5 is what the device turns into ENDPOINT_STATE_THERMAL_ACTIVE_SLOW.
  chip->thermal().script_thermal_fields({5});
  EndpointThermalFlow flow("EndpointThermalStateFlow_8", nullptr, nullptr, nullptr, device, nullptr, 8);
  tvx::wox::emulator::ScopedVirtualClock clock;
  // wait is called directly on this thread, without run or a handler, so the flow can live on the
  // stack here. The first answer is not inactive, hence no sleep.
  EXPECT_EQ(flow.wait(), ZT_SUCCESS);
  EXPECT_EQ(device->get_device_state(), ENDPOINT_STATE_THERMAL_ACTIVE_SLOW);
  EXPECT_EQ(clock.clock().sleeps(), 0u);
}

}  // namespace
